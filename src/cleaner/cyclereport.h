// CycleReport: what one cleaning cycle did, gathered while it runs, and the status line the
// service manager shows for it, e.g.
//   "Last cycle 14:02: 1,204 recordings deleted, 3.1 GB freed; D: 71% of 80% allowed"
// The file deleter reports each deleted row and removed file, the disk-share policy each drive
// it measured. Main thread only, like the cycle.
#pragma once

#include <QDateTime>
#include <QString>
#include <QVector>
#include <QtGlobal>

class CycleReport
{
public:
    explicit CycleReport(const QDateTime& start);

    // A recording's row was deleted.
    void rowDeleted() { ++m_rowsDeleted; }
    // A recording's file was removed; `archiveFolder` is its Windows text (its drive root comes
    // first) and `bytes` its recorded size.
    void fileRemoved(const QString& archiveFolder, quint64 bytes);
    // The disk-share policy measured the drive `root` (megabytes): its size, the archive's
    // allowed share of it and the archive's size on it.
    void driveMeasured(const QString& root, double totalMb, double allowedMb, double archiveMb);

    int rowsDeleted() const { return m_rowsDeleted; }
    quint64 bytesFreed() const { return m_bytesFreed; }

    // "Last cycle hh:mm: …": the recordings deleted, the bytes their removed files held, and per
    // measured drive the archive's share after the cycle against the share allowed.
    QString statusText() const;

private:
    struct Drive
    {
        QString root;
        double totalMb = 0;
        double allowedMb = 0;
        double archiveMb = 0;
        quint64 freedSinceMeasured = 0;  // bytes removed on the drive after it was measured
    };

    QDateTime m_start;
    int m_rowsDeleted = 0;
    quint64 m_bytesFreed = 0;
    QVector<Drive> m_drives;
};

// "3.1 GB", "512.0 MB", "0 B": 1024-based units, as the log's megabytes are.
QString byteSizeText(quint64 bytes);
