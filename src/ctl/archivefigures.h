// The figures `tidewellctl status` counts in one pass over VideoEvents (ctl/eventscan.h): per
// camera its recordings, protected recordings, recorded bytes, oldest and newest start, the
// oldest start of its unprotected recordings and how many the age policy would take now, and the
// first of those per drive; per drive root the recordings the disk-share policy can choose from
// and those protected. Main thread only (the shared connection).
#pragma once

#include "archive_db/videoarchiveclient.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVector>

class Installation;

struct CameraFigures
{
    int recordings = 0;
    int protectedRecordings = 0;
    qint64 bytes = 0;
    double oldest = 0;  // OLE dates; meaningful when recordings > 0 and a start was a number
    double newest = 0;
    bool datesSeen = false;
    // The oldest start of its unprotected recordings: how far back what its retention keeps
    // goes (protected recordings stay whatever the retention says).
    double oldestUnprotected = 0;
    bool unprotectedDatesSeen = false;
    int pastRetention = 0;
};

struct DriveFigures
{
    int unprotected = 0;
    qint64 unprotectedBytes = 0;
    int protectedRecordings = 0;
    qint64 protectedBytes = 0;
};

// What the count needs to know of one camera.
struct CameraKey
{
    int gIndex = 0;
    QString folder;       // its archive folder text, ending in '\'; empty: not known
    double cutoff = 0.0;  // OLE date; 0: not cleaned by age
};

struct ArchiveFigures
{
    QVector<CameraFigures> cameras;       // in the order of the keys
    QHash<QString, DriveFigures> drives;  // by root
    // By root, the first recordings past their camera's retention the scan met (at most
    // MissingFilesGuard::kSample), for the cycle's missing-files guard.
    QHash<QString, QVector<VideoEventRecord>> pastRetention;
};

// Counts every row; false (with `error`) when a page of VideoEvents could not be read, the
// figures then cover the rows before it.
bool countArchive(const Installation& installation, const QVector<CameraKey>& cameras,
                  const QStringList& roots, ArchiveFigures* figures, QString* error);
