// The text log: one time-stamped line per LogWrite, appended to the program's log file that all
// of its processes share, echoed to standard error, rolled over into a zip archive at a process's
// first line when the file has grown too large.
//
// What the first line of a process reaches (once, on the thread that writes it; other threads
// wait for it): the named mutex "MutexNoLog" (platform/named_mutex.h), which ends it at once when
// another process holds it; else the log's path (LogGetFilePath: GetAppDataFolder and the product
// folder, the module's folder, the temporary folder), LogRollOver (the profile's [main]
// maxlogfilesize through ProfileGetInt, which may locate the profile, add the key and log a
// complaint; the zip module), the writer thread unless lines are queued, and the echo test.
//
// The guards that stop the loops a line could start:
// - A line written by the first-line step itself (a profile complaint during the roll-over) finds
//   the step running on its own thread (firstLineRunning under the recursive firstLineGuard): it
//   is written to the old log at once, unechoed, and never starts the step again.
// - A line written while this thread waits for the log's lock (the checked lock's timeout
//   warnings, base/locks.h) goes straight to the file (tWaitingForLogLock), never waiting for the
//   same lock again.
// - A file that cannot be opened or written is reported to the event log; the event log's own
//   failure logs one line per process (base/eventlog.cpp), whose failed write reports the same
//   code again, which LogReportWriteError drops (it reports a code only when it differs from the
//   last one), so the two never call each other in a circle.
// - The writer thread's pass ends when the queue is empty or the lock timed out.
#pragma once

#include <cstdint>

// The log's mode: which folder holds the log, or no logging at all. Other values are stored as
// given and choose the folder as LOG_COMMON_APPDATA does.
enum LogMode : int {
  LOG_COMMON_APPDATA = 1,  // "log/" under the product folder of the common application data
  LOG_USER_APPDATA = 2,    // "log/" under the product folder of the user's application data
  LOG_EXE_FOLDER = 3,      // the log module's own folder, no "log/" below it
  LOG_OFF = 4,             // nothing is logged
};

// Option bit: lines are queued in memory and written by LogFlush (or the writer thread).
inline constexpr int LOG_QUEUE_LINES = 1;

// Appends "[dd.mm.yyyy hh:mm:ss] message\r\n" to the log. The message is format with its
// arguments (printf rules), cut to its first 219 bytes and " ..." when it has 224 bytes or more,
// with every byte 1-31 turned into a blank. Returns at once in LOG_OFF. Never fails visibly: a
// file that cannot be written is reported to the event log.
void LogWrite(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Stores the mode. LOG_OFF first creates the named mutex "MutexNoLog" and holds it until the
// process ends, so that other processes that write their first line meanwhile log nothing.
void LogSetMode(int mode);
int LogGetMode();

// The module whose folder and file name name the log (a handle from dlopen; NULL: the program).
void LogSetModule(void* module);

// Replaces the options (LOG_QUEUE_LINES).
void LogSetOptions(int options);

// The log folder, ending with '/' ("log/" below the product folder is created when missing; when
// neither it nor the module's folder serves, the temporary folder for fixed names,
// platform::FixedNameTemporaryFolder), copied into out bounded by size; nothing is copied for
// NULL or a size of 0.
void LogGetFolder(char* out, int size);

// The log folder followed by name, or (name NULL) by the log module's file name with ".log" in
// place of its extension; copied into out like LogGetFolder.
void LogGetFilePath(char* out, int size, const char* name);

// Moves the log at path into "<path>.yyyy_mm_dd_hh_mm.zip" beside it when it is larger than the
// profile value [main] maxlogfilesize (0, empty or not a number: 2 MiB; negative: never) and no
// archive of that name exists. 1 when rolled over, else 0 (the log is then unchanged). Changes the
// process's current folder while it runs.
int LogRollOver(const char* path);

// Writes every queued line now, on the calling thread.
void LogFlush();

// LogFlush, then the binary log's flush.
void LogFlushAll();

// Reports a failure (system error code) to open or write the log file to the event log, unless
// code is the one reported last.
void LogReportWriteError(unsigned code);

// The writer thread's routine: every 100 ms, writes what is queued. Never returns.
uint32_t LogWriterThread(void* parameter);
