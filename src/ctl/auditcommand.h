// `tidewellctl audit`: files inside the archive's day folders that no row of VideoEvents names
// (orphans) and rows whose file is missing (dangling), per archive folder (its cameras) and per
// drive, found by ctl/archiveaudit.h. Reads only, unless asked to remove the orphans it lists
// (ctl/orphanremoval.h: a guard, the deleter's checks again, every removal in a daily log).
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

// The audit as JSON, format "tidewellctl-audit/1". Its "problems" (orphans left, dangling rows,
// folders or rows that could not be audited) make the exit code 1; a removal refused by the
// guard ("removal" with a "refused_..." state) makes it 3.
QJsonObject auditReport(Installation& installation, const AuditOptions& options);

QString auditText(const QJsonObject& report);
