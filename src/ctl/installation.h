// Installation: what tidewellctl reads of a recorder installation, found exactly as the service
// finds it: the registry stand-in (TIDEWELL_REGISTRY), its installation folder and drive map,
// the ini file's group "Tidewell", the database VideoArchive.db opened read-only on the shared
// connection, the archive folder rows and the cameras with their settings. Nothing is written.
// Main thread only (the database connection is the process's shared one).
#pragma once

#include "archive_db/videoarchiveclient.h"
#include "camera/camerasettings.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

class Installation
{
public:
    // Reads everything; false when the configuration does not allow going on: `error()` then
    // names the file or key (exit code 2). Parts that could not be read although the
    // configuration is sound (a database locked by a writer) are listed in `unreadable()`.
    bool load();

    QString error() const { return m_error; }
    QStringList unreadable() const { return m_unreadable; }

    QString registryFile() const { return m_registryFile; }
    QString installFolder() const { return m_installFolder; }  // Windows text, ends in '\'
    QString localInstallFolder() const { return m_localInstall; }
    QString iniFile() const { return m_iniFile; }  // local path
    QString databasePath() const { return m_databasePath; }  // Windows text
    QString localDatabase() const { return m_localDatabase; }
    double share() const { return m_share; }
    QString shareProblem() const { return m_shareProblem; }
    int intervalMs() const { return m_intervalMs; }
    // FreeSpaceWatchSeconds as the service takes it (0: off); watchProblem() says why a value
    // written was not usable.
    int watchSeconds() const { return m_watchSeconds; }
    QString watchProblem() const { return m_watchProblem; }
    QString metricsFile() const { return m_metricsFile; }  // local path, or empty

    const QVector<CameraSettings>& cameras() const { return m_cameras; }
    const QVector<ArchiveFolderRecord>& folders() const { return m_folders; }
    // VideoArchive.ID -> Path of the folder rows, and the GIndex values of the Cameras rows
    // (the policies' selection joins both: a recording of neither is never selected).
    const QHash<qint32, QString>& folderPaths() const { return m_folderPaths; }
    const QSet<int>& cameraRows() const { return m_cameraRows; }
    // Cameras rows by GIndex -> Name (also those without settings).
    const QHash<int, QString>& cameraNames() const { return m_cameraNames; }

    // Adds a part that could not be read ("VideoEvents: database is locked").
    void addUnreadable(const QString& what) { m_unreadable.append(what); }

private:
    QString m_error;
    QStringList m_unreadable;
    QString m_registryFile;
    QString m_installFolder;
    QString m_localInstall;
    QString m_iniFile;
    QString m_databasePath;
    QString m_localDatabase;
    double m_share = 1.0;
    QString m_shareProblem;
    int m_intervalMs = 0;
    int m_watchSeconds = 0;
    QString m_watchProblem;
    QString m_metricsFile;
    QVector<CameraSettings> m_cameras;
    QVector<ArchiveFolderRecord> m_folders;
    QHash<qint32, QString> m_folderPaths;
    QSet<int> m_cameraRows;
    QHash<int, QString> m_cameraNames;
};
