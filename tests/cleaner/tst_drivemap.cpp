// The drive map and the registry stand-in that supplies it: Windows path texts to local paths,
// and key values read verbatim from the registry file.
#include "platform/drivemap.h"
#include "platform/registry.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

class tst_DriveMap : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void toLocalPath_data();
    void toLocalPath();
    void registryFile();
};

void tst_DriveMap::cleanup()
{
    // QtTest calls this after each test function, so a map set by toLocalPath or loaded by
    // loadDriveMapFromRegistry does not carry over into the next one.
    platform::setDriveMap({});
}

void tst_DriveMap::toLocalPath_data()
{
    QTest::addColumn<QString>("windowsPath");
    QTest::addColumn<QString>("local");  // null: no local form

    QTest::newRow("folder") << "D:\\Video\\Cam1\\"
                            << "/mnt/archive/Video/Cam1/";
    QTest::newRow("forward slashes, lower-case letter") << "d:/Video/x.mp4"
                                                        << "/mnt/archive/Video/x.mp4";
    QTest::newRow("drive alone") << "D:"
                                 << "/mnt/archive";
    QTest::newRow("drive root") << "D:\\"
                                << "/mnt/archive/";
    // The entry was given as lower-case c and still serves C:, and the doubled backslash becomes a
    // doubled slash instead of being collapsed.
    QTest::newRow("doubled separator kept") << "C:\\Recorder\\\\VideoArchive.db"
                                            << "/srv/c/Recorder//VideoArchive.db";
    // Each .. that would climb above the drive root is dropped, so the result stays below the
    // mapped folder.
    QTest::newRow("dot-dot stops at the drive") << "D:\\..\\..\\etc\\passwd"
                                                << "/mnt/archive/etc/passwd";
    QTest::newRow("dot and dot-dot") << "D:\\a\\.\\b\\..\\c"
                                     << "/mnt/archive/a/c";
    // Paths with no drive letter are not mapped at all; only their backslashes become slashes,
    // whether rooted or relative.
    QTest::newRow("rooted") << "\\Video\\x"
                            << "/Video/x";
    QTest::newRow("relative") << "relative\\x.db"
                              << "relative/x.db";
    // Two leading separators of either kind mark a network path, and a network path has no local
    // form.
    QTest::newRow("UNC") << "\\\\server\\share\\x" << QString();
    QTest::newRow("UNC with slashes") << "//server/share" << QString();
    QTest::newRow("unmapped drive") << "E:\\Video" << QString();
    // A letter and colon with no separator after them is drive-relative and is refused, as is a
    // non-letter before the colon.
    QTest::newRow("drive-relative") << "D:Video" << QString();
    QTest::newRow("not a letter") << "1:\\x" << QString();
    QTest::newRow("empty") << "" << QString();
    // A zero once cut "D:\..<U+0000>x" short at the system call, which then saw the drive
    // folder's parent. No control character has a local form, wherever it stands.
    QTest::newRow("zero after dot-dot") << QStringLiteral("D:\\..") + QChar(0) + "x" << QString();
    QTest::newRow("zero in a name") << QStringLiteral("D:\\Video\\a") + QChar(0) << QString();
    QTest::newRow("newline") << "D:\\Video\\a\nb" << QString();
    QTest::newRow("U+001F rooted") << QStringLiteral("\\x") + QChar(0x1f) << QString();
    QTest::newRow("U+007F relative") << QStringLiteral("x") + QChar(0x7f) << QString();
    QTest::newRow("tab") << "D:\\x\ty" << QString();
    // Characters up to U+001F and U+007F count as control characters here, but U+0080 passes
    // through unchanged.
    QTest::newRow("U+0080 is a name character")
        << QStringLiteral("D:\\a") + QChar(0x80) << QStringLiteral("/mnt/archive/a") + QChar(0x80);
}

void tst_DriveMap::toLocalPath()
{
    QFETCH(QString, windowsPath);
    QFETCH(QString, local);

    // Three entries go in and 2 come back, so the call returns the number of entries it took. Rows
    // above use both c and D, which leaves R, with its relative target, as the one refused.
    QCOMPARE(platform::setDriveMap({{QLatin1Char('c'), "/srv/c"},
                                    {QLatin1Char('D'), "/mnt/archive/"},
                                    {QLatin1Char('R'), "relative/dir"}}),
             2);
    const QString mapped = platform::toLocalPath(windowsPath);
    QCOMPARE(mapped, local);
    // QCOMPARE on two QStrings treats null and empty as equal, so null-ness is checked on its own;
    // every row with no mapping expects null, not empty.
    QCOMPARE(mapped.isNull(), local.isNull());
}

