// The camera loader on real SQLite files: plain and encrypted settings (encrypted by the
// openssl tool), rows without settings, settings that do not load, and its log lines.
#include "camera/cameraxmlloader.h"

#include "common/logcapture.h"
#include "opensslcli.h"
#include "platform/programdir.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Tests CameraXmlLoader against real SQLite files built in a fresh temporary directory for each
// test. Each test writes rows with createDatabase, then runs loadCameras on a new loader, and
// checks the records, the parsed settings and the captured log lines. Encrypted settings are
// produced by the opensslcli helpers with the same passphrase the loader gets. init must run
// before every test and cleanup after it, because the program directory they set and clear decides
// the default archive folder.
const QString kPassphrase = QStringLiteral("Pelto47");
const QString kDefaultCameraPassword = QStringLiteral("DefaultPw-91");
// The %1 is the select result the test expects in the log: 0 when a file opens (even with no
// Cameras table), -1 when there is no file, as noRows_data lists; the checks prefix it with "|".
const QString kQueryLine = QStringLiteral(
    "Loading cameras SQL request SELECT GIndex, Name, Settings FROM Cameras result %1");

// One row of the Cameras table; QVariant lets a test pass an integer, text, an empty string or a
// null.
struct CameraRow
{
    QVariant gIndex;
    QVariant name;
    // A null QVariant is stored as NULL.
    QVariant settings;
};

// Creates the database file through a connection of its own, closed before the loader opens
// the file on the shared one.
bool createDatabase(const QString& path, const QVector<CameraRow>& rows, bool withCamerasTable,
                    QString& error)
{
    // The inner block ends db and query before removeDatabase, since a connection should not be
    // removed while handles to it still exist.
    const QString connection = QStringLiteral("fixture");
    // Once a step fails, the && chain skips every later prepare and exec, so the first failure's
    // error is the one reported.
    bool ok = true;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(path);
        ok = db.open();
        QSqlQuery query(db);
        // Without the Cameras table, the file is still a valid SQLite database with one unrelated
        // table.
        const QString table = withCamerasTable
                                  ? QStringLiteral(
                                        "CREATE TABLE Cameras (GIndex INTEGER, "
                                        "Name TEXT, Settings TEXT)")
                                  : QStringLiteral("CREATE TABLE VideoArchive (ID INTEGER)");
        ok = ok && query.exec(table);
        for (const CameraRow& row : rows) {
            ok = ok && query.prepare(QStringLiteral(
                           "INSERT INTO Cameras (GIndex, Name, Settings) VALUES (?, ?, ?)"));
            query.addBindValue(row.gIndex);
            query.addBindValue(row.name);
            // A null settings value is bound as a null of string type, so it lands as NULL in the
            // TEXT column.
            query.addBindValue(row.settings.isNull() ? QVariant(QVariant::String) : row.settings);
            ok = ok && query.exec();
        }
        if (!ok) {
            // Both error texts are joined because the failure may sit on the query or on the
            // connection; either part may be empty.
            error = query.lastError().text() + db.lastError().text();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(connection);
    return ok;
}

// Builds one Camera settings document: %1 takes the archive folder and %2 the days kept, both
// substituted in that order.
QString settingsDocument(int days, const QString& folder)
{
    return QStringLiteral(
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Camera><Brand>Dahua</Brand>"
               "<Archive><ArchiveFolder>%1</ArchiveFolder><DaysInArchive>%2</DaysInArchive>"
               "</Archive><SpecialAccount><UserName>b3BlcmF0b3I=</UserName>"
               "<Password>QWNjMHVudFB3</Password></SpecialAccount></Camera>")
        .arg(folder)
        .arg(days);
}

// True when `expected` occur in `lines` in this order (other lines may come between).
bool inOrder(const QStringList& lines, const QStringList& expected)
{
    // Each search starts just past the previous match, so one line cannot satisfy two
    // expectations. With lines a,b,a and expected a,a the matches are at 0 and 2, giving true;
    // with expected b,b the second search starts at 2, finds nothing and returns false.
    int from = 0;
    for (const QString& line : expected) {
        from = lines.indexOf(line, from);
        if (from < 0) {
            return false;
        }
        ++from;
    }
    return true;
}

}  // namespace

