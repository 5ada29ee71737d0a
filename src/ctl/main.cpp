// tidewellctl: the operator's view of a Tidewell installation. `status` shows the archive per
// camera and drive against its limits and what the service is doing; `plan` lists what the next
// cycle would delete, from the cycle's own selection code; `audit` finds files no row names and
// rows whose file is missing. It finds the installation exactly as the service does and reads
// the recorder's database read-only; only `audit --remove-orphans` changes anything.
// Exit codes (ctl/report.h): 0 nothing wrong, 1 a problem found, 2 a usage or configuration
// error, 3 a removal refused by its guard.

#include "ctl/auditcommand.h"
#include "ctl/installation.h"
#include "ctl/plancommand.h"
#include "ctl/report.h"
#include "ctl/statuscommand.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QStringList>

#include <cstdio>

namespace {

// Appended to the general help and to each command's help, so every help screen ends with the exit
// codes main can return.
const char kExitCodes[] =
    "Exit codes:\n"
    "  0  nothing wrong found\n"
    "  1  a problem found (listed under Problems, and in \"problems\" with --json): a camera\n"
    "     the cycle skips or never cleans by age, recordings the cycle will refuse, a drive\n"
    "     whose limit cannot be reached, that cannot be measured or that looks absent, an age\n"
    "     policy held for the clock, a part of the database that could not be read, orphans,\n"
    "     dangling rows, folders or rows not audited\n"
    "  2  a usage or configuration error (standard error names the option, file or key)\n"
    "  3  audit --remove-orphans refused by its guard: nothing was removed (standard error\n"
    "     and the daily log say why)\n";

// Printed with the exit codes when --help or -h is given with no command.
const char kUsage[] =
    "Usage: tidewellctl [--json] COMMAND [OPTIONS]\n"
    "       tidewellctl --version\n"
    "\n"
    "The operator's view of a Tidewell installation, found through the registry stand-in\n"
    "($TIDEWELL_REGISTRY, by default /etc/tidewell/registry.ini) as the service finds it.\n"
    "The recorder's database is opened read-only; nothing is written, except by\n"
    "audit --remove-orphans.\n"
    "\n"
    "Commands:\n"
    "  status   the archive per camera and drive against its limits, the service's last and\n"
    "           running cycle, pending journal entries, and every problem found\n"
    "  plan     exactly the recordings the next cycle would delete, per policy, in order\n"
    "  audit    files in day folders that no row names (orphans) and rows whose file is missing\n"
    "\n"
    "Options for every command:\n"
    "  --json     print JSON instead of tables (format \"tidewellctl-COMMAND/1\"; the fields\n"
    "             are described in /usr/share/tidewell/tidewellctl.schema.json)\n"
    "  --help     print the help of the command\n"
    "  --version  print tidewellctl's version\n"
    "\n";

const char kStatusHelp[] =
    "Usage: tidewellctl status [--json]\n"
    "\n"
    "Per camera: GIndex, retention (and whether it is the default because the settings name\n"
    "none) or why the camera is skipped, recordings, protected, size, oldest and newest, how\n"
    "many are past retention now, and whether its archive folder matches a VideoArchive row\n"
    "exactly and exists on disk. Per drive: total, free, archive size (measured as the cycle\n"
    "measures it), allowed share, free-space floor, what the disk-share policy would free, a\n"
    "bar, and whether the limit can be reached at all, or why the drive looks absent (the\n"
    "cycle's drive checks). The clock, and whether the age policy is held for it. Then the\n"
    "service's state file (running cycle, last cycle) and the deletion journal, and every\n"
    "problem found.\n"
    "\n";

const char kPlanHelp[] =
    "Usage: tidewellctl plan [--json]\n"
    "\n"
    "The recordings the next cycle would delete, from the cycle's own selection code: first\n"
    "the age policy per camera (a camera it skips, with the reason), then the disk-share\n"
    "policy per drive, each in order (ID, camera, start, size, path; a recording the\n"
    "deleter's checks will refuse is marked with the reason), with totals per camera and\n"
    "drive. A drive that looks absent and an age policy held for the clock list nothing,\n"
    "saying why. Run between cycles: a cycle that runs meanwhile changes what the next one\n"
    "finds.\n"
    "\n";

const char kAuditHelp[] =
    "Usage: tidewellctl audit [--json] [--older-than DAYS] [--remove-orphans [--force]]\n"
    "\n"
    "Files inside the archive's day folders that no row of VideoEvents names (orphans) and rows\n"
    "whose file is missing (dangling), per archive folder and drive, with sizes.\n"
    "\n"
    "  --older-than DAYS  judge only files modified at least DAYS days ago (default 2: the\n"
    "                     recorder may not have written the rows of newer files yet)\n"
    "  --remove-orphans   remove the orphans listed: each one again checked to lie in its\n"
    "                     archive folder by real path, with a plain name that no row names;\n"
    "                     links are removed as links; every removal goes to the daily log.\n"
    "                     Refuses, removing nothing, when the orphans exceed 10% of the files of\n"
    "                     an archive folder (exit code 3)\n"
    "  --force            remove even then\n"
    "\n";

// Writes the text in the locale's 8-bit encoding and flushes at once. So a message to stderr
// written after the report appears after it even when both streams go to the same place.
void print(FILE* stream, const QString& text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

// Each usage error ends up here: one line on stderr naming the problem, a pointer to --help, and
// kExitUsage for main to return.
int usageError(const QString& message)
{
    print(stderr, QStringLiteral("tidewellctl: %1\nTry 'tidewellctl --help'.\n").arg(message));
    return kExitUsage;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Drops the program's own name, so only the arguments are left.
    QStringList args = app.arguments().mid(1);

    bool json = false;
    bool help = false;
    QString command;
    QStringList rest;
    // The first pass takes --json and --help or -h from anywhere, and the first argument not
    // starting with '-' as the command. Everything else goes to `rest` in order. For example,
    // "audit --json --older-than 5" gives command "audit" and rest {"--older-than", "5"}. A value
    // placed before the command becomes the command, so "--older-than 5 audit" fails as an unknown
    // command 5.
    for (const QString& arg : qAsConst(args)) {
        if (arg == QLatin1String("--json")) {
            json = true;
        } else if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
            help = true;
        } else if (command.isEmpty() && !arg.startsWith(QLatin1Char('-'))) {
            command = arg;
        } else {
            rest.append(arg);
        }
    }
    // With no command, help wins. --version counts only when it is the one argument left, so
    // "--json --version" prints the version. Anything else fails, naming the first argument left
    // over.
    if (command.isEmpty()) {
        if (help) {
            print(stdout, QLatin1String(kUsage) + QLatin1String(kExitCodes));
            return kExitFine;
        }
        if (rest == QStringList{QStringLiteral("--version")}) {
            print(stdout, QStringLiteral("tidewellctl %1\n").arg(programVersion()));
            return kExitFine;
        }
        return rest.isEmpty() ? usageError(QStringLiteral("no command given"))
                              : usageError(QStringLiteral("unknown option %1").arg(rest.first()));
    }
    // The command's name is checked before help, so "foo --help" is a usage error and not a help
    // screen.
    if (command != QLatin1String("status") && command != QLatin1String("plan") &&
        command != QLatin1String("audit")) {
        return usageError(QStringLiteral("unknown command %1").arg(command));
    }
    if (help) {
        print(stdout, QLatin1String(command == QLatin1String("status") ? kStatusHelp
                                    : command == QLatin1String("plan") ? kPlanHelp
                                                                       : kAuditHelp) +
                          QLatin1String(kExitCodes));
        return kExitFine;
    }

    AuditOptions audit;
    // Only audit takes options of its own. Any other command with anything left in `rest` fails
    // and names it, so "status --force" returns kExitUsage.
    for (int i = 0; i < rest.size(); ++i) {
        const QString& arg = rest.at(i);
        if (command == QLatin1String("audit") && arg == QLatin1String("--older-than")) {
            if (i + 1 >= rest.size()) {
                return usageError(QStringLiteral("--older-than needs a number of days"));
            }
            bool ok = false;
            // The next argument is taken as the value whatever it looks like. So "--older-than
            // --force" and "--older-than 2.5" both fail, as does any negative number.
            audit.olderThanDays = rest.at(++i).toInt(&ok);
            if (!ok || audit.olderThanDays < 0) {
                return usageError(QStringLiteral("--older-than: %1 is not a whole number of days "
                                                 "of 0 or more")
                                      .arg(rest.at(i)));
            }
        } else if (command == QLatin1String("audit") && arg == QLatin1String("--remove-orphans")) {
            audit.removeOrphans = true;
        } else if (command == QLatin1String("audit") && arg == QLatin1String("--force")) {
            audit.force = true;
        } else {
            return usageError(QStringLiteral("unknown option %1 for %2").arg(arg, command));
        }
    }
    // This is checked after every option has been read, so the order of --force and
    // --remove-orphans does not matter.
    if (audit.force && !audit.removeOrphans) {
        return usageError(QStringLiteral("--force goes with --remove-orphans"));
    }

    // The installation is read only after the arguments pass. A usage error never touches it, and
    // a failed load is reported as a configuration error with the loader's message.
    Installation installation;
    if (!installation.load()) {
        print(stderr, QStringLiteral("tidewellctl: %1\n").arg(installation.error()));
        return kExitUsage;
    }

    QJsonObject report;
    QString text;
    // Each command builds its JSON report first and then its text from that report. --json and the
    // tables therefore show the same data, and the exit code is derived from it too.
    if (command == QLatin1String("status")) {
        report = statusReport(installation);
        text = statusText(report);
    } else if (command == QLatin1String("plan")) {
        report = planReport(installation);
        text = planText(report);
    } else {
        report = auditReport(installation, audit);
        text = auditText(report);
    }
    // The JSON is indented and decoded as UTF-8 here, then encoded again by print for the locale.
    print(stdout,
          json ? QString::fromUtf8(QJsonDocument(report).toJson(QJsonDocument::Indented)) : text);
    const int exitCode = exitCodeOf(report);
    // The reason for a refusal also goes to stderr, taken from the report's removal text. It shows
    // even when stdout carries JSON.
    if (exitCode == kExitRefused) {
        print(stderr, QStringLiteral("tidewellctl: audit --remove-orphans refused: %1\n")
                          .arg(report.value(QStringLiteral("removal"))
                                   .toObject()
                                   .value(QStringLiteral("state_text"))
                                   .toString()));
    }
    return exitCode;
}
