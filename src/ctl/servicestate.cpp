/*
 * Turns the service's state file into the "service" part of the status report, and that part into
 * text lines. readServiceState starts with every field null. It then either returns early with the
 * state "no_state_file" or "unreadable" and a reason, or fills the fields from the file, copying
 * only values of the expected JSON type. serviceStateText reads only the object that
 * readServiceState builds; for the two early states it prints just the reason.
 */
#include "ctl/servicestate.h"

#include "ctl/report.h"

#include <QFile>
#include <QJsonDocument>

namespace {

// A cleaning cycle renews the file at least every second; this long without a renewal, the
// service may have ended during the cycle.
constexpr qint64 kStaleSeconds = 10;

// Any value that is not a string becomes null, so a field of the wrong type shows as absent, not
// as the text of a number.
QJsonValue text(const QJsonObject& object, const char* key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value : QJsonValue();
}

// Numbers are rounded to whole integers through wholeBytes; any value that is not a number becomes
// null.
QJsonValue whole(const QJsonObject& object, const char* key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isDouble() ? QJsonValue(wholeBytes(value.toDouble())) : QJsonValue();
}

QJsonObject runningCycle(const QJsonObject& cycle)
{
    return QJsonObject{{QStringLiteral("start"), text(cycle, "start")},
                       {QStringLiteral("trigger"), text(cycle, "trigger")},
                       {QStringLiteral("policy"), text(cycle, "policy")},
                       {QStringLiteral("target"), text(cycle, "target")},
                       {QStringLiteral("selected"), whole(cycle, "selected")},
                       {QStringLiteral("deleted"), whole(cycle, "deleted")},
                       {QStringLiteral("bytes_freed"), whole(cycle, "bytes_freed")}};
}

// duration_seconds is kept as the number it is, unrounded, and "succeeded" is kept only when it is
// a boolean.
QJsonObject lastCycle(const QJsonObject& cycle)
{
    const QJsonValue duration = cycle.value(QStringLiteral("duration_seconds"));
    const QJsonValue succeeded = cycle.value(QStringLiteral("succeeded"));
    return QJsonObject{
        {QStringLiteral("start"), text(cycle, "start")},
        {QStringLiteral("trigger"), text(cycle, "trigger")},
        {QStringLiteral("end"), text(cycle, "end")},
        {QStringLiteral("duration_seconds"), duration.isDouble() ? duration : QJsonValue()},
        {QStringLiteral("deleted"), whole(cycle, "deleted")},
        {QStringLiteral("bytes_freed"), whole(cycle, "bytes_freed")},
        {QStringLiteral("refused"), whole(cycle, "refused")},
        {QStringLiteral("failed"), whole(cycle, "failed")},
        {QStringLiteral("errors"), whole(cycle, "errors")},
        {QStringLiteral("succeeded"), succeeded.isBool() ? succeeded : QJsonValue()},
        {QStringLiteral("summary"), text(cycle, "summary")}};
}

}  // namespace

