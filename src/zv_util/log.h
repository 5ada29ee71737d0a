// zv_util::Log: the log file writer, the process-wide log `globalLog` and the
// printf-style global functions every subsystem logs through.
// Any thread may log: entries are serialised by the log's own recursive lock.
#pragma once

#include <memory>

namespace zv_util {

class Log;

// The process-wide log: null until the entry point sets it; destroyed (its file
// closed with the closing entry) when the process ends.
extern std::unique_ptr<Log> globalLog;

// Level 3, printed without a label.
void logInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Level 1, "ERROR".
void logError(const char* format, ...) __attribute__((format(printf, 1, 2)));
// An explicit level: 0 FATAL, 1 ERROR, 2 WARNING, 3 information, 4 DEBUG, 5 TRACE.
void logMessage(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace zv_util
