// `tidewellctl plan`: the recordings the next cycle would delete, per policy and in order, with
// totals per camera and drive, from the cycle's own selection code. Reads only.
// Main thread only.
#pragma once

#include <QJsonObject>
#include <QString>

class Installation;

// The plan as JSON; `exitCode` receives 1 when the plan could not be read whole or a drive's
// target cannot be reached, else 0.
QJsonObject planReport(Installation& installation, int* exitCode);

QString planText(const QJsonObject& report);
