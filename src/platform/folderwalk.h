// The size of the files below a folder, measured with the host's own directory calls: each
// folder opened relative to its parent's descriptor, its entries read once, each file's size
// read without following links. Reading metadata from the cache is processor work, so the walk
// runs on one thread per core (at most four) and returns when all are done. Safe to call from
// any thread.
#pragma once

#include <QString>
#include <QtGlobal>

namespace platform {

// Total size in bytes of the regular files below the local folder `localPath` (itself followed
// when it is a link, as a folder named by its path is). Counted as listFolder lists entries:
// symbolic links (to files or folders), hidden entries (names starting with a dot) and system
// entries (sockets, devices, pipes) add nothing and are not entered; every other file counts
// once per name. A folder that cannot be opened or read (missing, unreadable, vanished during
// the walk) adds what was read of it, possibly nothing. Entry names are bytes: a name that is
// not valid UTF-8 is read and entered like any other. Each level of depth holds one open
// descriptor per walker while its folders below are walked, plus a few dozen folders waiting.
quint64 folderFileBytes(const QString& localPath);

}  // namespace platform
