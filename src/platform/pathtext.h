// Windows path texts on every host. Paths from the database, the camera settings and the
// registry are Windows texts (backslashes, drive designators, UNC prefixes); these functions
// give them the text treatment they get on Windows, whatever the host. Pure functions.
#pragma once

#include <QChar>
#include <QString>

namespace platform {

// QDir::cleanPath as on Windows: backslashes become forward slashes first; doubled separators,
// "." and ".." parts are resolved; a separator after the last name is dropped. A drive
// designator ("D:", "D:/") and a UNC prefix ("//host/") stay in front and are never climbed
// out of; "D:/" keeps its slash. An empty text stays empty, a text that resolves to nothing
// becomes ".".
QString winCleanPath(const QString& path);

// Forward slashes to backslashes, as QDir::toNativeSeparators does on Windows.
QString winToNativeSeparators(const QString& path);

// The Windows directory separator: a backslash.
QChar winSeparator();

}  // namespace platform
