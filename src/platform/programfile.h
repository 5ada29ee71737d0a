// The full path of the running program file, as the system reports it.
// Thread-safe; needs no application object.
#pragma once

#include <QString>

namespace platform {

// The absolute path of this process's executable file, symbolic links resolved;
// empty when the system cannot tell.
QString programFilePath();

}  // namespace platform
