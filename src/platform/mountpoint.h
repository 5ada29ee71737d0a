// Mount points: whether a local directory is where a file system of its own is mounted, told as
// mountpoint(1) tells it: its device differs from its parent's (or it is the root itself). A
// bind mount of a folder of the same file system reads as not mounted. Safe from any thread.
#pragma once

#include <QString>

namespace platform {

enum class MountState {
    Mounted,     // a file system of its own is mounted there
    NotMounted,  // an ordinary folder of its parent's file system
    Missing,     // no such directory
    Unreadable,  // it or its parent cannot be examined (`reason` says why)
};

// The state of the local directory `localDir`; `reason` (optional) receives the system's text
// when it is Unreadable, or what it is when it is not a directory.
MountState mountState(const QString& localDir, QString* reason = nullptr);

// Whether two local paths lie on one file system (the same device); false when either cannot
// be examined. Links are followed, as the paths are followed when they are used.
bool onSameDevice(const QString& localPath, const QString& otherPath);

}  // namespace platform