QJsonObject readServiceState(const QString& statePath, const QDateTime& now)
{
    // Every key is present from the start, so the early returns give the same set of keys as a
    // fully read file.
    QJsonObject service{{QStringLiteral("state_file"), statePath},
                        {QStringLiteral("pid"), QJsonValue()},
                        {QStringLiteral("updated"), QJsonValue()},
                        {QStringLiteral("seconds_since_update"), QJsonValue()},
                        {QStringLiteral("next_cycle"), QJsonValue()},
                        {QStringLiteral("cycle"), QJsonValue()},
                        {QStringLiteral("last_cycle"), QJsonValue()}};
    // Sets the state code and reason on the captured object and returns a copy of it; every other
    // field stays null.
    auto unread = [&service](const QString& code, const QString& why) {
        service[QStringLiteral("state")] = code;
        service[QStringLiteral("state_text")] = why;
        return service;
    };
    QFile file(statePath);
    // A missing file gets its own code, apart from a file that exists but cannot be read or
    // parsed.
    if (!file.exists()) {
        return unread(QStringLiteral("no_state_file"),
                      QStringLiteral("no state file yet (%1): the service has not finished or "
                                     "begun a cycle since it was installed")
                          .arg(statePath));
    }
    if (!file.open(QIODevice::ReadOnly)) {
        return unread(QStringLiteral("unreadable"),
                      QStringLiteral("the state file %1 cannot be read: %2")
                          .arg(statePath, file.errorString()));
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    const QString phase = document.object().value(QStringLiteral("phase")).toString();
    // Valid JSON whose top level is not an object is also rejected here.
    if (!document.isObject()) {
        return unread(QStringLiteral("unreadable"),
                      QStringLiteral("the state file %1 is not valid JSON: %2")
                          .arg(statePath, error.errorString()));
    }
    // Only these three phases are accepted; an empty or unknown phase makes the file "unreadable",
    // and an empty one is named "none" in the reason.
    if (phase != QLatin1String("waiting") && phase != QLatin1String("cleaning") &&
        phase != QLatin1String("stopped")) {
        return unread(QStringLiteral("unreadable"),
                      QStringLiteral("the state file %1 names no phase this tidewellctl knows (%2)")
                          .arg(statePath, phase.isEmpty() ? QStringLiteral("none") : phase));
    }
    const QJsonObject state = document.object();
    service[QStringLiteral("state")] = phase;
    service[QStringLiteral("pid")] = whole(state, "pid");
    service[QStringLiteral("updated")] = text(state, "updated");
    const QDateTime updated =
        QDateTime::fromString(state.value(QStringLiteral("updated")).toString(), Qt::ISODateWithMs);
    // An unparsable timestamp gives -1. A timestamp later than `now` gives a negative age too, so
    // seconds_since_update stays null in both cases; 12:00:00 read at 12:00:15 gives 15.
    const qint64 age = updated.isValid() ? updated.secsTo(now) : -1;
    if (age >= 0) {
        service[QStringLiteral("seconds_since_update")] = age;
    }
    service[QStringLiteral("next_cycle")] = text(state, "next_cycle");
    const QJsonObject cycle = state.value(QStringLiteral("cycle")).toObject();
    // The running cycle is reported only while cleaning; a "cycle" object left in the file in
    // another phase is ignored.
    if (phase == QLatin1String("cleaning")) {
        service[QStringLiteral("cycle")] = runningCycle(cycle);
    }
    const QJsonObject last = state.value(QStringLiteral("last_cycle")).toObject();
    // A missing or empty last_cycle stays null.
    if (!last.isEmpty()) {
        service[QStringLiteral("last_cycle")] = lastCycle(last);
    }

    QString stateText;
    if (phase == QLatin1String("cleaning")) {
        const QString target = cycle.value(QStringLiteral("target")).toString();
        // The first arg call fills %1 to %3 with the three strings, and each later arg fills the
        // lowest placeholder left, so deleted, selected and bytes freed become %4, %5 and %6. An
        // empty target shows as "-".
        stateText =
            QStringLiteral("Cleaning since %1: policy %2, %3, %4 of %5 selected deleted, %6 freed")
                .arg(cycle.value(QStringLiteral("start")).toString(),
                     cycle.value(QStringLiteral("policy")).toString(),
                     target.isEmpty() ? QStringLiteral("-") : target)
                .arg(jsonInt(cycle.value(QStringLiteral("deleted"))))
                .arg(jsonInt(cycle.value(QStringLiteral("selected"))))
                .arg(jsonSizeText(cycle.value(QStringLiteral("bytes_freed"))));
        // The note is added only past 10 seconds, say 25; an unknown age of -1 never adds it.
        if (age > kStaleSeconds) {
            stateText += QStringLiteral(
                             " (no update for %1 s: the service may have stopped "
                             "during the cycle)")
                             .arg(age);
        }
    } else if (phase == QLatin1String("stopped")) {
        stateText =
            QStringLiteral("Stopped at %1").arg(state.value(QStringLiteral("updated")).toString());
    } else {
        stateText =
            QStringLiteral("Waiting; next cycle at %1")
                .arg(state.value(QStringLiteral("next_cycle")).toString(QStringLiteral("-")));
    }
    service[QStringLiteral("state_text")] = stateText;
    return service;
}

QString serviceStateText(const QJsonObject& service)
{
    const QString state = service.value(QStringLiteral("state")).toString();
    // These two states carry no process, timestamps or cycles, so only their reason is printed.
    if (state == QLatin1String("no_state_file") || state == QLatin1String("unreadable")) {
        return QStringLiteral("  ") + service.value(QStringLiteral("state_text")).toString() +
               QLatin1Char('\n');
    }
    // A null pid or seconds_since_update prints as 0 because jsonInt reads null as 0.
    QString lines = QStringLiteral("  State file %1, written by process %2, %3 s ago\n")
                        .arg(service.value(QStringLiteral("state_file")).toString())
                        .arg(jsonInt(service.value(QStringLiteral("pid"))))
                        .arg(jsonInt(service.value(QStringLiteral("seconds_since_update"))));
    lines += QStringLiteral("  ") + service.value(QStringLiteral("state_text")).toString() +
             QLatin1Char('\n');
    const QJsonObject last = service.value(QStringLiteral("last_cycle")).toObject();
    if (!last.isEmpty()) {
        // %3 is the free-space-watch note when that trigger started the cycle, otherwise empty.
        lines += QStringLiteral("  Last cycle %1 .. %2%3: %4\n")
                     .arg(last.value(QStringLiteral("start")).toString(),
                          last.value(QStringLiteral("end")).toString(),
                          last.value(QStringLiteral("trigger")).toString() ==
                                  QLatin1String("free_space_watch")
                              ? QStringLiteral(" (started by the free-space watch)")
                              : QString(),
                          last.value(QStringLiteral("summary")).toString());
    }
    return lines;
}
