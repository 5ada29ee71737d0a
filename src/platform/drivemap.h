// The drive map: which local directory stands for each Windows drive letter, and the
// mapping of a Windows path text to the local path the file system understands.
// The map is set once at start-up (or by a test) and read from any thread.
#pragma once

#include <QChar>
#include <QMap>
#include <QString>

namespace platform {

// Drive letter (upper case A-Z) -> absolute local directory.
using DriveMap = QMap<QChar, QString>;

// Replaces the whole map. Letters are taken without regard to case; entries whose key is not
// an ASCII letter or whose directory is not absolute are dropped (a relative directory would
// move with the current directory). Returns the number of entries kept.
int setDriveMap(const DriveMap& map);
DriveMap driveMap();

// The local form of a Windows path text, or a null QString when it has none.
//   "X:\rest", "X:/rest" -> the directory mapped to X, then rest with '/' separators
//   "X:"                 -> the directory mapped to X
//   "\rest", "/rest"     -> "/rest" (the local absolute path)
//   "rest"               -> "rest" with '/' separators (relative to the current directory)
// No local form: a UNC path ("\\host\share..."), a drive that is not mapped, a drive-relative
// text such as "X:rest", an empty text, a text holding a control character (U+0000-U+001F,
// U+007F; no Windows name has one, and a zero would cut the text short at the system call).
// Callers treat that like a missing file.
// Separators are only turned, never merged: "C:\a\\b" keeps its doubled separator, so two
// texts that differ keep differing. A ".." segment never climbs above the drive's directory
// (nor above "/" for a rooted path), as Windows does not climb above a drive's root.
QString toLocalPath(const QString& windowsPath);

// Drives declared to be file systems of their own (the registry stand-in's [Mounts] section):
// drive letter (upper case A-Z) -> the absolute local directory where that file system must be
// mounted, the drive's directory or one above it. The cleaning cycle deletes nothing of a
// declared drive whose directory is not mounted there.
using MountMap = QMap<QChar, QString>;

// Replaces the declarations, with the same rules as setDriveMap. Returns the number kept.
int setDeclaredMounts(const MountMap& mounts);
MountMap declaredMounts();

}  // namespace platform
