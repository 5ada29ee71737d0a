// `tidewellctl plan`: the recordings the next cycle would delete, per policy and in order, with
// totals per camera and drive, from the cycle's own selection code; the cameras the cycle skips,
// with the reason. Reads only. Main thread only.
#pragma once

#include <QJsonObject>
#include <QString>

class Installation;

// The plan as JSON, format "tidewellctl-plan/1"; its "problems" (a skipped camera, a drive
// whose target cannot be reached or that cannot be measured, a part of the database that could
// not be read) make the exit code 1.
QJsonObject planReport(Installation& installation);

QString planText(const QJsonObject& report);
