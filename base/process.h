// Process control: starting programs and start-up batch files, restarting the running program,
// measuring the process, the time-zone bias, restarting the machine, the clipboard, and the
// elevation test. Programs are started from an argument vector (platform/process.h), never through
// a shell.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/sysinfo.h"

// Starts commandLine (split by the Windows rules; the program looked up in PATH when it has no
// '/'). Not started: 0 (2 when the program is missing). Started and wait 0: 1. Started and wait
// not 0: waits up to seconds; 1 when it ended in time (its exit code is not looked at), 0 with
// 1460 when the time ran out (the child is reaped later).
int RunProgram(const char* commandLine, int wait, int seconds);

// Runs the lines of a start-up batch file: blank lines and lines starting with '#' or ';' are
// skipped; each other line is "<seconds> <command line>" (a line without a command is skipped),
// started with RunProgram(command, seconds, seconds) and logged "process <cmd> OK" or
// "process <cmd> FAILED: <last error>". A line holds at most 511 characters before its LF or
// CR LF (a last line without a line end counts too); a longer one is not run at all, neither
// whole nor in pieces, and is logged. Logs "process startup batch <path>" first and, with
// deleteAfter, deletes the file and logs "process startup batch <path> deleted" when that
// succeeded. 0 only when the file cannot be opened (nothing logged); else 1.
int RunStartupBatch(const char* path, int deleteAfter);

// Starts the program again with the arguments "+r" (flag set) or "-r" and the profile path
// (profilePath, or the profile's own path for NULL), after logging "==> restarting "<program>" +r
// "<profile>"". The running process goes on. 1 when started; 0 when not, and when the logged
// command line would not fit into 260 characters (nothing is started then).
int RestartSelf(int flag, const char* profilePath);

// Start the program (/proc/self/exe) anew with parameters (split by the Windows rules; NULL: none)
// in the program's folder. RestartProcess ends this process (exit code 0, exit handlers run) once
// the new one runs; RespawnProcess returns 1 and goes on. RestartProcessElevated starts it as root
// through pkexec (an effective root starts it plainly) and ends this process once pkexec has the
// consent and runs the program; without pkexec, or when pkexec refuses, the code is 5. On failure each logs "<name> <code> <text>", leaves the code as the last error
// and returns 0.
int RestartProcessElevated(const char* parameters);
int RestartProcess(const char* parameters);
int RespawnProcess(const char* parameters);

// The share of one processor that the process used since the previous call, from the process's
// processor clock over the monotonic clock: 0 at the first call, at most 99.
int GetProcessCpuLoad();

// The process's resident set size in bytes (VmRSS of /proc/self/status); 0 when unknown.
size_t GetProcessWorkingSet();

// Minutes to add to local time for UTC at this moment: -60 in Central European winter time, -120
// in its summer time.
int GetTimeZoneBias();

// 1 when the process runs with effective uid 0, else 0.
int IsProcessElevated();

// Asks the system manager to restart the machine, twice, the second time with the shutdown
// privilege enabled; the command is $KALDERO_REBOOT_COMMAND (split by the Windows rules), else
// "systemctl reboot". Returns 1 when the second request's command ended with exit code 0 within
// 30 seconds, else 0. The reboot system call is never used.
int RebootSystem();

// Puts text (Windows-1252, converted to UTF-8) on the desktop's clipboard through xclip (with
// $DISPLAY) or wl-copy (with $WAYLAND_DISPLAY). 0 for NULL text, when no display or tool is there
// (the clipboard cannot be opened), and when the tool does not take the text (also when it ends
// before reading it all: that never raises SIGPIPE in this process); else 1.
int CopyTextToClipboard(const char* text);

// Linux has no window-message filters: 0, as when the system lacks both filter functions.
int AllowWindowMessage(WindowHandle window, unsigned int message, unsigned int action);
