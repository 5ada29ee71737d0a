// Helpers shared by the logging tests: a clock the test sets by hand, and builders of the
// bytes a log file is expected to hold (Windows-1251 headers, CR LF line ends).
#pragma once

#include "platform/systime.h"

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QMutex>
#include <QString>
#include <QTextCodec>

// Replaces the platform clock for its lifetime. Safe to read from any thread.
class TestClock
{
public:
    explicit TestClock(const QDateTime& start) : m_now(start)
    {
        platform::setClockForTesting([this] { return now(); });
    }
    ~TestClock() { platform::setClockForTesting({}); }

    TestClock(const TestClock&) = delete;
    TestClock& operator=(const TestClock&) = delete;

    void set(const QDateTime& time)
    {
        QMutexLocker locker(&m_mutex);
        m_now = time;
    }
    QDateTime current() const
    {
        QMutexLocker locker(&m_mutex);
        return m_now;
    }
    platform::SystemTime now() const
    {
        const QDateTime t = current();
        platform::SystemTime s;
        s.year = static_cast<quint16>(t.date().year());
        s.month = static_cast<quint16>(t.date().month());
        s.dayOfWeek = static_cast<quint16>(t.date().dayOfWeek() % 7);
        s.day = static_cast<quint16>(t.date().day());
        s.hour = static_cast<quint16>(t.time().hour());
        s.minute = static_cast<quint16>(t.time().minute());
        s.second = static_cast<quint16>(t.time().second());
        s.milliseconds = static_cast<quint16>(t.time().msec());
        return s;
    }

private:
    mutable QMutex m_mutex;
    QDateTime m_now;
};

// A wall-clock time without time-zone effects: the log sees only the fields.
inline QDateTime at(int y, int mo, int d, int h, int mi, int s, int ms = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::UTC);
}

namespace expect {

inline QByteArray cp1251(const QString& text)
{
    return QTextCodec::codecForName("Windows-1251")->fromUnicode(text);
}

inline QByteArray separator()
{
    return QByteArray(99, '-') + "\r\n";
}

inline QByteArray weekday(const QDate& date)
{
    static const char* const names[] = {"Воскресенье", "Понедельник", "Вторник", "Среда",
                                        "Четверг",     "Пятница",     "Суббота"};
    return cp1251(QString::fromUtf8(names[date.dayOfWeek() % 7]));
}

inline QByteArray column(quint32 threadId)
{
    return QByteArray::number(threadId).rightJustified(6, ' ') + '|';
}

inline const QByteArray sameThread = "      |";

// "(hh:mm:ss:mmm) " + thread column + label as printed (five characters) + "| "
inline QByteArray head(const QDateTime& t, const QByteArray& threadColumn,
                       const QByteArray& label = "     ")
{
    return t.toString(QStringLiteral("(HH:mm:ss:zzz) ")).toLatin1() + threadColumn + label + "| ";
}

inline QByteArray openingBlock(const QDateTime& t)
{
    const QString line = QStringLiteral(" %1.%2.%3 %4 (")
                             .arg(t.date().day())
                             .arg(t.date().month(), 2, 10, QLatin1Char('0'))
                             .arg(t.date().year())
                             .arg(t.time().toString(QStringLiteral("HH:mm:ss")));
    return separator() + cp1251(QStringLiteral("Начало сессии в")) + line.toLatin1() +
           weekday(t.date()) + ")\r\n" + separator();
}

inline QByteArray dateBlock(const QDate& d)
{
    return separator() + d.toString(QStringLiteral("dd.MM.yyyy ")).toLatin1() +
           cp1251(QStringLiteral("г.")) + " (" + weekday(d) + ")\r\n" + separator();
}

// A fresh file after open(): the opening block and the two opening entries, all at `t`.
inline QByteArray opened(const QString& path, const QDateTime& t, quint32 thread, int level = 3)
{
    return openingBlock(t) + head(t, column(thread)) + "Open log file: " + path.toLocal8Bit() +
           "\r\n" + head(t, sameThread) + "Using log level: " + QByteArray::number(level);
}

// The closing entry at `t` by the thread of the previous entry, and its line end.
inline QByteArray closed(const QString& path, const QDateTime& t)
{
    return "\r\n" + head(t, sameThread) + "Close log file: " + path.toLocal8Bit() + "\r\n";
}

}  // namespace expect

inline QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Bytes as C-style escapes, for failure messages.
inline QString escaped(const QByteArray& bytes)
{
    QString out;
    for (char c : bytes) {
        if (c == '\r')
            out += QLatin1String("\\r");
        else if (c == '\n')
            out += QLatin1String("\\n");
        else if (c >= 0x20 && c < 0x7f)
            out += QLatin1Char(c);
        else
            out += QStringLiteral("\\x%1").arg(static_cast<uchar>(c), 2, 16, QLatin1Char('0'));
    }
    return out;
}

// Where two byte strings part, with a little context, for failure messages.
inline QString firstDifference(const QByteArray& actual, const QByteArray& expected)
{
    int i = 0;
    while (i < actual.size() && i < expected.size() && actual[i] == expected[i])
        ++i;
    const int from = qMax(0, i - 60);
    return QStringLiteral("differ at byte ") + QString::number(i) + QStringLiteral(" (sizes ") +
           QString::number(actual.size()) + QLatin1Char('/') + QString::number(expected.size()) +
           QStringLiteral(")\n  actual:   ") + escaped(actual.mid(from, 140)) +
           QStringLiteral("\n  expected: ") + escaped(expected.mid(from, 140));
}

#define COMPARE_BYTES(actual, expected)                          \
    do {                                                         \
        const QByteArray a_ = (actual);                          \
        const QByteArray e_ = (expected);                        \
        QVERIFY2(a_ == e_, qPrintable(firstDifference(a_, e_))); \
    } while (false)
