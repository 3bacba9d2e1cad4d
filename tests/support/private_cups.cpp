// The private CUPS scheduler of the printing tests.
#include "private_cups.h"

#include <cups/cups.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testutil {

namespace {

constexpr const char* kCupsd = "/usr/sbin/cupsd";
constexpr const char* kLpadmin = "/usr/sbin/lpadmin";

// The capture backend: lists itself when run without arguments, else copies the job's document
// to <folder>/job-<id>.pdf (complete before it appears) and its title beside it. Mode 0700 makes
// the scheduler run it as root, so the scratch folder needs no rights for the lp account.
constexpr const char* kBackend = R"(#!/bin/sh
if [ $# -eq 0 ]; then echo 'direct capture "Unknown" "Capture"'; exit 0; fi
out=${DEVICE_URI#capture:}
printf '%s' "$3" > "$out/job-$1.title.part" && mv "$out/job-$1.title.part" "$out/job-$1.title"
if [ -n "$6" ]; then cat "$6"; else cat; fi > "$out/job-$1.pdf.part" || exit 1
mv "$out/job-$1.pdf.part" "$out/job-$1.pdf"
)";

void WriteText(const std::string& path, const std::string& text, mode_t mode) {
  WriteFile(path, text);
  chmod(path.c_str(), mode);
}

// True once something accepts a connection on the socket. At most sun_path minus one bytes are
// copied, so the zeroed last byte terminates the path.
bool SocketAnswers(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

}  // namespace

std::string PrivateCups::Unavailable() {
  // The checks run in this order, so the first missing piece is the reason given.
  if (access(kCupsd, X_OK) != 0) return "cupsd is not installed";
  if (access(kLpadmin, X_OK) != 0) return "lpadmin is not installed";
  if (geteuid() != 0) return "the private scheduler runs as root only";
  return "";
}

PrivateCups::~PrivateCups() {
  // SIGTERM first, then up to 100 polls 50 ms apart (about 5 s) before SIGKILL and a blocking
  // wait.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  if (!socketDir_.empty()) {
    unlink(socket_.c_str());
    rmdir(socketDir_.c_str());
  }
  // Puts this process's CUPS client back on its default server.
  cupsSetServer(nullptr);
  unsetenv("CUPS_SERVER");
}

bool PrivateCups::Start() {
  dir_ = std::make_unique<TempDir>();
  const std::string& d = dir_->path();
  // The scratch folder and its subfolders (0755) can be entered by any account, the lp user named
  // in cups-files.conf among them.
  chmod(d.c_str(), 0755);
  for (const char* sub : {"spool", "cache", "state", "logs", "out", "bin", "bin/backend",
                          "bin/daemon"}) {
    mkdir((d + "/" + sub).c_str(), 0755);
  }
  outDir_ = d + "/out";
  socket_ = d + "/cups.sock";
  if (socket_.size() >= sizeof(sockaddr_un::sun_path)) {
    // A long TMPDIR leaves no room for the socket's name, which a socket address cuts: the
    // socket gets a short folder of its own.
    char templ[] = "/tmp/kcups.XXXXXX";
    if (!mkdtemp(templ)) return false;
    socketDir_ = templ;
    socket_ = socketDir_ + "/cups.sock";
  }
  // The scheduler's helper is linked from the system's CUPS folder into the private ServerBin; if
  // the link cannot be made, Start fails.
  if (symlink("/usr/lib/cups/daemon/cups-exec", (d + "/bin/daemon/cups-exec").c_str()) != 0) {
    return false;
  }
  WriteText(d + "/bin/backend/capture", kBackend, 0700);
  WriteText(d + "/cupsd.conf",
            "Listen " + socket_ +
                "\nLogLevel warn\nWebInterface No\nBrowsing No\nDefaultAuthType None\n"
                "<Location />\nOrder allow,deny\nAllow all\n</Location>\n"
                "<Policy default>\n<Limit All>\nOrder deny,allow\n</Limit>\n</Policy>\n",
            0644);
  WriteText(d + "/cups-files.conf",
            "ServerRoot " + d + "\nServerBin " + d + "/bin\nRequestRoot " + d +
                "/spool\nTempDir " + d + "/spool\nCacheDir " + d + "/cache\nStateDir " + d +
                "/state\nErrorLog " + d + "/logs/error_log\nAccessLog " + d +
                "/logs/access_log\nPageLog " + d + "/logs/page_log\nUser lp\nGroup lp\n",
            0644);

  // The pid is taken before fork. If the parent dies before prctl takes effect, getppid no longer
  // matches and the child leaves instead of starting cupsd.
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    // The scheduler ends with the test process, also when that one crashes.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::string conf = d + "/cupsd.conf", files = d + "/cups-files.conf";
    // -f keeps cupsd in the foreground, so pid_ is the scheduler itself and the destructor's
    // signals reach it.
    execl(kCupsd, kCupsd, "-f", "-c", conf.c_str(), "-s", files.c_str(), nullptr);
    _exit(127);
  }
  // Up to 300 tries 50 ms apart (about 15 s). A scheduler that exits ends the wait at once with
  // false. CUPS_SERVER reaches child programs; cupsSetServer reaches this process's own calls.
  for (int i = 0; i < 300; ++i) {
    if (SocketAnswers(socket_)) {
      setenv("CUPS_SERVER", socket_.c_str(), 1);
      cupsSetServer(socket_.c_str());
      return true;
    }
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::unique_ptr<PrivateCups> PrivateCups::StartWith(const std::vector<Queue>& queues) {
  // If any queue fails, the scheduler is dropped (its destructor stops it) and nullptr is
  // returned.
  if (!Unavailable().empty()) return nullptr;
  auto cups = std::make_unique<PrivateCups>();
  if (!cups->Start()) return nullptr;
  for (const Queue& q : queues) {
    if (!cups->AddQueue(q.name, q.description, q.ppd)) return nullptr;
  }
  return cups;
}

bool PrivateCups::AddQueue(const std::string& name, const std::string& description,
                           const std::string& ppd) {
  // The device URI "capture:" + outDir_ is what the backend strips to find its folder. -E enables
  // the queue and lets it accept jobs.
  std::vector<std::string> argv = {kLpadmin, "-h",  socket_, "-p", name, "-D", description,
                                   "-v",     "capture:" + outDir_};
  if (ppd.empty()) {
    argv.insert(argv.end(), {"-m", "raw"});
  } else {
    argv.insert(argv.end(), {"-P", ppd});
  }
  argv.push_back("-E");
  RunResult r = Run(argv);
  return r.exitCode == 0;
}

std::vector<PrivateCups::Job> PrivateCups::Jobs() const {
  std::vector<Job> jobs;
  for (const std::string& name : ListDir(outDir_)) {
    // Only finished documents count: job-<id>.pdf, at least 9 characters. .part files and titles
    // are skipped. atoi stops at the dot, so job-12.pdf gives id 12.
    if (name.size() < 9 || name.compare(0, 4, "job-") != 0 ||
        name.compare(name.size() - 4, 4, ".pdf") != 0) {
      continue;
    }
    Job job;
    job.id = std::atoi(name.c_str() + 4);
    job.document = outDir_ + "/" + name;
    job.title = ReadFile(outDir_ + "/job-" + std::to_string(job.id) + ".title");
    jobs.push_back(job);
  }
  std::sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) { return a.id < b.id; });
  return jobs;
}

bool PrivateCups::WaitForJobCount(size_t count) {
  // 400 polls 50 ms apart, about 20 s.
  for (int i = 0; i < 400; ++i) {
    if (Jobs().size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool PrivateCups::WaitForJob(int id, Job* out) {
  // Returns false at once for an id of 0 or below.
  if (id <= 0) return false;
  for (int i = 0; i < 400; ++i) {
    for (const Job& job : Jobs()) {
      if (job.id == id) {
        if (out) *out = job;
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace testutil
