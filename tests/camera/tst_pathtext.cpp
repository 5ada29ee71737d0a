// Windows path texts must clean the same way on every host: drive designators and UNC
// prefixes are roots, backslashes are separators.
#include "platform/pathtext.h"
#include "platform/programdir.h"

#include <QCoreApplication>
#include <QtTest>

class tst_PathText : public QObject
{
    Q_OBJECT

private slots:
    void cleanPath_data();
    void cleanPath();
    void nativeSeparators();
    void programDirectory();
};

// A drive designator or a leading slash is a root that dot-dot cannot climb past; without one,
// leading dot-dots stay and a path that resolves to nothing becomes ".".
void tst_PathText::cleanPath_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("cleaned");

    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("doubled and trailing") << "D:/Archive//cam1/"
                                          << "D:/Archive/cam1";
    QTest::newRow("backslashes") << "D:\\Archive\\\\cam1\\"
                                 << "D:/Archive/cam1";
    QTest::newRow("dot and dot-dot") << "C:\\Srv\\.\\Video\\..\\Video\\Gate 1"
                                     << "C:/Srv/Video/Gate 1";
    QTest::newRow("drive root keeps slash") << "C:\\"
                                            << "C:/";
    QTest::newRow("drive root after dot-dot") << "C:/a/.."
                                              << "C:/";
    QTest::newRow("dot-dot above drive root kept") << "C:/../a"
                                                   << "C:/../a";
    // Drive-relative: the "a" is popped by "..", and no slash is added after "C:" because the path
    // had none.
    QTest::newRow("drive relative") << "C:a\\..\\b"
                                    << "C:b";
    QTest::newRow("drive alone") << "C:"
                                 << "C:";
    QTest::newRow("unc keeps double slash") << "\\\\nas\\share\\cam\\"
                                            << "//nas/share/cam";
    // The first ".." pops "share", but the UNC host is a root, so the second ".." stays as text
    // after "//nas".
    QTest::newRow("unc host is not climbed") << "\\\\nas\\share\\..\\..\\x"
                                             << "//nas/../x";
    QTest::newRow("unc host alone") << "\\\\nas\\"
                                    << "//nas";
    QTest::newRow("rooted") << "\\a\\.\\b\\"
                            << "/a/b";
    QTest::newRow("relative resolves to nothing") << "a\\.."
                                                  << ".";
    // "a" is popped by the first "..", and the second has nothing to pop in a relative path, so it
    // is kept.
    QTest::newRow("relative climbs") << "a/../../b"
                                     << "../b";
    // Only a colon right after a leading letter is a drive; here "x<D:" stays as plain text.
    QTest::newRow("colon inside is text") << "x<D:\\Arch"
                                          << "x<D:/Arch";
}

void tst_PathText::cleanPath()
{
    QFETCH(QString, path);
    QFETCH(QString, cleaned);
    QCOMPARE(platform::winCleanPath(path), cleaned);
}

void tst_PathText::nativeSeparators()
{
    // Every forward slash becomes a backslash, so the UNC prefix turns into two backslashes;
    // spaces and backslashes already present are left alone.
    QCOMPARE(platform::winToNativeSeparators(QStringLiteral("//nas/share/a b\\c")),
             QStringLiteral("\\\\nas\\share\\a b\\c"));
    QCOMPARE(platform::winSeparator(), QChar(QLatin1Char('\\')));
}

void tst_PathText::programDirectory()
{
    // The override persists between calls, so the test ends by setting an empty string, which
    // restores the application directory as the answer for later tests.
    QCOMPARE(platform::programDirectory(), QCoreApplication::applicationDirPath());
    platform::setProgramDirectory(QStringLiteral("C:\\Srv"));
    QCOMPARE(platform::programDirectory(), QStringLiteral("C:\\Srv"));
    platform::setProgramDirectory(QString());
    QCOMPARE(platform::programDirectory(), QCoreApplication::applicationDirPath());
}

QTEST_GUILESS_MAIN(tst_PathText)
#include "tst_pathtext.moc"
