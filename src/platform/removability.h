// Whether this process can remove entries from a folder: what it takes to delete a recording's
// file, asked before its database row goes so that no row is deleted for a file that must stay.
#pragma once

#include <QString>

namespace platform {

// An empty text when the process may remove entries of the existing folder `localFolder` (it
// can write and search it, and its file system is mounted read-write); otherwise the reason,
// for a log line. Does not follow a link in the last component.
QString removalObstacle(const QString& localFolder);

// The system's reason for the last failed file call of this thread (errno), as a text.
QString lastFailureText();
// Whether that failure said the path does not exist.
bool lastFailureWasMissing();

}  // namespace platform
