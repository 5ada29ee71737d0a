#include "common/logcapture.h"

#include "zv_util/log.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QVector>

namespace {

// "(hh:mm:ss:mmm) " + thread column (7) + label (5) + "| "
const QRegularExpression& entryHead()
{
    static const QRegularExpression re(
        QStringLiteral(R"(\(\d\d:\d\d:\d\d:\d\d\d\) [ ~0-9]{6}\|([ A-Z]{5})\| )"));
    return re;
}

const QByteArray kCrLf("\r\n");
const QByteArray kSeparator = QByteArray(99, '-') + "\r\n";
const QByteArray kRepeatNote("\r\n... message repeated ");

// The text of one entry: the bytes from behind its head up to whatever the log wrote
// after it (the next entry's line feed, a repeat note, a date or opening block, or the line
// feed that closing the file writes).
QByteArray entryText(const QByteArray& tail)
{
    QByteArray text = tail;
    const int note = text.indexOf(kRepeatNote);
    if (note >= 0)
        text.truncate(note);
    const int block = text.indexOf(kSeparator);
    if (block >= 0)
        text.truncate(block);
    if (note < 0 && text.endsWith(kCrLf))
        text.chop(2);
    return text.replace(kCrLf, "\n");
}

// The count of the repeat note written after an entry (a date block may stand between them),
// 0 when there is none.
int repeatCount(const QByteArray& tail)
{
    const int note = tail.indexOf(kRepeatNote);
    if (note < 0)
        return 0;
    const int from = note + kRepeatNote.size();
    const int space = tail.indexOf(' ', from);
    return space < 0 ? 0 : tail.mid(from, space - from).toInt();
}

}  // namespace

QStringList parseLogEntries(const QByteArray& data, LogRepeats repeats)
{
    // Latin-1 maps each byte to one character, so match positions are byte offsets.
    const QString scan = QString::fromLatin1(data);
    struct Head
    {
        int start;
        int end;
        QString label;
    };
    QVector<Head> heads;
    QRegularExpressionMatchIterator it = entryHead().globalMatch(scan);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        heads.append({m.capturedStart(), m.capturedEnd(), m.captured(1).trimmed()});
    }
    QStringList result;
    for (int i = 0; i < heads.size(); ++i) {
        const int end = i + 1 == heads.size() ? data.size() : heads[i + 1].start;
        const QByteArray tail = data.mid(heads[i].end, end - heads[i].end);
        const QString entry =
            heads[i].label + QLatin1Char('|') + QString::fromLocal8Bit(entryText(tail));
        result.append(entry);
        if (repeats == LogRepeats::Expanded) {
            for (int n = repeatCount(tail); n > 0; --n)
                result.append(entry);
        }
    }
    return result;
}

LogCapture::LogCapture(int level) : m_dir(new QTemporaryDir)
{
    if (!m_dir->isValid())
        qFatal("LogCapture: no temporary folder: %s", qPrintable(m_dir->errorString()));
    m_path = QDir(m_dir->path()).filePath(QStringLiteral("capture.log"));
    auto log = std::make_unique<zv_util::Log>(level);
    if (!log->open(m_path.toStdWString()))
        qFatal("LogCapture: cannot open %s", qPrintable(m_path));
    m_log = log.get();
    m_previous = std::move(zv_util::globalLog);
    zv_util::globalLog = std::move(log);
}

LogCapture::~LogCapture()
{
    if (zv_util::globalLog.get() == m_log) {
        zv_util::globalLog = std::move(m_previous);
    }
    m_previous.reset();
}

QByteArray LogCapture::raw() const
{
    if (zv_util::globalLog.get() == m_log)
        m_log->flush();
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

QStringList LogCapture::entries() const
{
    QStringList result;
    for (const QString& entry : parseLogEntries(raw().mid(m_offset))) {
        const QString text = entry.mid(entry.indexOf(QLatin1Char('|')) + 1);
        if (!text.startsWith(QLatin1String("Open log file: ")) &&
            !text.startsWith(QLatin1String("Using log level: ")))
            result.append(entry);
    }
    return result;
}

QStringList LogCapture::messages() const
{
    QStringList result;
    for (const QString& entry : entries())
        result.append(entry.mid(entry.indexOf(QLatin1Char('|')) + 1));
    return result;
}

void LogCapture::clear()
{
    m_offset = raw().size();
}

QString LogCapture::filePath() const
{
    return m_path;
}
