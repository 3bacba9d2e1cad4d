// Helpers the suites share: scratch folders, running real tools and our own programs as child
// processes, and reading files whole.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace testutil {

// A fresh folder below $TMPDIR (or /tmp), removed with everything in it at scope end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct RunResult {
  int exitCode = -1;  // the exit status, or 128 + signal number
  std::string out;    // standard output, byte for byte
  std::string err;    // standard error
  bool timedOut = false;  // killed at RunOptions::timeoutSeconds
};

struct RunOptions {
  // Environment of the child: the parent's environment with these set (a value of nullopt
  // removes the variable). With clearEnv, only these (and PATH) are set.
  std::map<std::string, std::optional<std::string>> env;
  bool clearEnv = false;
  // Standard input: these bytes when set, else closed (not even /dev/null).
  std::optional<std::string> input;
  // The input pipe stays open after input's bytes (also without any) until the child ends, as a
  // web server may leave a CGI program's input.
  bool holdInputOpen = false;
  // When set, a child still running after this many seconds is killed (SIGKILL) and the result
  // says timedOut: a hang then fails its test instead of stalling the suite.
  unsigned timeoutSeconds = 0;
  std::string cwd;
};

// Runs argv[0] (searched in PATH when it has no '/') and collects its output.
RunResult Run(const std::vector<std::string>& argv, const RunOptions& options = {});

// The two requests of a web server that leaves a CGI program's input open after the body, each as
// a copy of base: a POST with a body of CONTENT_LENGTH bytes, and a GET without a body. Both hold
// the input open and have a generous timeoutSeconds, so a program that waits for the input's
// end times out instead of answering.
std::vector<std::pair<std::string, RunOptions>> OpenInputRequests(const RunOptions& base);

// Copies of the shared library at `library` below root (a fresh folder) in the layouts that tell
// the trusted-library rule from a check of the named file's own folder: a link in a safe folder
// to a file in a world-writable folder and a safe folder inside a world-writable folder that is
// not sticky (both refused), our own folder inside a sticky world-writable one (accepted).
struct LibraryLayout {
  std::string name;
  std::string path;  // what a setting names
  bool trusted;
};
std::vector<LibraryLayout> LibraryLayouts(const std::string& root, const std::string& library);

// Runs a shell command line; returns its exit code and output. For real tools in tests.
RunResult Shell(const std::string& command);

// Shell-quotes one argument.
std::string Quote(const std::string& s);

// Whether a tool of that name is on PATH (for skipping a test whose outside check is missing).
bool Have(const std::string& tool);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
bool Exists(const std::string& path);

// Path of one of our programs in the build's bin folder.
std::string Program(const std::string& name);

// Names of the entries of a folder (without "." and "..").
std::vector<std::string> ListDir(const std::string& path);

// Runs fn in a forked child process whose exit code is fn's result; SIGALRM ends the child after
// timeoutSeconds, so a hung child never hangs the suite. Returns the child's pid (-1 on failure).
pid_t ForkChild(const std::function<int()>& fn, unsigned timeoutSeconds = 60);

// Waits for a child of ForkChild: its exit code, or 128 + signal number (128 + SIGALRM when it ran
// out of time), -1 when pid is no child.
int WaitChild(pid_t pid);

// The lines of a text split at each '\n' (which is dropped); a last line without one counts too.
std::vector<std::string> SplitLines(const std::string& text);

// Path of libfaketime's library (to preload in a child with a pinned clock); "" when missing.
std::string FakeTimeLibrary();


}  // namespace testutil