class tst_CameraXmlLoader : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void loadsEveryRow();
    void shortCiphertextIsZeroPadded();
    void malformedPlainTextIsDecrypted();
    void deeplyNestedSettingsDoNotLoad_data();
    void deeplyNestedSettingsDoNotLoad();
    void unreadableSettingsKeepTheRecord_data();
    void unreadableSettingsKeepTheRecord();
    void noRows_data();
    void noRows();

private:
    // The path lies in the per-test temporary directory, so each test starts from a file that does
    // not yet exist.
    QString databasePath() const { return m_dir->filePath(QStringLiteral("VideoArchive.db")); }

    // Recreated in init and reset in cleanup, which deletes the directory and the database file in
    // it.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void tst_CameraXmlLoader::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY2(m_dir->isValid(), qPrintable(m_dir->errorString()));
    // Camera records whose settings name no archive folder get one under this directory:
    // loadsEveryRow expects C:\Srv\Video\Yard A.
    platform::setProgramDirectory(QStringLiteral("C:\\Srv"));
}

void tst_CameraXmlLoader::cleanup()
{
    // Cleared so the directory set for one test does not carry into later code.
    platform::setProgramDirectory(QString());
    m_dir.reset();
}

void tst_CameraXmlLoader::loadsEveryRow()
{
    // A folder with forward slashes, a doubled separator and a trailing slash; the check below
    // expects it normalised to D:\Archive\Gate.
    const QString plain = settingsDocument(7, QStringLiteral("D:/Archive//Gate/"));
    const QString encryptedXml = settingsDocument(14, QStringLiteral("E:\\Hall"));
    const QString twentyBytes = QStringLiteral("<Camera>abc</Camera>");
    QCOMPARE(twentyBytes.toUtf8().size(), 20);
    QString encrypted;
    QString encryptedTwenty;
    QString error;
    QVERIFY2(opensslcli::encryptSettings(encryptedXml, kPassphrase, encrypted, error),
             qPrintable(error));
    QVERIFY2(opensslcli::encryptSettings(twentyBytes, kPassphrase, encryptedTwenty, error),
             qPrintable(error));
    // Twenty bytes round up to 32 bytes of ciphertext, two 16-byte blocks, so the decrypted text
    // carries twelve padding bytes.
    QCOMPARE(QByteArray::fromBase64(encryptedTwenty.toLatin1()).size(), 32);

    // Row 3 (empty settings) and row 4 (NULL) make no record; both rows with GIndex 5 are kept, in
    // table order.
    QVERIFY2(createDatabase(databasePath(),
                            {{1, "Gate", plain},
                             {2, "Hall", encrypted},
                             {3, "Unused", ""},
                             {4, "Spare", QVariant()},
                             {5, "Yard A", encryptedTwenty},
                             {5, "Yard B", plain}},
                            true, error),
             qPrintable(error));

    LogCapture log;
    // The stale entry is not among the four results, so loadCameras replaces the vector's contents
    // rather than appending.
    QVector<CameraSettings> cameras{CameraSettings(QStringLiteral("stale"), 99)};
    {
        CameraXmlLoader loader(databasePath(), kPassphrase, kDefaultCameraPassword);
        QVERIFY(loader.loadCameras(cameras));
    }

    // Six rows minus the two without settings leaves four records.
    QCOMPARE(cameras.size(), 4);
    const QStringList names{"Gate", "Hall", "Yard A", "Yard B"};
    const QVector<int> indexes{1, 2, 5, 5};
    for (int i = 0; i < cameras.size(); ++i) {
        QCOMPARE(cameras.at(i).name, names.at(i));
        QCOMPARE(cameras.at(i).gIndex(), indexes.at(i));
        QVERIFY(cameras.at(i).settingsLoaded());
    }

    QCOMPARE(cameras.at(0).settingsXml, plain);
    QCOMPARE(cameras.at(0).archiveSettings().daysInArchive, 7);
    QCOMPARE(cameras.at(0).archiveSettings().archiveFolder, QStringLiteral("D:\\Archive\\Gate"));
    QCOMPARE(cameras.at(0).password, QStringLiteral("Acc0untPw"));

    QCOMPARE(cameras.at(1).settingsXml, encryptedXml);
    QCOMPARE(cameras.at(1).brand, QStringLiteral("Dahua"));
    QCOMPARE(cameras.at(1).archiveSettings().daysInArchive, 14);
    QCOMPARE(cameras.at(1).archiveSettings().archiveFolder, QStringLiteral("E:\\Hall"));
    QCOMPARE(cameras.at(1).userName, QStringLiteral("operator"));

    // The twelve zero bytes of padding are cut at the first zero.
    QCOMPARE(cameras.at(2).settingsXml, twentyBytes);
    // That document has no Archive element, so the defaults apply: 30 days and a folder under the
    // program directory named after the camera.
    QCOMPARE(cameras.at(2).archiveSettings().daysInArchive, 30);
    QCOMPARE(cameras.at(2).archiveSettings().archiveFolder,
             QStringLiteral("C:\\Srv\\Video\\Yard A"));
    QCOMPARE(cameras.at(3).archiveSettings().daysInArchive, 7);

    // Rows without settings make no record but count.
    QVERIFY2(inOrder(log.entries(), {QStringLiteral("|create CameraLoader"),
                                     QStringLiteral("|") + kQueryLine.arg(0),
                                     QStringLiteral("|CameraLoader loadCameras 6")}),
             qPrintable(log.entries().join(QLatin1Char('\n'))));
    // None of these rows may log an error.
    QVERIFY2(!log.entries().join(QLatin1Char('\n')).contains(QStringLiteral("ERROR|")),
             qPrintable(log.entries().join(QLatin1Char('\n'))));

    // The raw log must not hold the passphrase, the default camera password or the account
    // password taken from the settings.
    const QByteArray raw = log.raw();
    QVERIFY(!raw.contains(kPassphrase.toUtf8()));
    QVERIFY(!raw.contains(kDefaultCameraPassword.toUtf8()));
    QVERIFY(!raw.contains("Acc0untPw"));
}

