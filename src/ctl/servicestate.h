// The service's side of `tidewellctl status`: what the live state file (state.json in the
// state folder) says the service is doing and did last, read without writing anything. Main
// thread only.
#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>

// The "service" part of the status report for the state file at `statePath`:
//   "state_file", "state" (a code: "no_state_file", "unreadable", "waiting", "cleaning",
//   "stopped"), "state_text", "pid", "updated", "seconds_since_update", "next_cycle", "cycle"
//   (the running cycle), "last_cycle"; fields the file does not give are null.
QJsonObject readServiceState(const QString& statePath, const QDateTime& now);

// The lines the text form shows for it.
QString serviceStateText(const QJsonObject& service);
