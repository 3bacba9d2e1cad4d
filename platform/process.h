// Starting programs the way the system's process functions do, without their hazards: a command
// line is split by the Windows rules into an argument vector (never handed to a shell), a program
// name without '/' is looked up in PATH only (never in the current folder), and the child gets no
// descriptor of ours but standard input, output and error, which are /dev/null unless they are a
// terminal, so a CGI program's child can never write into its answer.
//
// Children that nobody waits for are reaped by later calls of this module, each by its own pid
// (SIGCHLD is left alone and waitpid(-1) is never called, so other children of the process are not
// touched).
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform {

// Splits a command line: the program name by its own rule (a leading quote runs to the next quote,
// else up to the first blank or tab), then the arguments by the C runtime's rules (blanks and tabs
// separate; quotes group and are removed; 2n backslashes before a quote give n and the quote
// counts, 2n+1 give n and a literal quote; other backslashes stand for themselves; "" inside a
// quoted part gives a literal quote). An empty or blank line gives no arguments.
std::vector<std::string> SplitCommandLine(const std::string& line);

// Joins arguments into one command line that SplitCommandLine gives back (for log lines).
std::string JoinCommandLine(const std::vector<std::string>& argv);

// The program file for name: name itself when it holds '/', else the first executable regular
// file of that name in a PATH folder given by an absolute path. Empty when none is found.
std::string FindProgram(const std::string& name);

struct SpawnOptions {
  std::string program;  // the file to run in place of argv[0]'s (argv[0] is still passed)
  std::string cwd;      // the child's working folder; empty: this process's
  int stdinFd = -1;     // a descriptor for the child's standard input; -1: as described above
  bool willWait = false;  // the caller waits for it: no other call reaps it before WaitProgram
};

// Starts argv (argv[0] looked up by FindProgram) with this process's environment. The pid, or -1
// with the last error set (2 when the program is not found, 87 for an empty argv, else from the
// failure of the start).
pid_t SpawnProgram(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Waits at most timeoutMs (through a pidfd where the kernel has them) for the child to end.
// 1 with *exitCode (the exit status, or 128 + signal) when it ended; 0 when the time ran out (the
// child is then reaped by a later call); -1 on failure. While it waits, and from the start with
// willWait, calls on other threads leave the child to it.
int WaitProgram(pid_t pid, uint32_t timeoutMs, int* exitCode);

// Reaps the children that ended and that no call waits for. Every start does it too.
void ReapPrograms();

}  // namespace platform
