// OpenedFile on real files: a connection's file left in place, removed, renamed away, or
// replaced at its path by another file (a copy put in place, a file renamed over it), as a
// restore or a hand does it while the connection stays open.
#include "archive_db/openedfile.h"
#include "sqlfixture.h"

#include <QFile>
#include <QSqlDatabase>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>

using State = OpenedFile::State;
Q_DECLARE_METATYPE(State)

class tst_OpenedFile : public QObject
{
    Q_OBJECT

private slots:
    void check_data();
    void check();
    void nothingRecorded();
};

namespace {

// What happens to the file at `file` while the connection stays open; false when it failed.
bool changeFile(const QString& change, const QString& file)
{
    const QString away = file + QStringLiteral(".away");
    const QString copy = file + QStringLiteral(".new");
    if (change == QLatin1String("removed")) {
        return QFile::remove(file);
    }
    if (change == QLatin1String("renamed away")) {
        return QFile::rename(file, away);
    }
    if (change == QLatin1String("a copy put in its place")) {
        return QFile::rename(file, away) && QFile::copy(away, file);
    }
    if (change == QLatin1String("another file renamed over it")) {
        return QFile::copy(file, copy) && ::rename(QFile::encodeName(copy).constData(),
                                                   QFile::encodeName(file).constData()) == 0;
    }
    return true;
}

}  // namespace

void tst_OpenedFile::check_data()
{
    QTest::addColumn<State>("expected");
    QTest::newRow("left in place") << State::Same;
    QTest::newRow("removed") << State::Gone;
    QTest::newRow("renamed away") << State::Gone;
    QTest::newRow("a copy put in its place") << State::Replaced;
    QTest::newRow("another file renamed over it") << State::Replaced;
}

void tst_OpenedFile::check()
{
    QFETCH(State, expected);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString file = dir.filePath(QStringLiteral("VideoArchive.db"));
    QCOMPARE(sqlfixture::run(file, {QStringLiteral("CREATE TABLE t (a)")}), QString());
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"),
                                                    QStringLiteral("watched"));
        db.setDatabaseName(file);
        QVERIFY(db.open());
        const OpenedFile opened(db, file);
        QCOMPARE(opened.check(db), State::Same);
        QVERIFY(changeFile(QString::fromLatin1(QTest::currentDataTag()), file));
        QCOMPARE(opened.check(db), expected);
        db.close();
        QCOMPARE(opened.check(db), State::Unknown);
    }
    QSqlDatabase::removeDatabase(QStringLiteral("watched"));
}

void tst_OpenedFile::nothingRecorded()
{
    QSqlDatabase db;
    QCOMPARE(OpenedFile().check(db), State::Unknown);
}

QTEST_GUILESS_MAIN(tst_OpenedFile)
#include "tst_openedfile.moc"
