// ServiceMetrics: the service's Prometheus metrics, gathered over the cycles of one run and
// written at each cycle's end, in the text format that the node exporter's textfile collector
// reads, to the file the ini key "MetricsFile" (group "Tidewell") names (metricsFileFromIni in
// cleaner/inivalues.h, which tidewellctl reads too). Counters (`_total`) count from the
// service's start. The file is replaced atomically (statefile.h).
// Main thread only, like the cycle.
#pragma once

#include "cleaner/cyclereport.h"

#include <QDateTime>
#include <QMap>
#include <QPair>
#include <QString>
#include <QtGlobal>

class ServiceMetrics
{
public:
    // Adds a finished cycle.
    void add(const CycleReport& report);

    // The metrics in the Prometheus text format (version 0.0.4).
    QByteArray text() const;

    // Writes text() to `localPath`; false with the reason logged when it cannot.
    bool writeTo(const QString& localPath) const;

private:
    struct Drive
    {
        double totalBytes = 0;
        double freeBytes = 0;
        double archiveBytes = 0;
        double allowedBytes = 0;
        double protectedBytes = 0;
        bool unreachable = false;
    };

    struct Camera
    {
        double recordings = 0;
        double bytes = 0;
        bool hasOldest = false;
        double oldestAgeSeconds = 0;
        int retentionDays = -1;
    };
    // A camera's series: its name and its index, which together tell two cameras of one name
    // apart.
    using CameraKey = QPair<QString, int>;

    quint64 m_cycles = 0;
    quint64 m_watchCycles = 0;
    quint64 m_recordings[2] = {0, 0};  // age, disk share
    quint64 m_bytes[2] = {0, 0};
    quint64 m_refused = 0;
    quint64 m_failed = 0;
    quint64 m_errors = 0;
    double m_duration = 0;
    QDateTime m_lastEnd;
    QDateTime m_lastSuccess;
    int m_journalPending = 0;
    bool m_ageHeld = false;
    QMap<QString, Drive> m_drives;  // root -> figures of the last cycle that measured it
    QMap<CameraKey, Camera> m_cameras;  // figures of the last cycle that counted them
    QMap<CameraKey, quint64> m_insideRetention;
    QMap<QString, bool> m_present;  // root -> whether the last cycle that checked it found it
};
