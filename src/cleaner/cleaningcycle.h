// CleaningCycle: the cleaning cycles of one service run, one at a time. A cycle first finishes
// what the deletion journal (journal.db in the state folder) holds from a crash or an earlier
// cycle, then runs the age policy and then the disk-share policy on the installation's archive
// database, counts what each camera keeps (camerakeeping.h: a line for each camera whose
// retention the disk share cut into), and ends with its summary line. The journal stays open
// from one cycle to the next; while it cannot be used it is opened again at each cycle. Before
// anything else a cycle checks that the database and the journal it holds open are still the
// files at their paths (archive_db/openedfile.h), and opens again what was removed or replaced,
// with one line each: a database put back by a restore is cleaned from then on, one that is gone
// makes a cycle that cannot clean, and a journal removed while the service ran is made again,
// its entries carried over. The service's cycle timer runs the scheduled cycles through this;
// tests run single ones.
// Main thread only, like every database client; cycles never overlap.
#pragma once

#include "camera/camerasettings.h"

#include <QString>
#include <QVector>

#include <memory>

class CycleReport;
class DeletionJournal;

class CleaningCycle
{
public:
    CleaningCycle();
    ~CleaningCycle();

    CleaningCycle(const CleaningCycle&) = delete;
    CleaningCycle& operator=(const CleaningCycle&) = delete;

    // One cleaning cycle on installFolder + "\VideoArchive.db" (databasePath). The doubled
    // backslash makes the path text differ from the one used at start, so the first cycle
    // reopens the shared database connection once; later cycles find it open on this text.
    // `report`, when given, is told what the cycle deletes and measures.
    // A stop request ends the cycle between two transactions and skips what is left; none
    // begins after one. A database that stayed locked ends the cycle's deleting after the
    // policy that found it so. A cycle that began ends with its summary line, a halted one too.
    // A database that cannot be opened, or lacks a table or column the queries read, ends the
    // cycle before anything else, with one ERROR and the report's database problem; otherwise
    // the cycle's checks (cyclechecks.h) decide which drives and policies may delete.
    void run(const QString& installFolder, const QVector<CameraSettings>& cameras, double share,
             CycleReport* report = nullptr);

    // The service stops: the journal is closed, without the rollback journal it keeps beside
    // its file while open; a cycle after this opens it again.
    void serviceStopped();

    // The database text a cycle on `installFolder` (ending in a backslash) opens.
    static QString databasePath(const QString& installFolder);

private:
    void reopenReplacedFiles(const QString& installFolder, const QString& database);

    std::unique_ptr<DeletionJournal> m_journal;
};
