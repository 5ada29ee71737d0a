// The lock wait of lockwait.h against another process holding the write lock (the sqlite3
// command): it waits for a lock that is released within the timeout, gives up once the timeout
// has passed, and ends at once when the process is asked to stop, however long the timeout.
#include "archive_db/lockwait.h"
#include "platform/stopsignal.h"
#include "sqlfixture.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <chrono>
#include <thread>

class tst_LockWait : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void waitsWithinTheTimeout();
    void givesUpAfterTheTimeout();
    // Last: the stop request stays set for the rest of the process.
    void stopEndsTheWait();

private:
    // Starts the holder: BEGIN IMMEDIATE, then `script` (sqlite3 input); false when the sqlite3
    // command is missing.
    bool hold(const QByteArray& script);
    // Runs BEGIN IMMEDIATE on the connection under test with the wait installed; its error (none
    // when it began) and how long it took.
    QSqlError begin(int timeoutMs, qint64* elapsedMs);

    QTemporaryDir m_dir;
    QString m_file;
    QProcess m_holder;
};

void tst_LockWait::init()
{
    QVERIFY2(m_dir.isValid(), qPrintable(m_dir.errorString()));
    m_file = m_dir.filePath(QStringLiteral("VideoArchive.db"));
    QFile::remove(m_file);
    QCOMPARE(sqlfixture::run(m_file, {QStringLiteral("CREATE TABLE t (a)")}), QString());
}

void tst_LockWait::cleanup()
{
    if (m_holder.state() != QProcess::NotRunning) {
        m_holder.kill();
        m_holder.waitForFinished(5000);
    }
    QSqlDatabase::removeDatabase(QStringLiteral("waiting"));
}

bool tst_LockWait::hold(const QByteArray& script)
{
    m_holder.start(QStringLiteral("sqlite3"), {m_file});
    if (!m_holder.waitForStarted()) {
        return false;
    }
    m_holder.write("BEGIN IMMEDIATE;\nSELECT 'locked';\n" + script);
    return m_holder.waitForReadyRead(5000);
}

QSqlError tst_LockWait::begin(int timeoutMs, qint64* elapsedMs)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"),
                                                QStringLiteral("waiting"));
    db.setDatabaseName(m_file);
    QSqlError error;
    if (!db.open() || !lockwait::install(db, timeoutMs)) {
        error = QSqlError(QStringLiteral("not set up"), QString(), QSqlError::ConnectionError);
    } else {
        QElapsedTimer timer;
        timer.start();
        QSqlQuery query(db);
        if (!query.exec(QStringLiteral("BEGIN IMMEDIATE"))) {
            error = query.lastError();
        }
        *elapsedMs = timer.elapsed();
        query.exec(QStringLiteral("ROLLBACK"));
    }
    db.close();
    return error;
}

void tst_LockWait::waitsWithinTheTimeout()
{
    if (!hold(".shell sleep 0.3\nCOMMIT;\n")) {
        QSKIP("the sqlite3 command is not installed");
    }
    qint64 elapsed = 0;
    const QSqlError error = begin(lockwait::kDriverTimeoutMs, &elapsed);
    QVERIFY2(!error.isValid(), qPrintable(error.text()));
}

void tst_LockWait::givesUpAfterTheTimeout()
{
    if (!hold(QByteArray())) {
        QSKIP("the sqlite3 command is not installed");
    }
    qint64 elapsed = 0;
    const QSqlError error = begin(400, &elapsed);
    QCOMPARE(error.nativeErrorCode(), QStringLiteral("5"));  // SQLITE_BUSY
    QVERIFY2(elapsed >= 350, qPrintable(QString::number(elapsed)));
}

void tst_LockWait::stopEndsTheWait()
{
    if (!hold(QByteArray())) {
        QSKIP("the sqlite3 command is not installed");
    }
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        platform::requestStop();
    });
    qint64 elapsed = 0;
    // Without the stop, the wait would last the whole minute.
    const QSqlError error = begin(60000, &elapsed);
    stopper.join();
    QCOMPARE(error.nativeErrorCode(), QStringLiteral("5"));
    QVERIFY2(elapsed < 30000, qPrintable(QString::number(elapsed)));
}

QTEST_GUILESS_MAIN(tst_LockWait)
#include "tst_lockwait.moc"
