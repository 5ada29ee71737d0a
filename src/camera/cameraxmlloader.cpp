#include "camera/cameraxmlloader.h"

#include "camera/cryptodata.h"
#include "camera/xmldoc.h"
#include "zv_util/log.h"

#include <QByteArray>

CameraXmlLoader::CameraXmlLoader(const QString& path, const QString& passphrase,
                                 const QString& defaultCameraPassword, QObject* parent)
    : SQLiteClient(parent),
      m_hasPassphrase(!passphrase.isEmpty()),
      m_defaultCameraPassword(defaultCameraPassword)
{
    connectToDb(path);
    zv_util::logInfo("create CameraLoader");
    m_crypto = std::make_unique<CryptoData>();
    m_crypto->setKey(passphrase);
}

CameraXmlLoader::~CameraXmlLoader() = default;

bool CameraXmlLoader::loadCameras(QVector<CameraSettings>& out)
{
    out.clear();
    const QString query = QStringLiteral("SELECT GIndex, Name, Settings FROM Cameras");
    DataRows rows;
    const int result = select(query, rows);
    zv_util::logInfo("Loading cameras SQL request %s result %d", qPrintable(query), result);

    for (const DataRow& row : qAsConst(rows)) {
        const QString stored = row.value(QStringLiteral("Settings")).toString();
        if (stored.isEmpty()) {
            continue;
        }
        CameraSettings camera(row.value(QStringLiteral("Name")).toString(),
                              row.value(QStringLiteral("GIndex")).toInt(), m_defaultCameraPassword);
        camera.loadFromXml(settingsText(stored));
        out.append(camera);
    }

    zv_util::logInfo("CameraLoader loadCameras %d", static_cast<int>(rows.size()));
    return true;
}

// Plain XML is used as it is; anything else (a text nested deeper than XmlDoc allows too) is
// taken for Base64 of the encrypted form. The
// decrypted text ends at its first zero byte (the encryptor pads with zeros). Nothing checks
// the outcome: a wrong key yields a text that does not load, and the record says so.
QString CameraXmlLoader::settingsText(const QString& stored)
{
    if (XmlDoc::isWellFormed(stored)) {
        return stored;
    }
    if (!m_hasPassphrase) {
        // Without a passphrase there is no key to try; the settings stay unread.
        return QString();
    }
    QByteArray plain;
    m_crypto->decryptDataStream(QByteArray::fromBase64(stored.toUtf8()), plain);
    const int zero = plain.indexOf('\0');
    if (zero >= 0) {
        plain.truncate(zero);
    }
    return QString::fromUtf8(plain);
}
