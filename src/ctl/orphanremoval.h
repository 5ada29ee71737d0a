// `tidewellctl audit --remove-orphans`: removes the orphans an audit found (archiveaudit.h),
// behind a guard and with every step in tidewellctl's own daily log
// (<installation>/videolog/Tidewell/<YYYY-MM-DD>/tidewellctl_<pid>.log).
//
// The guard refuses, removing nothing, when the orphans exceed 10% of the files of any archive
// folder (that looks more like a folder row naming another recorder's folder, or a restored
// database, than debris) unless forced, and when the rows naming the orphans' names cannot be
// read. Each orphan is then checked again as the deleter checks a recording: a plain file name
// that no row of VideoEvents names, its day folder inside its archive folder by real path; a
// link is removed as a link, never its target. Main thread only.
#pragma once

#include <QJsonObject>
#include <QMap>
#include <QStringList>

struct AuditedFolder;
class Installation;

// The archive folders (their texts and counts) whose orphans exceed the guard's share.
QStringList foldersOverShare(const QMap<QString, AuditedFolder>& folders);

// Removes the folders' orphans. The result is the report's "removal": "state" (a code:
// "done", "refused_share", "refused_lookup"), "state_text", "removed", "kept" and "notes"
// (one per orphan kept, with the reason).
QJsonObject removeOrphans(const Installation& installation,
                          const QMap<QString, AuditedFolder>& folders, int olderThanDays,
                          bool force);
