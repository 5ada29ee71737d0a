// The directory of the running program, as the default archive folders see it. On Windows the
// service runs from the recorder's installation folder; here the entry point sets that folder
// once start-up has read it. Thread-safe.
#pragma once

#include <QString>

namespace platform {

// The value set by setProgramDirectory, else QCoreApplication::applicationDirPath().
QString programDirectory();

// A Windows path text without a trailing backslash, e.g. "C:\Srv". An empty text returns to
// the application's own directory.
void setProgramDirectory(const QString& directory);

}  // namespace platform
