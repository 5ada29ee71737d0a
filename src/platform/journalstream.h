// Standard error as the systemd journal sees it. A service whose standard error systemd has
// connected to the journal finds that stream's device and inode in JOURNAL_STREAM; a line that
// begins with "<N>" then becomes a journal entry of syslog priority N (3 is an error), which is
// what `journalctl -p err` lists. Thread-safe.
#pragma once

#include <string>

namespace platform {

// Whether standard error is the journal's stream: JOURNAL_STREAM is set and names the device
// and inode of standard error itself (a process that merely inherited the variable with its
// standard error sent elsewhere, say a terminal, is not writing to the journal). Decided once,
// at the first call.
bool standardErrorIsJournal();

// Writes `text` and a line end to standard error, in one write. When standard error is the
// journal's stream, every line of the text is prefixed with "<priority>" so that each becomes
// an entry of that priority; otherwise the text goes as it is.
void writeStandardError(int priority, const std::string& text);

}  // namespace platform
