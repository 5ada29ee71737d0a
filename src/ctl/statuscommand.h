// `tidewellctl status`: per camera and per drive, what the archive holds against its limits,
// what the service is doing and did last, and every problem that stops a camera or a drive
// from being cleaned as configured. Reads only. Main thread only.
//
// The report is made in parts: the cameras' assessment (ctl/cameraassessment.h), one pass over
// VideoEvents for their figures (ctl/archivefigures.h), the drives measured as the cycle
// measures them, and the service's state file and journal (ctl/servicestate.h,
// ctl/journalreader.h). The text form (statustext.cpp) is made from the JSON alone.
#pragma once

#include <QJsonObject>
#include <QString>

class Installation;

// The report as JSON, format "tidewellctl-status/1"; its "problems" make the exit code 1.
QJsonObject statusReport(Installation& installation);

// The report for people.
QString statusText(const QJsonObject& report);
