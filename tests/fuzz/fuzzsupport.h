// Shared by the fuzz harnesses: the entry points every harness defines, a check that stops the
// run with a message when a property fails, and helpers that cut one input into fields.
// One harness per process; single-threaded.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);

// A property that failed is a finding like a crash: libFuzzer keeps the input.
#define FUZZ_CHECK(condition, ...)                                                                 \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "property failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
            std::fprintf(stderr, __VA_ARGS__);                                                     \
            std::fprintf(stderr, "\n");                                                            \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

namespace fuzz {

// The input's bytes, split at line feeds into at most `parts` fields (the last one keeps
// the rest, line feeds included).
inline QList<QByteArray> fields(const uint8_t* data, size_t size, int parts)
{
    const QByteArray all(reinterpret_cast<const char*>(data), int(size));
    QList<QByteArray> out;
    int from = 0;
    while (out.size() < parts - 1) {
        const int nl = all.indexOf('\n', from);
        if (nl < 0) {
            break;
        }
        out.append(all.mid(from, nl - from));
        from = nl + 1;
    }
    out.append(all.mid(from));
    return out;
}

inline bool hasControlCharacter(const QString& text)
{
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) {
            return true;
        }
    }
    return false;
}

// A folder for the harness's files, in memory where the host has /dev/shm. Made once; removed
// when the process ends normally.
QString scratchFolder();

inline QByteArray show(const QString& text)
{
    return text.toUtf8().toPercentEncoding("/\\:. _-");
}

}  // namespace fuzz