void tst_CameraXmlLoader::shortCiphertextIsZeroPadded()
{
    // The last block is encrypted from many candidates at once (each block stands alone), and
    // the first whose ciphertext ends in a zero byte is taken; that byte is left out of the
    // stored text. Only a decryptor that pads the short piece with a zero byte gets the closing
    // tags back.
    QByteArray head("<Camera><Archive><DaysInArchive>11</DaysInArchive></Archive><M>");
    // The head is 63 bytes, so one 'x' (inside the M element) brings it to 64, four whole blocks;
    // the candidate block then follows on a block boundary.
    while (head.size() % 16 != 0) {
        head.append('x');
    }
    // Two alphabet characters plus these 13 bytes make 15, and zero padding fills the 16th, so
    // each candidate is exactly one block.
    const QByteArray tail("</M></Camera>");
    const QByteArray alphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
    QByteArray candidates;
    // 62 × 62 gives 3844 candidate blocks.
    for (char first : alphabet) {
        for (char second : alphabet) {
            candidates += opensslcli::zeroPadded(QByteArray(1, first) + second + tail);
        }
    }
    const QByteArray hexKey = opensslcli::keyHex(kPassphrase);
    QByteArray headCipher;
    QByteArray candidateCipher;
    QString error;
    // The head is encrypted on its own; with each block standing alone, its ciphertext can be
    // joined to any candidate block.
    QVERIFY2(opensslcli::run(true, hexKey, head, headCipher, error), qPrintable(error));
    QVERIFY2(opensslcli::run(true, hexKey, candidates, candidateCipher, error), qPrintable(error));
    // Equal sizes show that run added no padding block, so block offsets in the plaintext and
    // ciphertext line up.
    QCOMPARE(candidateCipher.size(), candidates.size());

    int chosen = -1;
    // Checks the last byte of each 16-byte ciphertext block; about one block in 256 ends in zero,
    // so across 3844 blocks a miss is very unlikely.
    for (int offset = 0; offset < candidateCipher.size() && chosen < 0; offset += 16) {
        if (candidateCipher.at(offset + 15) == '\0') {
            chosen = offset;
        }
    }
    QVERIFY2(chosen >= 0, "no candidate block encrypts to a trailing zero byte");
    // Keeping 15 of the 16 bytes drops the zero, giving 64 + 15 = 79 bytes, which is not a
    // multiple of 16.
    const QByteArray cipher = headCipher + candidateCipher.mid(chosen, 15);
    QVERIFY(cipher.size() % 16 != 0);
    // The expected text is the head plus the candidate's 15 bytes, without the padding zero.
    const QString xml = QString::fromLatin1(head + candidates.mid(chosen, 15));

    QVERIFY2(createDatabase(databasePath(), {{8, "Short", QString::fromLatin1(cipher.toBase64())}},
                            true, error),
             qPrintable(error));
    QVector<CameraSettings> cameras;
    // Built without a default camera password.
    CameraXmlLoader loader(databasePath(), kPassphrase);
    QVERIFY(loader.loadCameras(cameras));
    QCOMPARE(cameras.size(), 1);
    QCOMPARE(cameras.at(0).settingsXml, xml);
    QVERIFY(cameras.at(0).settingsLoaded());
    QCOMPARE(cameras.at(0).archive.daysInArchive, 11);
}

