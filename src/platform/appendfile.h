// TextAppendFile: a file opened for appending in text mode with other writers kept out,
// the stand-in for a Windows text-mode stream opened with deny-write sharing.
// - Every '\n' written is stored as "\r\n", as a Windows text-mode stream stores it.
// - While the file is open it holds an exclusive advisory lock: a second writer (another
//   process, or another open of the same file in this process) fails to open it. Readers
//   are not affected. Writers that ignore advisory locks are not kept out.
// Not thread-safe: the owner serialises access.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

namespace platform {

class TextAppendFile
{
public:
    // Opens or creates `path` for appending. Null when the file cannot be opened or
    // another writer holds it.
    static std::unique_ptr<TextAppendFile> open(const std::wstring& path);

    ~TextAppendFile();

    TextAppendFile(const TextAppendFile&) = delete;
    TextAppendFile& operator=(const TextAppendFile&) = delete;

    // Buffered writes; line feeds become "\r\n". Write errors are not reported.
    void write(const char* data, std::size_t size);
    void write(const char* text);
    void put(char c);

    // Hands the buffered bytes to the operating system.
    void flush();

private:
    explicit TextAppendFile(std::FILE* stream);

    std::FILE* m_stream;
};

}  // namespace platform
