// File operations the archive cleaner needs, on local paths (map Windows texts with
// toLocalPath first). None of them follows a symbolic link in the last component of the
// path, except realPath, whose job it is. Safe to call from any thread.
#pragma once

#include <QString>
#include <QVector>
#include <QtGlobal>

namespace platform {

// Adds owner read and write to the permissions a regular file already has, taking none away.
// Does nothing, and returns false, when the path is a symbolic link (the link's target is
// never changed), a file with more than one hard link (its other names would change too), not
// a regular file, or missing.
bool addOwnerReadWrite(const QString& localPath);

// Removes a file, or a symbolic link as a link (its target stays). Fails on a directory and on
// a missing path.
bool removeFileOrLink(const QString& localPath);

// Removes a directory only if it is empty; fails on a link, a file, or a folder with entries.
bool removeEmptyDirectory(const QString& localPath);

// The canonical absolute path with every symbolic link resolved, or a null QString on failure.
// `missing` (optional) tells whether it failed because a component does not exist.
QString realPath(const QString& localPath, bool* missing = nullptr);

// True when the path names a symbolic link (not followed).
bool isSymLink(const QString& localPath);

// Whether anything (a link included, not followed) is at the path: Missing when the path or a
// folder on its way does not exist, Unknown when it cannot be told (no permission to look).
enum class PathState { Exists, Missing, Unknown };
PathState pathState(const QString& localPath);
// Which file a path names: its device and inode, links followed (as a database opens its
// file). Two paths, or one path at two moments, name the same file when both are valid and
// equal.
struct FileIdentity
{
    bool valid = false;  // false: the path names no file now (or could not be looked at)
    quint64 device = 0;
    quint64 inode = 0;

    bool operator==(const FileIdentity& other) const
    {
        return valid == other.valid && device == other.device && inode == other.inode;
    }
    bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};
// `missing` (optional) tells whether the path names nothing because a component does not
// exist (rather than, say, a folder that cannot be searched).
FileIdentity fileIdentity(const QString& localPath, bool* missing = nullptr);

// Makes the entries of a folder (a file renamed into it) durable: the folder itself synced.
bool syncFolder(const QString& localPath);

struct FolderEntry
{
    QString name;
    bool isDirectory = false;
    qint64 size = 0;  // bytes, for files
};

// The directories and files directly inside a folder, sorted by name. Symbolic links, hidden
// entries (names starting with a dot) and system entries (sockets, devices, pipes) are not
// listed, nor are "." and "..". A missing or unreadable folder gives an empty list.
QVector<FolderEntry> listFolder(const QString& localPath);

}  // namespace platform
