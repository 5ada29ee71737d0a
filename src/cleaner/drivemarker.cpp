/*
 * Reads and writes a drive's marker file and its record file, both JSON objects tagged with the
 * same format value. The constructor only builds the two paths, leaving either empty when its
 * folder is empty; state and write then go to the disk on every call, each through readObject.
 * state reads the record first, then the marker, and compares their id values. write creates the
 * marker unless one is already there, then stores the marker's object in the record with the
 * marker's path added.
 */
#include "cleaner/drivemarker.h"

#include "cleaner/statefolder.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

namespace {

// Value of the "format" key that tells these files from any other JSON file; readObject turns down
// anything else.
const char kFormat[] = "tidewell-drive-marker/1";

// The object a marker or record file holds; false with `error` when it cannot be read or is
// not one of ours.
bool readObject(const QString& file, QJsonObject* object, QString* error, bool* missing)
{
    *missing = false;
    // missing is set only when open fails and the file does not exist. A file that exists but will
    // not open or parse leaves it false, so callers take it as unreadable, not absent.
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly)) {
        *missing = !in.exists();
        *error = in.errorString();
        return false;
    }
    QJsonParseError parse;
    const QJsonDocument document = QJsonDocument::fromJson(in.readAll(), &parse);
    // A parse error gives a document that is not an object, so it fails this same check.
    if (!document.isObject() ||
        document.object().value(QStringLiteral("format")).toString() != QLatin1String(kFormat)) {
        *error = QStringLiteral("not a drive marker of Tidewell");
        return false;
    }
    *object = document.object();
    return true;
}

}  // namespace

DriveMarker::DriveMarker(QChar letter, const QString& driveFolder, const QString& stateFolder)
    : m_letter(letter.toUpper())
{
    if (!driveFolder.isEmpty()) {
        // The letter is already upper-cased, so 'd' and 'D' name the same marker and record files.
        m_marker = QDir::cleanPath(driveFolder + QStringLiteral("/.tidewell-drive-") + m_letter);
    }
    if (!stateFolder.isEmpty()) {
        m_record = stateFolder + QStringLiteral("/drive-") + m_letter + QStringLiteral(".json");
    }
}

DriveMarker::State DriveMarker::state(QString* detail) const
{
    QString ignored;
    QString& text = detail != nullptr ? *detail : ignored;
    // Without either path, or without a record file, nothing was recorded, so the drive is not
    // judged by its marker.
    if (m_record.isEmpty() || m_marker.isEmpty() || !QFile::exists(m_record)) {
        return State::NotRecorded;
    }
    QJsonObject record;
    bool missing = false;
    if (!readObject(m_record, &record, &text, &missing)) {
        text = QStringLiteral("its record %1 cannot be read: %2").arg(m_record, text);
        // The record vanished between the exists check and the open: still taken as not recorded.
        return missing ? State::NotRecorded : State::Unreadable;
    }
    QJsonObject marker;
    QString error;
    if (!readObject(m_marker, &marker, &error, &missing)) {
        // A missing marker hands back the record's written time, which markerProblem puts in its
        // reason.
        text = missing ? record.value(QStringLiteral("written")).toString()
                       : QStringLiteral("its marker %1 cannot be read: %2").arg(m_marker, error);
        return missing ? State::Missing : State::Unreadable;
    }
    text = record.value(QStringLiteral("written")).toString();
    return marker.value(QStringLiteral("id")).toString() ==
                   record.value(QStringLiteral("id")).toString()
               ? State::Matches
               : State::Different;
}

bool DriveMarker::write(QString* error)
{
    if (m_record.isEmpty() || m_marker.isEmpty()) {
        *error = QStringLiteral("there is no state folder to record it in");
        return false;
    }
    // An existing record is left as it is, even when its marker is gone or different; only
    // removing the record lets write take the current disk.
    if (QFile::exists(m_record)) {
        return true;
    }
    // A marker already there (its record lost with the state folder) is the disk's identity.
    QJsonObject marker;
    QString problem;
    bool missing = false;
    // A marker that exists but cannot be read is never overwritten: write fails instead.
    if (!readObject(m_marker, &marker, &problem, &missing)) {
        if (!missing) {
            *error = QStringLiteral("the file %1 is there and cannot be read: %2")
                         .arg(m_marker, problem);
            return false;
        }
        // A new identity: a random UUID without braces, and the local time of writing.
        marker = QJsonObject{
            {QStringLiteral("format"), QLatin1String(kFormat)},
            {QStringLiteral("drive"), QString(m_letter) + QLatin1Char(':')},
            {QStringLiteral("id"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
            {QStringLiteral("written"), QDateTime::currentDateTime().toString(Qt::ISODate)},
        };
        problem =
            writeFileAtomically(m_marker, QJsonDocument(marker).toJson(QJsonDocument::Indented));
        if (!problem.isEmpty()) {
            *error = QStringLiteral("%1: %2").arg(m_marker, problem);
            return false;
        }
    }
    // The record is the marker's object plus the marker's path, so the two id values match from
    // the start.
    QJsonObject record = marker;
    record[QStringLiteral("marker")] = m_marker;
    // The state folder may not exist yet; a failure to create it shows only through the write
    // below.
    QDir().mkpath(QFileInfo(m_record).path());
    problem = writeFileAtomically(m_record, QJsonDocument(record).toJson(QJsonDocument::Indented));
    if (!problem.isEmpty()) {
        *error = QStringLiteral("%1: %2").arg(m_record, problem);
        return false;
    }
    return true;
}