void tst_CameraXmlLoader::malformedPlainTextIsDecrypted()
{
    // Malformed XML is not taken as plain settings: it is read as Base64 (the characters
    // outside the alphabet skipped) and decrypted like any encrypted text.
    const QString malformed = QStringLiteral("<Camera><Brand>Dahua</Camera>");
    // The test repeats the loader's path for this text: Base64 decode, zero padding, decryption,
    // then a cut at the first zero byte.
    const QByteArray decoded = QByteArray::fromBase64(malformed.toUtf8());
    QVERIFY(!decoded.isEmpty());
    QByteArray decrypted;
    QString error;
    QVERIFY2(opensslcli::run(false, opensslcli::keyHex(kPassphrase),
                             opensslcli::zeroPadded(decoded), decrypted, error),
             qPrintable(error));
    const int zero = decrypted.indexOf('\0');
    // If the decrypted bytes hold no zero, the whole of them is expected.
    const QString expected = QString::fromUtf8(zero >= 0 ? decrypted.left(zero) : decrypted);

    QVERIFY2(createDatabase(databasePath(), {{3, "Broken", malformed}}, true, error),
             qPrintable(error));
    LogCapture log;
    QVector<CameraSettings> cameras;
    CameraXmlLoader loader(databasePath(), kPassphrase, kDefaultCameraPassword);
    QVERIFY(loader.loadCameras(cameras));
    QCOMPARE(cameras.size(), 1);
    QCOMPARE(cameras.at(0).settingsXml, expected);
    // The decrypted bytes do not load as settings, yet the record is still returned and an error
    // is logged.
    QVERIFY(!cameras.at(0).settingsLoaded());
    QVERIFY(log.entries().contains(QStringLiteral("ERROR|Load xml failed")));
}

void tst_CameraXmlLoader::deeplyNestedSettingsDoNotLoad_data()
{
    QTest::addColumn<bool>("encrypted");

    QTest::newRow("plain") << false;
    QTest::newRow("encrypted") << true;
}

void tst_CameraXmlLoader::deeplyNestedSettingsDoNotLoad()
{
    // A settings text nested 30000 elements deep once overflowed the stack in the DOM parser,
    // at every start. It is a text that does not load; the cameras beside it load as usual.
    QFETCH(bool, encrypted);
    // 30000 nested a elements inside Camera.
    const QString deep = QStringLiteral("<Camera>") + QStringLiteral("<a>").repeated(30000) +
                         QStringLiteral("</a>").repeated(30000) + QStringLiteral("</Camera>");
    QString stored = deep;
    QString error;
    // The encrypted variant also takes the text through decryption before parsing.
    if (encrypted) {
        QVERIFY2(opensslcli::encryptSettings(deep, kPassphrase, stored, error), qPrintable(error));
    }
    QVERIFY2(createDatabase(databasePath(),
                            {{1, "Deep", stored},
                             {2, "Gate", settingsDocument(5, QStringLiteral("D:\\Gate"))}},
                            true, error),
             qPrintable(error));

    LogCapture log;
    QVector<CameraSettings> cameras;
    CameraXmlLoader loader(databasePath(), kPassphrase, kDefaultCameraPassword);
    QVERIFY(loader.loadCameras(cameras));

    QCOMPARE(cameras.size(), 2);
    QCOMPARE(cameras.at(0).name, QStringLiteral("Deep"));
    QVERIFY(!cameras.at(0).settingsLoaded());
    // A camera whose settings do not load gets the loader's default password.
    QCOMPARE(cameras.at(0).password, kDefaultCameraPassword);
    QVERIFY(cameras.at(1).settingsLoaded());
    QCOMPARE(cameras.at(1).archiveSettings().daysInArchive, 5);
    // Exactly one error: the Gate row loads without one.
    QCOMPARE(log.entries().count(QStringLiteral("ERROR|Load xml failed")), 1);
}

