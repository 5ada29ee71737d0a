/*
 * Fills an Installation in a fixed order, each step needing the one before. First the registry
 * file, then the install folder, drive map and program directory, then the ini group "Tidewell",
 * then the database opened read-only through CameraXmlLoader, and finally cameras, folder rows and
 * Cameras rows. A missing registry value, install folder, ini file or database stops load with
 * m_error. Bad ini values are replaced by the service's fallbacks and noted. Tables that cannot be
 * read are listed in unreadable() while load still returns true.
 */
#include "ctl/installation.h"

#include "archive_db/sqliteclient.h"
#include "camera/cameraxmlloader.h"
#include "cleaner/inivalues.h"
#include "cleaner/statefolder.h"
#include "platform/drivemap.h"
#include "platform/programdir.h"
#include "platform/registry.h"
#include "zv_util/log.h"

#include <QFileInfo>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

namespace {

const char kIniFileName[] = "zarelraduzoraz.ini";
const char kDatabaseFileName[] = "VideoArchive.db";

}  // namespace

bool Installation::load()
{
    m_registryFile = platform::registryFilePath();
    const QString registryProblem = platform::registryFileProblem(m_registryFile);
    if (!registryProblem.isNull()) {
        m_error = QStringLiteral("cannot read the registry file %1: %2 (TIDEWELL_REGISTRY names "
                                 "the file)")
                      .arg(m_registryFile, registryProblem);
        return false;
    }
    m_installFolder = installFolderFromRegistry();
    // A bare backslash is taken as no Installpath value, since the folder text otherwise ends in
    // '\' after a name.
    if (m_installFolder == QLatin1String("\\")) {
        m_error = QStringLiteral("the registry file %1 has no value Installpath under the "
                                 "recorder's key")
                      .arg(m_registryFile);
        return false;
    }
    // The drive map must be in place before any toLocalPath call below. chopped(1) drops the
    // trailing backslash for the program directory.
    platform::loadDriveMapFromRegistry(m_registryFile);
    platform::setProgramDirectory(m_installFolder.chopped(1));
    m_localInstall = platform::toLocalPath(m_installFolder);
    if (m_localInstall.isNull()) {
        m_error = QStringLiteral("the installation folder %1 has no local form (a network path, or "
                                 "a drive missing from [Drives] in %2)")
                      .arg(m_installFolder, m_registryFile);
        return false;
    }

    m_iniFile = platform::toLocalPath(m_installFolder + QLatin1String(kIniFileName));
    if (!QFileInfo(m_iniFile).isReadable()) {
        m_error = QStringLiteral("the ini file %1 does not exist or cannot be read").arg(m_iniFile);
        return false;
    }
    QSettings settings(m_iniFile, QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("Tidewell"));
    m_share = iniDouble(settings, QStringLiteral("PercentageVideoArchiveOnDisk"));
    // The negated test also catches NaN, which fails both comparisons. E.g. 0 or 1.5 are noted and
    // become 1.0, while 0.8 and 1.0 are kept.
    if (!(m_share > 0.0 && m_share <= 1.0)) {
        // The service logs the same and cleans with the whole drive allowed.
        m_shareProblem = QStringLiteral("PercentageVideoArchiveOnDisk in %1 is not above 0 and at "
                                        "most 1; the service takes 1.0")
                             .arg(m_iniFile);
        m_share = 1.0;
    }
    m_intervalMs = iniInt(settings, QStringLiteral("TimeAfterStartsDeletingFiles"));
    QString watchProblem;
    m_watchSeconds = freeSpaceWatchSeconds(settings, &watchProblem);
    if (!watchProblem.isEmpty()) {
        // The service logs the same and watches at the default period.
        m_watchProblem = QStringLiteral("%1 in %2; the service looks every %3 s")
                             .arg(watchProblem, m_iniFile)
                             .arg(m_watchSeconds);
    }
    // Both values are only passed to CameraXmlLoader; the Installation does not store them.
    const QString passphrase = iniText(settings, QStringLiteral("SettingsPassphrase"));
    const QString cameraPassword = iniText(settings, QStringLiteral("DefaultCameraPassword"));
    settings.endGroup();
    QString metricsProblem;
    m_metricsFile = metricsFileFromIni(m_installFolder, &metricsProblem);

    m_databasePath = m_installFolder + QLatin1String(kDatabaseFileName);
    m_localDatabase = platform::toLocalPath(m_databasePath);
    const QFileInfo database(m_localDatabase);
    if (!database.exists()) {
        m_error = QStringLiteral("the database %1 does not exist").arg(m_localDatabase);
        return false;
    }
    if (!database.isReadable()) {
        m_error = QStringLiteral("the database %1 cannot be read (permission denied)")
                      .arg(m_localDatabase);
        return false;
    }

    // Set before CameraXmlLoader is constructed, since the loader opens the database path it is
    // given.
    SQLiteClient::setReadOnly(true);
    CameraXmlLoader loader(m_databasePath, passphrase, cameraPassword);
    if (!loader.isOpen()) {
        m_error = QStringLiteral("the database %1 cannot be opened: %2")
                      .arg(m_localDatabase, sqlErrorReason(QSqlDatabase::database().lastError()));
        return false;
    }
    // A file that is not a database opens all the same; its first read says so.
    QSqlQuery probe(QSqlDatabase::database());
    // A "locked" failure is not fatal here. The tables are still read below, and any that fail are
    // listed in unreadable().
    if (!probe.exec(QStringLiteral("SELECT count(*) FROM sqlite_master"))) {
        const QString reason = sqlErrorReason(probe.lastError());
        if (!reason.contains(QLatin1String("locked"))) {
            m_error =
                QStringLiteral("the database %1 cannot be read: %2").arg(m_localDatabase, reason);
            return false;
        }
    }
    probe.finish();

    // loadCameras reports a failed query only through the log, so the global error counter is
    // compared before and after. Both a new error and a nonempty lastErrorText are needed before
    // the Cameras part is listed as unreadable.
    const quint64 errorsBefore = zv_util::errorCount();
    loader.loadCameras(m_cameras);
    if (zv_util::errorCount() != errorsBefore && !loader.lastErrorText().isEmpty()) {
        // The loader logs a failed query and returns no camera; a camera whose settings do not
        // load is no failure of the query.
        addUnreadable(QStringLiteral("Cameras: %1").arg(loader.lastErrorText()));
    }

    VideoArchiveClient client(m_databasePath);
    bool ran = false;
    {
        DataRows probe;
        client.select(QStringLiteral("SELECT ID,Path,ObjType,GIndex,CreateTime,Param FROM "
                                     "VideoArchive LIMIT 0"),
                      {}, probe, &ran);
    }
    if (!ran) {
        addUnreadable(QStringLiteral("VideoArchive: %1").arg(client.lastErrorText()));
    } else {
        client.selectFolders(m_folders, QString());
    }
    for (const ArchiveFolderRecord& folder : qAsConst(m_folders)) {
        // QHash::insert replaces, so if two rows share an ID the later row's path wins.
        m_folderPaths.insert(folder.id, folder.path);
    }
    QSqlQuery cameras(QSqlDatabase::database());
    cameras.setForwardOnly(true);
    // If this query fails, cameraRows and cameraNames stay empty and load still returns true.
    if (cameras.exec(QStringLiteral("SELECT GIndex, Name FROM Cameras"))) {
        while (cameras.next()) {
            const int gIndex = cameras.value(0).toInt();
            m_cameraRows.insert(gIndex);
            m_cameraNames.insert(gIndex, cameras.value(1).toString());
        }
    }
    cameras.finish();
    return true;
}
