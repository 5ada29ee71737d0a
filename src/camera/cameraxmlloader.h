// CameraXmlLoader: reads every camera row of the archive database and builds each camera's
// settings record from its Settings text, plain XML or encrypted. Used once at start-up;
// main thread only (it is a database client on the shared connection).
#pragma once

#include "archive_db/sqliteclient.h"
#include "camera/camerasettings.h"

#include <QString>
#include <QVector>

#include <memory>

class CryptoData;

class CameraXmlLoader : public SQLiteClient
{
    Q_OBJECT

public:
    // Opens `path` on the shared connection. `passphrase` keys the decryption of encrypted
    // settings (empty: encrypted settings cannot be read); `defaultCameraPassword` is the camera
    // account's password in records whose settings did not load. Neither is ever logged.
    CameraXmlLoader(const QString& path, const QString& passphrase,
                    const QString& defaultCameraPassword = QString(), QObject* parent = nullptr);
    ~CameraXmlLoader() override;

    // Replaces `out` with one record per camera row whose Settings are not empty, in query
    // order; a record whose settings did not load is kept with settingsLoaded() false.
    // Always true: a failed query leaves `out` empty, and the log says so.
    bool loadCameras(QVector<CameraSettings>& out);

private:
    QString settingsText(const QString& stored);

    std::unique_ptr<CryptoData> m_crypto;
    bool m_hasPassphrase = false;
    QString m_defaultCameraPassword;
};
