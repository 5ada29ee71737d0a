// `tidewellctl status`: per camera and per drive, what the archive holds against its limits,
// what the service is doing and did last, and every problem that stops a camera or a drive
// from being cleaned as configured. Reads only. Main thread only.
#pragma once

#include <QJsonObject>

class Installation;

// The report as JSON (the text form is made from it). Adds "problems": a problem found makes the
// exit code 1.
QJsonObject statusReport(Installation& installation);

// The report for people.
QString statusText(const QJsonObject& report);
