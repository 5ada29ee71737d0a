// What every tidewellctl report shares: its format key ("tidewellctl-<command>/1"), the
// program's version, the problems found (each a stable code, a text for people and what it
// concerns), and the exit code the report makes. The fields and codes are documented in
// packaging/tidewellctl.schema.json; within format version 1 fields and codes are only added.
// Thread-safe (no state beyond the objects the caller owns).
#pragma once

#include "cleaner/clockcheck.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

// tidewellctl's exit codes.
constexpr int kExitFine = 0;     // nothing wrong found
constexpr int kExitProblem = 1;  // a problem found: the report's "problems" are not empty
constexpr int kExitUsage = 2;    // a usage or configuration error (standard error says which)
constexpr int kExitRefused = 3;  // a removal was refused by its guard: nothing was removed

// {"format": "tidewellctl-<command>/1", "version": "<program version>"}.
QJsonObject newReport(const QString& command);

// The program's version, as `tidewellctl --version` prints it.
QString programVersion();

// The problems a command finds, in the order found.
class Problems
{
public:
    // `code` is one of the codes the schema lists; `about` adds what the problem concerns
    // ("camera": GIndex, "drive": root, ...).
    void add(const QString& code, const QString& text, const QJsonObject& about = {});
    bool isEmpty() const { return m_list.isEmpty(); }
    QJsonArray toJson() const { return m_list; }

private:
    QJsonArray m_list;
};

// kExitRefused when the report says a removal was refused, else kExitProblem when it lists a
// problem, else kExitFine.
int exitCodeOf(const QJsonObject& report);

// "Problems: none", or "Problems: 2" and one line per problem, for the text forms.
QString problemsText(const QJsonObject& report);

// "1 recording", "2 recordings": `count` and the word that goes with it.
QString countText(qint64 count, const QString& one, const QString& many);

// A JSON integer from a byte count or a figure in bytes (rounded to the nearest byte).
qint64 wholeBytes(double bytes);
// A JSON number read back as an integer (0 when it is none).
qint64 jsonInt(const QJsonValue& value);
// byteSizeText (cleaner/cyclereport.h) of a JSON number of bytes.
QString jsonSizeText(const QJsonValue& bytes);

// The clock as the cycle's check finds it at `now` (cleaner/clockcheck.h): a state code
// ("trusted", "released", "held", "not_checked") and its text, the references, and the ERROR
// line a held cycle writes. A held age policy is added to `problems` ("age_policy_held").
QJsonObject clockReport(const ClockCheck::Verdict& verdict, const QDateTime& now,
                        Problems* problems);
