// Camera settings texts through the camera loader, from a real database file: the input's
// first line is the camera's name, the rest its settings text, stored once as it is and once
// encrypted (OpenSSL's EVP directly) and Base64-encoded as the recorder stores it.
// Properties: a record whose settings loaded holds a text that passes the well-formedness
// check (so its nesting is bounded); one that did not load keeps every default; the encrypted
// row decrypts to the text that was encrypted; a loaded record's archive folder is clean, with
// no forbidden character after its drive; no crash, no stack overflow, on any text.
#include "camera/cameraxmlloader.h"
#include "camera/xmldoc.h"
#include "fuzzsupport.h"
#include "platform/drivemap.h"
#include "platform/pathtext.h"
#include "platform/programdir.h"

#include <QCoreApplication>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>

namespace {

const QString kPassphrase = QStringLiteral("Pelto47");
const QString kDefaultPassword = QStringLiteral("default-pw");
const QString kWriter = QStringLiteral("fuzz-writer");

struct CipherFree
{
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Zero-padded to whole blocks, AES-256-ECB under SHA-256 of the passphrase, Base64.
QString sealed(const QByteArray& plain)
{
    unsigned char key[SHA256_DIGEST_LENGTH];
    const QByteArray pass = kPassphrase.toUtf8();
    SHA256(reinterpret_cast<const unsigned char*>(pass.constData()), size_t(pass.size()), key);
    QByteArray padded = plain;
    padded.append((16 - padded.size() % 16) % 16, '\0');
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
    QByteArray out(padded.size() + 16, '\0');
    int written = 0;
    FUZZ_CHECK(
        ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
            EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &written,
                              reinterpret_cast<const unsigned char*>(padded.constData()),
                              padded.size()) == 1,
        "encryption failed");
    out.truncate(written);
    return QString::fromLatin1(out.toBase64());
}

CameraXmlLoader* g_loader = nullptr;

void checkRecord(const CameraSettings& camera)
{
    const CameraSettings defaults(camera.name, camera.gIndex(), kDefaultPassword);
    if (!camera.settingsLoaded()) {
        FUZZ_CHECK(camera.archive.daysInArchive == 30 && camera.archive.archiveFolder.isEmpty() &&
                       camera.password == kDefaultPassword &&
                       camera.userName == defaults.userName && camera.brand.isEmpty() &&
                       camera.ptzPresets.isEmpty() && camera.detector.zoneGroups.isEmpty(),
                   "a record whose settings did not load holds values");
        return;
    }
    FUZZ_CHECK(XmlDoc::isWellFormed(camera.settingsXml), "loaded from a text the check refuses");
    const QString folder = camera.archiveFolder();
    // (A UNC prefix with an empty host, three separators or more, loses one on each cleaning.)
    FUZZ_CHECK(platform::winToNativeSeparators(platform::winCleanPath(folder)) == folder ||
                   folder.startsWith(QLatin1String("\\\\")),
               "folder %s is not clean", fuzz::show(folder).constData());
    static const QString forbidden = QStringLiteral("*?\"<>|");
    const int designator = folder.indexOf(QLatin1Char(':'));
    for (int i = 0; i < folder.size(); ++i) {
        const QChar c = folder.at(i);
        FUZZ_CHECK(!forbidden.contains(c) && (c != QLatin1Char(':') || i == designator),
                   "folder %s", fuzz::show(folder).constData());
    }
    FUZZ_CHECK(designator < 0 || designator == 1, "folder %s", fuzz::show(folder).constData());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication app(*argc, *argv);
    platform::setDriveMap({{QLatin1Char('C'), fuzz::scratchFolder()}});
    platform::setProgramDirectory(QStringLiteral("C:\\Recorder"));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), kWriter);
        db.setDatabaseName(fuzz::scratchFolder() + QStringLiteral("/VideoArchive.db"));
        FUZZ_CHECK(db.open(), "cannot open the database");
        QSqlQuery query(db);
        FUZZ_CHECK(query.exec(QStringLiteral("PRAGMA journal_mode=MEMORY")) &&
                       query.exec(QStringLiteral("PRAGMA synchronous=OFF")) &&
                       query.exec(QStringLiteral(
                           "CREATE TABLE Cameras (GIndex INTEGER, Name TEXT, Settings TEXT)")),
                   "cannot make the table");
    }
    g_loader =
        new CameraXmlLoader(QStringLiteral("C:\\VideoArchive.db"), kPassphrase, kDefaultPassword);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QList<QByteArray> parts = fuzz::fields(data, size, 2);
    const QString name = QString::fromUtf8(parts.value(0));
    const QByteArray settings = parts.value(1);
    const QString plainText = QString::fromUtf8(settings);
    const QByteArray beforeZero =
        settings.left(settings.indexOf('\0') < 0 ? settings.size() : settings.indexOf('\0'));

    QSqlDatabase db = QSqlDatabase::database(kWriter);
    QSqlQuery query(db);
    FUZZ_CHECK(query.exec(QStringLiteral("DELETE FROM Cameras")), "delete");
    FUZZ_CHECK(query.prepare(QStringLiteral("INSERT INTO Cameras VALUES (?, ?, ?), (?, ?, ?)")),
               "prepare");
    query.addBindValue(1);
    query.addBindValue(name);
    query.addBindValue(plainText);
    query.addBindValue(2);
    query.addBindValue(name);
    query.addBindValue(sealed(settings));
    FUZZ_CHECK(query.exec(), "insert");

    QVector<CameraSettings> cameras;
    g_loader->loadCameras(cameras);
    for (const CameraSettings& camera : qAsConst(cameras)) {
        checkRecord(camera);
        if (camera.gIndex() == 2 &&
            camera.brand.compare(QLatin1String("tarvo"), Qt::CaseInsensitive) != 0) {
            // Decrypted, cut at its first zero byte, taken as UTF-8.
            FUZZ_CHECK(camera.settingsXml == QString::fromUtf8(beforeZero),
                       "the encrypted row decrypts to another text");
        }
    }
    // The encrypted row is read unless its text is empty (an empty text is no settings).
    FUZZ_CHECK(settings.isEmpty() || (!cameras.isEmpty() && cameras.constLast().gIndex() == 2),
               "the encrypted row");
    return 0;
}
