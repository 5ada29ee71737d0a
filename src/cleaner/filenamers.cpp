#include "cleaner/filenamers.h"

#include "archive_db/oledate.h"
#include "cleaner/nameindex.h"
#include "cleaner/recordingchecks.h"

#include <QDateTime>
#include <QVariant>

FileNamers::FileNamers(QStringList names) : m_names(std::move(names)) {}

bool FileNamers::lookUp(QSqlDatabase& db, NameIndex& index)
{
    if (m_names.isEmpty()) {
        return true;
    }
    m_known = index.lookUp(db, m_names, m_read, &m_seenUpTo);
    return m_known;
}

bool FileNamers::lookUpNewer(QSqlDatabase& db)
{
    if (!m_known || m_names.isEmpty()) {
        return m_known;
    }
    m_known = NameIndex::lookUpNewer(db, m_names, m_seenUpTo, m_read);
    return m_known;
}

void FileNamers::resolve(RecordingChecks& checks)
{
    for (const DataRow& row : m_read) {
        add(checks, row);
    }
    m_read.clear();
}

void FileNamers::add(RecordingChecks& checks, const DataRow& row)
{
    const QVariant idValue = row.value(QStringLiteral("ID"));
    const QVariant startValue = row.value(QStringLiteral("StartTime"));
    const QVariant pathValue = row.value(QStringLiteral("Path"));
    const QString fileName = row.value(QStringLiteral("FileName")).toString();
    bool ok = false;
    const QDateTime start =
        startValue.isNull() ? QDateTime() : fromOleDate(startValue.toDouble(&ok));
    if (!ok || !start.isValid() || pathValue.isNull() || fileName.isEmpty()) {
        return;  // no place on disk can be worked out: it names no existing file
    }
    const QString realDay = checks.realDayFolder(pathValue.toString() + dayFolderName(start));
    if (realDay.isNull()) {
        return;
    }

    // A deletion binds the ID as an integer and deletes only when no other row matches it,
    // so a row whose ID is not stored as such an integer outlives every deletion of the batch.
    const int type = idValue.isNull() ? QMetaType::UnknownType : idValue.userType();
    const bool integer = type == QMetaType::LongLong || type == QMetaType::ULongLong ||
                         type == QMetaType::Int || type == QMetaType::UInt;
    const qint64 id =
        integer && idValue.toLongLong() >= 1 ? idValue.toLongLong() : m_nextUndeletable--;
    const QString file = childOf(realDay, fileName);
    if (m_rows[file].contains(id) && id > 0) {
        return;
    }
    m_rows[file].insert(id);
    m_files[id].append(file);
}

void FileNamers::forget(qint64 id)
{
    const QStringList files = m_files.take(id);
    for (const QString& file : files) {
        m_rows[file].remove(id);
    }
}
