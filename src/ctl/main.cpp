// tidewellctl: the operator's view of a Tidewell installation. `status` shows the archive per
// camera and drive against its limits and what the service is doing; `plan` lists what the next
// cycle would delete, from the cycle's own selection code; `audit` finds files no row names and
// rows whose file is missing. It finds the installation exactly as the service does and reads
// the recorder's database read-only; only `audit --remove-orphans` changes anything.
// Exit codes: 0 fine, 1 a problem found, 2 a usage or configuration error.

#include "ctl/auditcommand.h"
#include "ctl/installation.h"
#include "ctl/plancommand.h"
#include "ctl/statuscommand.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>
#include <QTextStream>

#include <cstdio>

namespace {

constexpr int kExitFine = 0;
constexpr int kExitProblem = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "Usage: tidewellctl [--json] COMMAND [OPTIONS]\n"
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
    "  --json   print JSON instead of tables\n"
    "  --help   print the help of the command\n"
    "\n"
    "Exit codes: 0 fine; 1 a problem found (an unreachable target, a skipped camera, orphans,\n"
    "dangling rows, a part of the database that could not be read); 2 a usage or configuration\n"
    "error (the message names the file or key).\n";

const char kStatusHelp[] =
    "Usage: tidewellctl status [--json]\n"
    "\n"
    "Per camera: GIndex, retention (or why it is skipped), recordings, protected, size, oldest\n"
    "and newest, how many are past retention now, and whether its archive folder matches a\n"
    "VideoArchive row exactly and exists on disk. Per drive: total, free, archive size (measured\n"
    "as the cycle measures it), allowed share, free-space floor, what the disk-share policy would\n"
    "free, a bar, and whether the limit can be reached at all, or why the drive looks absent\n"
    "(the cycle's drive checks). The clock, and whether the age policy is held for it. Then\n"
    "the service's state file (running cycle, last cycle) and the deletion journal. Exit code 1\n"
    "when a problem is listed.\n";

const char kPlanHelp[] =
    "Usage: tidewellctl plan [--json]\n"
    "\n"
    "The recordings the next cycle would delete, from the cycle's own selection code: first\n"
    "the age policy per camera, then the disk-share policy per drive, each in order (ID,\n"
    "camera, start, path, size, why), with totals per camera and drive. A drive that looks\n"
    "absent and an age policy held for the clock list nothing, saying why (exit code 1).\n"
    "Run between cycles: a cycle that runs meanwhile changes what the next one finds.\n";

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
    "                     an archive folder\n"
    "  --force            remove even then\n"
    "\n"
    "Exit code 1 when orphans (not removed) or dangling rows are found.\n";

void print(FILE* stream, const QString& text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

int usageError(const QString& message)
{
    print(stderr, QStringLiteral("tidewellctl: %1\nTry 'tidewellctl --help'.\n").arg(message));
    return kExitUsage;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);

    bool json = false;
    bool help = false;
    QString command;
    QStringList rest;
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
    if (command.isEmpty()) {
        if (help) {
            print(stdout, QLatin1String(kUsage));
            return kExitFine;
        }
        return rest.isEmpty() ? usageError(QStringLiteral("no command given"))
                              : usageError(QStringLiteral("unknown option %1").arg(rest.first()));
    }
    if (command != QLatin1String("status") && command != QLatin1String("plan") &&
        command != QLatin1String("audit")) {
        return usageError(QStringLiteral("unknown command %1").arg(command));
    }
    if (help) {
        print(stdout, QLatin1String(command == QLatin1String("status") ? kStatusHelp
                                    : command == QLatin1String("plan") ? kPlanHelp
                                                                       : kAuditHelp));
        return kExitFine;
    }

    AuditOptions audit;
    for (int i = 0; i < rest.size(); ++i) {
        const QString& arg = rest.at(i);
        if (command == QLatin1String("audit") && arg == QLatin1String("--older-than")) {
            if (i + 1 >= rest.size()) {
                return usageError(QStringLiteral("--older-than needs a number of days"));
            }
            bool ok = false;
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
    if (audit.force && !audit.removeOrphans) {
        return usageError(QStringLiteral("--force goes with --remove-orphans"));
    }

    Installation installation;
    if (!installation.load()) {
        print(stderr, QStringLiteral("tidewellctl: %1\n").arg(installation.error()));
        return kExitUsage;
    }

    QJsonObject report;
    QString text;
    int exitCode = kExitFine;
    if (command == QLatin1String("status")) {
        report = statusReport(installation);
        text = statusText(report);
        exitCode = report.value(QStringLiteral("problems")).toArray().isEmpty() ? kExitFine
                                                                                : kExitProblem;
    } else if (command == QLatin1String("plan")) {
        report = planReport(installation, &exitCode);
        text = planText(report);
    } else {
        report = auditReport(installation, audit, &exitCode);
        text = auditText(report);
    }
    print(stdout, json ? QString::fromUtf8(QJsonDocument(report).toJson(QJsonDocument::Indented))
                       : text);
    return exitCode;
}
