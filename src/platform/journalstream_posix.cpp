/*
 * Decides once whether standard error is the journal by comparing JOURNAL_STREAM's device and
 * inode with fstat of descriptor 2. It then writes each message to standard error as one buffer,
 * putting "<priority>" before every line when it is the journal.
 */
#include "platform/journalstream.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

namespace platform {

bool standardErrorIsJournal()
{
    // A function-local static is initialised once even with several threads, so later changes to
    // the environment are not seen.
    static const bool journal = [] {
        const char* value = std::getenv("JOURNAL_STREAM");
        if (value == nullptr) {
            return false;
        }
        // systemd writes "<st_dev>:<st_ino>" in decimal.
        std::uintmax_t device = 0;
        std::uintmax_t inode = 0;
        char end = 0;
        // The trailing %c catches extra text: "8:1234" gives 2 and is accepted, "8:1234x" gives 3
        // and is refused.
        if (std::sscanf(value, "%" SCNuMAX ":%" SCNuMAX "%c", &device, &inode, &end) != 2) {
            return false;
        }
        struct stat st = {};
        if (::fstat(STDERR_FILENO, &st) != 0) {
            return false;
        }
        return std::uintmax_t(st.st_dev) == device && std::uintmax_t(st.st_ino) == inode;
    }();
    return journal;
}

void writeStandardError(int priority, const std::string& text)
{
    std::size_t length = text.size();
    // Trailing line ends are stripped so they make no empty entries: "a\nb\n\n" keeps length 3.
    while (length > 0 && text[length - 1] == '\n') {
        --length;
    }
    std::string out;
    out.reserve(length + 8);
    const bool prefixed = standardErrorIsJournal();
    const std::string prefix = "<" + std::to_string(priority) + ">";
    std::size_t from = 0;
    // Using <= emits at least one line, so empty text still writes "<3>\n". For "a\nb": end 1
    // gives "a", then end 3 gives "b", then from is 4 and the loop stops.
    while (from <= length) {
        std::size_t end = text.find('\n', from);
        if (end == std::string::npos || end > length) {
            end = length;
        }
        if (prefixed) {
            out += prefix;
        }
        out.append(text, from, end - from);
        out += '\n';
        from = end + 1;
    }
    // Standard error is unbuffered; one write keeps the lines of one call together among
    // other threads' writes.
    const char* data = out.data();
    std::size_t left = out.size();
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, data, left);
        // A write interrupted by a signal is retried; on any other error or a zero-byte write the
        // rest is dropped without a report.
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        data += written;
        left -= std::size_t(written);
    }
}

}  // namespace platform