void tst_DriveMap::registryFile()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString path = dir.filePath("registry.ini");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The file has Windows line endings, a ; comment line, and two sections that name the same key
    // in different letter case, one of them with a Wow6432Node part.
    file.write(
        "; the recorder's keys\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\TARVO\\ZarelRaduzOraz]\r\n"
        "Installpath=C:\\Program Files\\Recorder 100%\\\r\n"
        "[hkey_local_machine\\software\\tarvo\\zarelraduzoraz]\r\n"
        "Installpath = D:\\Other\r\n"
        "Empty=\r\n"
        "[Drives]\r\n"
        "C=/srv/recorder-c/\r\n"
        "d = /mnt/archive\r\n"
        "X=relative/dir\r\n"
        "Long=/nope\r\n");
    file.close();

    const platform::RegistryKey first(
        "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\TARVO\\ZarelRaduzOraz", path);
    QVERIFY(first.isOpen());
    // The value comes back verbatim: the trailing backslash and the percent sign both survive.
    QCOMPARE(first.value("Installpath"), QStringLiteral("C:\\Program Files\\Recorder 100%\\"));
    // Value names match regardless of letter case.
    QCOMPARE(first.value("INSTALLPATH"), first.value("Installpath"));

    // Opening the key without Wow6432Node finds the lower-case section, so section names also
    // match regardless of case, and the spaces around = are not part of the value.
    const platform::RegistryKey fallback("HKEY_LOCAL_MACHINE\\SOFTWARE\\TARVO\\ZarelRaduzOraz",
                                         path);
    QVERIFY(fallback.isOpen());
    QCOMPARE(fallback.value("Installpath"), QStringLiteral("D:\\Other"));
    // contains() reports a name even when its value is empty.
    QVERIFY(fallback.contains("Empty"));
    QVERIFY(!fallback.contains("Missing"));

    QVERIFY(!platform::RegistryKey("HKEY_LOCAL_MACHINE\\SOFTWARE\\Other", path).isOpen());
    const platform::RegistryKey unreadable("HKEY_LOCAL_MACHINE\\SOFTWARE\\TARVO\\ZarelRaduzOraz",
                                           dir.filePath("missing.ini"));
    // A file that cannot be read opens no key, and value() then gives a null string.
    QVERIFY(!unreadable.isOpen());
    QCOMPARE(unreadable.value("Installpath"), QString());

    // The environment variable chooses the file that a RegistryKey with no path reads; once it is
    // unset, registryFilePath falls back to the fixed default.
    qputenv("TIDEWELL_REGISTRY", QFile::encodeName(path));
    QCOMPARE(platform::registryFilePath(), path);
    QVERIFY(platform::RegistryKey("HKEY_LOCAL_MACHINE\\SOFTWARE\\TARVO\\ZarelRaduzOraz").isOpen());
    qunsetenv("TIDEWELL_REGISTRY");
    QCOMPARE(platform::registryFilePath(), QStringLiteral("/etc/tidewell/registry.ini"));

    // Only the Drives section is used: C loses its trailing slash and d becomes D, while X, with a
    // relative target, and Long, which is not a single letter, are left out.
    QVERIFY(platform::loadDriveMapFromRegistry(path));
    QCOMPARE(platform::driveMap(), (platform::DriveMap{{QLatin1Char('C'), "/srv/recorder-c"},
                                                       {QLatin1Char('D'), "/mnt/archive"}}));
    QCOMPARE(platform::toLocalPath("d:\\Video"), QStringLiteral("/mnt/archive/Video"));
    // A missing file returns false and also empties the map loaded just before.
    QVERIFY(!platform::loadDriveMapFromRegistry(dir.filePath("missing.ini")));
    QVERIFY(platform::driveMap().isEmpty());
}

QTEST_GUILESS_MAIN(tst_DriveMap)
#include "tst_drivemap.moc"
