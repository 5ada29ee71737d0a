// `tidewellctl audit`: files inside the archive's day folders that no row of VideoEvents names
// (orphans) and rows whose file is missing (dangling), per archive folder (its cameras) and per
// drive. Reads only, unless asked to remove the orphans it lists: then each removal passes the
// deleter's checks again (inside its archive folder by real path, a plain file name, no row
// naming the name, a link removed as a link) and is written to the daily log.
// Main thread only.
#pragma once

#include <QJsonObject>
#include <QString>

class Installation;

struct AuditOptions
{
    int olderThanDays = 2;  // files modified more recently are not judged
    bool removeOrphans = false;
    bool force = false;  // remove even where orphans exceed 10% of a folder's files
};

// The audit as JSON; `exitCode` receives 0 (nothing found, or every orphan removed and no
// dangling row) or 1.
QJsonObject auditReport(Installation& installation, const AuditOptions& options, int* exitCode);

QString auditText(const QJsonObject& report);
