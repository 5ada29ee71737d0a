// The service's reading of its ini file's values: the text as written and strictly read numbers.
// Pure functions over a QSettings the caller owns; the caller's thread.
#pragma once

#include <QString>

class QSettings;

// An ini value as the text that was written. QSettings hands back a list for text that holds
// an unquoted comma ("0,5" reads as "0" and "5"); joining restores it for the callers, which
// either need the whole text or reject a comma anyway.
QString iniText(const QSettings& settings, const QString& key);

// Numbers are read strictly, in the C locale: a missing key, a word, a decimal comma or
// trailing text all read as 0, which the callers reject.
double iniDouble(const QSettings& settings, const QString& key);
int iniInt(const QSettings& settings, const QString& key);