void tst_CameraXmlLoader::unreadableSettingsKeepTheRecord_data()
{
    QTest::addColumn<QString>("encryptedWith");
    QTest::addColumn<QString>("loaderPassphrase");

    // First row: the settings are encrypted with a different passphrase. Second row: the loader is
    // given an empty passphrase.
    QTest::newRow("wrong passphrase") << "Other passphrase" << kPassphrase;
    QTest::newRow("no passphrase") << kPassphrase << "";
}

void tst_CameraXmlLoader::unreadableSettingsKeepTheRecord()
{
    QFETCH(QString, encryptedWith);
    QFETCH(QString, loaderPassphrase);

    // A camera kept longer than the default must not fall back to 30 days unnoticed.
    const QString xml = settingsDocument(365, QStringLiteral("D:\\Long"));
    QString encrypted;
    QString error;
    QVERIFY2(opensslcli::encryptSettings(xml, encryptedWith, encrypted, error), qPrintable(error));
    QVERIFY2(createDatabase(databasePath(),
                            {{1, "Locked", encrypted},
                             {2, "Open", settingsDocument(3, QStringLiteral("D:\\Open"))}},
                            true, error),
             qPrintable(error));

    LogCapture log;
    QVector<CameraSettings> cameras;
    CameraXmlLoader loader(databasePath(), loaderPassphrase, kDefaultCameraPassword);
    QVERIFY(loader.loadCameras(cameras));

    QCOMPARE(cameras.size(), 2);
    const CameraSettings& locked = cameras.at(0);
    QCOMPARE(locked.name, QStringLiteral("Locked"));
    QCOMPARE(locked.gIndex(), 1);
    QVERIFY(!locked.settingsLoaded());
    // With no settings loaded, the record takes the default user name admin and the default camera
    // password.
    QCOMPARE(locked.userName, QStringLiteral("admin"));
    QCOMPARE(locked.password, kDefaultCameraPassword);
    QVERIFY(cameras.at(1).settingsLoaded());
    QCOMPARE(cameras.at(1).archiveSettings().daysInArchive, 3);

    QVERIFY(log.entries().contains(QStringLiteral("ERROR|Load xml failed")));
    // The count of 2 includes the row whose settings did not load.
    QVERIFY(log.entries().contains(QStringLiteral("|CameraLoader loadCameras 2")));
    const QByteArray raw = log.raw();
    QVERIFY(!raw.contains(kPassphrase.toUtf8()));
    QVERIFY(!raw.contains(kDefaultCameraPassword.toUtf8()));
}

void tst_CameraXmlLoader::noRows_data()
{
    QTest::addColumn<bool>("createFile");
    QTest::addColumn<bool>("withCamerasTable");
    QTest::addColumn<int>("selectResult");

    QTest::newRow("empty Cameras table") << true << true << 0;
    QTest::newRow("no Cameras table") << true << false << 0;
    // With no file the select reports -1, yet loadCameras still returns true and an empty list.
    QTest::newRow("no database file") << false << false << -1;
}

void tst_CameraXmlLoader::noRows()
{
    QFETCH(bool, createFile);
    QFETCH(bool, withCamerasTable);
    QFETCH(int, selectResult);

    QString error;
    if (createFile) {
        QVERIFY2(createDatabase(databasePath(), {}, withCamerasTable, error), qPrintable(error));
    }
    LogCapture log;
    // The stale entry must be gone even when no row is read.
    QVector<CameraSettings> cameras{CameraSettings(QStringLiteral("stale"), 99)};
    CameraXmlLoader loader(databasePath(), kPassphrase);
    QVERIFY(loader.loadCameras(cameras));
    QVERIFY(cameras.isEmpty());
    QVERIFY2(inOrder(log.entries(), {QStringLiteral("|") + kQueryLine.arg(selectResult),
                                     QStringLiteral("|CameraLoader loadCameras 0")}),
             qPrintable(log.entries().join(QLatin1Char('\n'))));
}

// Runs the tests with no GUI application; the moc include is needed because the Q_OBJECT class is
// declared in this .cpp file.
QTEST_GUILESS_MAIN(tst_CameraXmlLoader)
#include "tst_cameraxmlloader.moc"
