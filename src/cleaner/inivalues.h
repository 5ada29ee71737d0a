// How the service reads the values of its ini file (group "Tidewell"), shared by the service
// and tidewellctl so that both read the same numbers and paths from the same text. Thread-safe.
#pragma once

#include <QSettings>
#include <QString>

// An ini value as the text that was written. QSettings hands back a list for text that holds
// an unquoted comma ("0,5" reads as "0" and "5"); joining restores it for the callers, which
// either need the whole text or reject a comma anyway.
QString iniText(const QSettings& settings, const QString& key);

// Numbers are read strictly, in the C locale: a missing key, a word, a decimal comma or
// trailing text all read as 0, which the callers reject.
double iniDouble(const QSettings& settings, const QString& key);
int iniInt(const QSettings& settings, const QString& key);

// The free-space watch's period in seconds, "FreeSpaceWatchSeconds" of `settings` (opened on
// the group "Tidewell"): kDefaultWatchSeconds when the key is missing or empty, 0 (the watch is
// off) or a whole number up to kMaxWatchSeconds as written; any other text gives the default,
// and `problem` says why.
constexpr int kDefaultWatchSeconds = 5;
constexpr int kMaxWatchSeconds = 86400;
int freeSpaceWatchSeconds(const QSettings& settings, QString* problem);

// The local path the ini file of `installFolder` names under "MetricsFile" in group "Tidewell"
// (a Windows text through the drive map, or a local absolute path); a null QString when the
// file or the key is missing or the value empty. `problem` receives why a value named is
// unusable.
QString metricsFileFromIni(const QString& installFolder, QString* problem);
