#include "platform/appendfile.h"

#include <QFile>
#include <QString>

#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform {

std::unique_ptr<TextAppendFile> TextAppendFile::open(const std::wstring& path)
{
    if (path.empty())
        return nullptr;
    const QByteArray local = QFile::encodeName(QString::fromStdWString(path));
    const int fd = ::open(local.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return nullptr;
    // flock belongs to the open file description, so it also keeps out a second open of
    // the same file inside this process, as deny-write sharing does on Windows. It is
    // released when the descriptor is closed.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return nullptr;
    }
    std::FILE* stream = ::fdopen(fd, "a");
    if (!stream) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<TextAppendFile>(new TextAppendFile(stream));
}

TextAppendFile::TextAppendFile(std::FILE* stream) : m_stream(stream) {}

TextAppendFile::~TextAppendFile()
{
    std::fclose(m_stream);
}

void TextAppendFile::write(const char* data, std::size_t size)
{
    const char* end = data + size;
    while (data < end) {
        const char* lf = static_cast<const char*>(std::memchr(data, '\n', end - data));
        if (!lf) {
            std::fwrite(data, 1, end - data, m_stream);
            return;
        }
        std::fwrite(data, 1, lf - data, m_stream);
        std::fwrite("\r\n", 1, 2, m_stream);
        data = lf + 1;
    }
}

void TextAppendFile::write(const char* text)
{
    write(text, std::strlen(text));
}

void TextAppendFile::put(char c)
{
    if (c == '\n')
        std::fputc('\r', m_stream);
    std::fputc(c, m_stream);
}

void TextAppendFile::flush()
{
    std::fflush(m_stream);
}

}  // namespace platform
