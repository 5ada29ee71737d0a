// TimerForTidewellService: the periodic cleaning timer. Each tick runs one cleaning cycle, the
// age policy and then the disk-share policy, on the installation's archive database.
// Lives in the service's main thread; cycles run there, one after the other, never overlapping.
#pragma once

#include "camera/camerasettings.h"

#include <QObject>
#include <QString>
#include <QVector>

class QTimer;

class TimerForTidewellService : public QObject
{
    Q_OBJECT

public:
    TimerForTidewellService();
    ~TimerForTidewellService() override;

    // Creates and starts the repeating timer; its first tick comes one interval from now. The
    // share, the cameras and the installation folder (ending in a backslash) are copied for
    // every later cycle. Call once.
    void startCleaning(int intervalMs, double share, const QVector<CameraSettings>& cameras,
                       const QString& installFolder);

    // One cleaning cycle on installFolder + "\VideoArchive.db". The doubled backslash makes
    // the path text differ from the one used at start, so the first cycle reopens the shared
    // database connection once; later cycles find it open on this text.
    void runCleaningCycle(const QString& installFolder, const QVector<CameraSettings>& cameras,
                          double share);

private:
    QTimer* m_timer = nullptr;
};
