// Tests of the files module: whole files, temporary names (in child processes, since the counter
// and the temporary folder are per process), renames, write times, module names, the product
// folder, error texts and version words.
#include "base/files.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "base/blowfish.h"
#include "base/time.h"
#include "platform/file_time.h"
#include "lock_holder.h"
#include "platform/file_ops.h"
#include "testutil.h"

namespace {

using testutil::ReadFile;
using testutil::Shell;
using testutil::TempDir;
using testutil::WriteFile;

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::vector<std::string> Lines(const std::string& text) { return testutil::SplitLines(text); }

// The files driver run with its temporary and application data folders inside `dir`.
testutil::RunResult Driver(const TempDir& dir, const std::vector<std::string>& commands,
                           const std::string& tmp = "") {
  std::vector<std::string> argv = {testutil::Program("files_driver")};
  argv.insert(argv.end(), commands.begin(), commands.end());
  testutil::RunOptions options;
  options.env["TMPDIR"] = tmp.empty() ? dir.path() + "/tmp" : tmp;
  options.env["PROGRAMDATA"] = dir.path() + "/common";
  options.env["APPDATA"] = dir.path() + "/user";
  Shell("mkdir -p " + testutil::Quote(options.env["TMPDIR"].value()));
  return testutil::Run(argv, options);
}

// Whether the log holds the line "[dd.mm.yyyy hh:mm:ss] <message>\r\n".
bool Logged(const std::string& log, const std::string& message) {
  constexpr char kStamp[] = "[00.00.0000 00:00:00] ";  // '0' stands for any digit
  for (const std::string& line : Lines(log)) {
    const size_t n = sizeof kStamp - 1;
    if (line.size() != n + message.size() + 1 || line.back() != '\r') continue;
    bool form = true;
    for (size_t i = 0; i < n; ++i)
      form = form && (kStamp[i] == '0' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                                       : line[i] == kStamp[i]);
    if (form && line.compare(n, message.size(), message) == 0) return true;
  }
  return false;
}

std::string ExeFolder() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  buf[n > 0 ? n : 0] = '\0';
  std::string path = buf;
  return path.substr(0, path.rfind('/') + 1);
}

// --- Files ---

TEST(FileExists, EntriesOfEveryKindCount) {
  // Each check below looks at the entry at the path itself, so a link to a missing target still
  // counts.
  TempDir dir;
  WriteFile(dir / "file", "x");
  ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
  EXPECT_EQ(FileExists((dir / "file").c_str()), 1);
  EXPECT_EQ(FileExists(dir.path().c_str()), 1);
  // A dangling link answers 1, so FileExists does not follow the link to its target.
  EXPECT_EQ(FileExists((dir / "dangling").c_str()), 1);
  EXPECT_EQ(FileExists((dir / "missing").c_str()), 0);
  // An empty path and a null pointer both answer 0 rather than failing.
  EXPECT_EQ(FileExists(""), 0);
  EXPECT_EQ(FileExists(nullptr), 0);
}

TEST(FileSizeOf, SizesInSixtyFourBitsAndFoldersRefused) {
  TempDir dir;
  WriteFile(dir / "small", std::string(1234, 'a'));
  // A sparse file beyond 4 GiB: its size does not fit 32 bits.
  ASSERT_EQ(Shell("truncate -s 5G " + testutil::Quote(dir / "big")).exitCode, 0);
  EXPECT_EQ(FileSizeOf((dir / "small").c_str()), 1234);
  // 5LL << 30 is 5368709120 bytes, which needs more than 32 bits, so the result type must be 64
  // bits wide.
  EXPECT_EQ(FileSizeOf((dir / "big").c_str()), 5LL << 30);
  // A folder answers 0, the same as a missing file, so 0 alone cannot tell an empty file from a
  // refused path.
  EXPECT_EQ(FileSizeOf(dir.path().c_str()), 0);
  EXPECT_EQ(FileSizeOf((dir / "missing").c_str()), 0);
  EXPECT_EQ(FileSizeOf(nullptr), 0);
}

TEST(ReadWholeFile, WholeContentWithTerminator) {
  TempDir dir;
  // The length 13 is given explicitly because the embedded NUL would otherwise end the text after
  // three bytes; the CR LF pair checks that the bytes come back untranslated.
  const std::string content("bin\0ary\r\ndata", 13);
  WriteFile(dir / "f", content);
  // The size starts at -5 so the test can see that ReadWholeFile wrote it.
  int size = -5;
  char* data = ReadWholeFile((dir / "f").c_str(), &size);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(size, 13);
  EXPECT_EQ(std::string(data, 13), content);
  // The byte just past the content holds a terminator, so the buffer is at least size + 1 bytes
  // long.
  EXPECT_EQ(data[13], '\0');
  // The caller owns the buffer and releases it with free.
  free(data);
  // A null size pointer is allowed; the content is still returned.
  EXPECT_NE(data = ReadWholeFile((dir / "f").c_str(), nullptr), nullptr);
  free(data);
}

TEST(ReadWholeFile, EmptyFileGivesOnlyTheTerminator) {
  TempDir dir;
  WriteFile(dir / "empty", "");
  // Starting at -5 proves that 0 was written, not merely left in place.
  int size = -5;
  char* data = ReadWholeFile((dir / "empty").c_str(), &size);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(data[0], '\0');
  free(data);
}

TEST(ReadWholeFile, RefusesWhatIsNoReadableFileOrTooLarge) {
  TempDir dir;
  // 3 GiB is 3221225472 bytes, more than INT_MAX (2147483647), so the size cannot be returned
  // through the int.
  ASSERT_EQ(Shell("truncate -s 3G " + testutil::Quote(dir / "huge")).exitCode, 0);
  int size = 7;
  EXPECT_EQ(ReadWholeFile((dir / "missing").c_str(), &size), nullptr);
  EXPECT_EQ(size, 7);  // nothing was known
  EXPECT_EQ(ReadWholeFile(dir.path().c_str(), &size), nullptr);
  EXPECT_EQ(ReadWholeFile(nullptr, &size), nullptr);
  // The size is stored before the failure; it does not fit the int, so it reads -1.
  EXPECT_EQ(ReadWholeFile((dir / "huge").c_str(), &size), nullptr);
  EXPECT_EQ(size, -1);
}

TEST(WriteWholeFile, WritesReplacesAndKeepsTheMode) {
  TempDir dir;
  const std::string path = dir / "out";
  // Zero bytes create an empty file, and success answers 1.
  EXPECT_EQ(WriteWholeFile(path.c_str(), "", 0), 1);
  EXPECT_TRUE(testutil::Exists(path));
  EXPECT_EQ(ReadFile(path), "");
  WriteFile(path, "old and longer content");
  // Mode 0640 is set before the rewrite so that the check below can see it survive the
  // replacement.
  chmod(path.c_str(), 0640);
  EXPECT_EQ(WriteWholeFile(path.c_str(), "new", 3), 1);
  EXPECT_EQ(ReadFile(path), "new");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask covers the permission bits plus setuid, setgid and sticky, so the replacement must
  // carry exactly 0640.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Nothing is left beside it.
  EXPECT_EQ(testutil::ListDir(dir.path()).size(), 1u);
}

TEST(WriteWholeFile, WritesThroughALinkToTheFileItNames) {
  TempDir dir;
  WriteFile(dir / "real", "old");
  ASSERT_EQ(symlink("real", (dir / "link").c_str()), 0);
  // Writing through the link changes the target's content, and lstat then shows the link is still
  // a link and was not replaced by a plain file.
  EXPECT_EQ(WriteWholeFile((dir / "link").c_str(), "new", 3), 1);
  EXPECT_EQ(ReadFile(dir / "real"), "new");
  struct stat st;
  ASSERT_EQ(lstat((dir / "link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// The writer's rules hold here too: the file a link names loses setuid, setgid and sticky, and
// keeps its group.
TEST(WriteWholeFile, TheRewrittenFileLosesSpecialModeBits) {
  TempDir dir;
  WriteFile(dir / "tool", "old");
  // 06775 is rwxrwxr-x plus setuid and setgid; after the rewrite only 0775 may remain.
  ASSERT_EQ(chmod((dir / "tool").c_str(), 06775), 0);
  // Only root can give the file a group it does not belong to, so the group is set and checked
  // only when running as root.
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown((dir / "tool").c_str(), 0, 100), 0);
  }
  ASSERT_EQ(symlink("tool", (dir / "link").c_str()), 0);
  EXPECT_EQ(WriteWholeFile((dir / "link").c_str(), "new", 3), 1);
  struct stat st;
  ASSERT_EQ(stat((dir / "tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0775u);
  if (root) {
    EXPECT_EQ(st.st_gid, 100u);
  }
  EXPECT_EQ(ReadFile(dir / "tool"), "new");
}

TEST(WriteWholeFile, FailureKeepsTheOldContent) {
  TempDir dir;
  const std::string path = dir / "out";
  WriteFile(path, "precious");
  // A short write: the child may write no more than 4 KiB to any file.
  const std::string big(64 * 1024, 'z');
  // A child process carries the file size limit and the ignored signal, so the test process itself
  // is unaffected.
  const pid_t pid = testutil::ForkChild([&] {
    // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of killing the
    // child.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    // The child exits 0 only when WriteWholeFile reports failure for the 64 KiB write that cannot
    // fit in 4 KiB.
    return WriteWholeFile(path.c_str(), big.data(), static_cast<int>(big.size())) == 0 ? 0 : 1;
  });
  EXPECT_EQ(testutil::WaitChild(pid), 0);
  EXPECT_EQ(ReadFile(path), "precious");
  // A single entry means no partly written file was left beside the original.
  EXPECT_EQ(testutil::ListDir(dir.path()).size(), 1u);
  // A folder in the file's place cannot be replaced.
  ASSERT_EQ(mkdir((dir / "folder").c_str(), 0755), 0);
  EXPECT_EQ(WriteWholeFile((dir / "folder").c_str(), "x", 1), 0);
  // A missing parent folder, a null path and null data with a non-zero length all answer 0.
  EXPECT_EQ(WriteWholeFile((dir / "nofolder/x").c_str(), "x", 1), 0);
  EXPECT_EQ(WriteWholeFile(nullptr, "x", 1), 0);
  EXPECT_EQ(WriteWholeFile(path.c_str(), nullptr, 1), 0);
}

TEST(WriteWholeFile, ASpecialFileInThePlaceIsNotReplaced) {
  TempDir dir;
  const std::string fifo = dir / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(symlink("pipe", (dir / "link").c_str()), 0);
  // The FIFO is tried both directly and through a link to it; after each try the entry at the
  // FIFO's path must still be a FIFO.
  for (const std::string& path : {fifo, dir / "link"}) {
    EXPECT_EQ(WriteWholeFile(path.c_str(), "x", 1), 0) << path;
    struct stat st;
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << path;
  }
  // Two entries, the pipe and the link, show that nothing was created beside them.
  EXPECT_EQ(testutil::ListDir(dir.path()).size(), 2u);
}

TEST(WriteWholeFile, AFileThatMayNotBeWrittenStays) {
  TempDir dir;
  // The folder lets anyone rename; only the file's mode forbids the change.
  const std::string folder = dir / "open";
  // mkdir's mode is reduced by the umask, so chmod sets 0777 outright.
  ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  // The parent is opened for traversal so that the unprivileged child below can reach the folder.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string path = folder + "/readonly";
  WriteFile(path, "precious");
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  const pid_t pid = testutil::ForkChild([&] {
    // Root ignores file modes, so under root the child first drops to group and user 65534; setgid
    // must come before setuid, because an unprivileged process may not change its group. A failed
    // switch exits 10, which fails the check for 0.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 10;
    return WriteWholeFile(path.c_str(), "new", 3) == 0 ? 0 : 1;
  });
  EXPECT_EQ(testutil::WaitChild(pid), 0);
  EXPECT_EQ(ReadFile(path), "precious");
  // Only the original file remains, so no replacement was renamed in over it.
  EXPECT_EQ(testutil::ListDir(folder).size(), 1u);
}

// --- Temporary files ---

TEST(CreateTempFile, FirstNameOfAProcessCarriesCounterZero) {
  TempDir dir;
  // The tid command prints the id that appears in every name; each tempfile command takes an
  // extension ("-" for none) and the size of the buffer that receives the name. A buffer size of 0
  // yields an empty line.
  const auto r = Driver(dir, {"tid", "tempfile", "-", "300", "tempfile", ".pdf", "300",
                              "tempfile", "pdf", "300", "tempfile", "-", "0"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 5u);
  const std::string tid = lines[0];
  const std::string folder = dir.path() + "/tmp/";
  // The folder as the system reports it ends with '/', so the name holds two in a row.
  EXPECT_EQ(lines[1], folder + "/zarn" + tid + "00000000.tmp");
  EXPECT_EQ(lines[2], folder + "/zarn" + tid + "00000001.pdf");
  EXPECT_EQ(lines[3], folder + "/zarn" + tid + "00000002.pdf");
  // The buffer of size 0 receives no name, but the loop below still finds a file with counter 3.
  EXPECT_EQ(lines[4], "");
  // Each file exists, holds what was written, and only its owner may read it.
  for (int i = 0; i < 4; ++i) {
    char name[64];
    // The name is rebuilt from the same parts: prefix, id, counter as %08x, and extension. Calls 0
    // and 3 had no extension and got .tmp.
    std::snprintf(name, sizeof name, "zarn%s%08x.%s", tid.c_str(), i, i == 0 || i == 3 ? "tmp" : "pdf");
    struct stat st;
    ASSERT_EQ(stat((folder + name).c_str(), &st), 0) << name;
    // Only the owner may read or write the file: group and other bits are all clear.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadFile(folder + name), "x");
  }
}

TEST(CreateTempFile, AnExistingNameIsSkippedNeverOpened) {
  TempDir dir;
  WriteFile(dir / "victim", "keep me");
  // The plant command runs with the victim path as its argument, and the test requires its output
  // line to start with "1 ". The temporary file must then take the next name instead of opening
  // what is already there.
  const auto r = Driver(dir, {"tid", "plant", dir / "victim", "tempfile", "-", "300"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 3u);
  ASSERT_EQ(lines[1].substr(0, 2), "1 ");
  // Counter 00000001 shows that name 0 was skipped and not reused.
  EXPECT_EQ(lines[2], dir.path() + "/tmp//zarn" + lines[0] + "00000001.tmp");
  EXPECT_EQ(ReadFile(dir / "victim"), "keep me");
}

TEST(CreateTempFile, NameOutIsCutWhileTheFileKeepsItsFullName) {
  TempDir dir;
  // A buffer of 12 bytes receives 11 characters plus the terminator.
  const auto r = Driver(dir, {"tid", "tempfile", "txt", "12"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 2u);
  const std::string full = dir.path() + "/tmp//zarn" + lines[0] + "00000000.txt";
  // Only the name that is reported is cut; the full name is tested on disk next.
  EXPECT_EQ(lines[1], full.substr(0, 11));
  EXPECT_TRUE(testutil::Exists(full));
}

TEST(CreateTempFile, ANameThatWouldBeCutIsNeverCreated) {
  TempDir dir;
  // A folder whose name leaves no room for the whole file name in 260 characters.
  std::string deep = dir.path() + "/tmp";
  while (deep.size() < 240) deep += "/dddddddddd";
  Shell("mkdir -p " + testutil::Quote(deep));
  // The deep folder is passed as TMPDIR in place of the default.
  const auto r = Driver(dir, {"tempfile", "extension", "300"}, deep);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The driver prints NULL for a null result, and the empty folder shows that no file was made.
  EXPECT_EQ(Trimmed(r.out), "NULL");
  EXPECT_TRUE(testutil::ListDir(deep).empty());
}

// --- Renames ---

TEST(RenameFileExtension, MovesToTheNewExtension) {
  TempDir dir;
  WriteFile(dir / "doc.tif", "tiff");
  // A non-zero answer means success; the new extension is accepted with or without its dot.
  EXPECT_NE(RenameFileExtension((dir / "doc.tif").c_str(), ".sff"), 0);
  EXPECT_EQ(ReadFile(dir / "doc.sff"), "tiff");
  EXPECT_FALSE(testutil::Exists(dir / "doc.tif"));
  EXPECT_NE(RenameFileExtension((dir / "doc.sff").c_str(), "pdf"), 0);
  EXPECT_EQ(ReadFile(dir / "doc.pdf"), "tiff");
}

TEST(RenameFileExtension, NeverReplacesAnExistingFile) {
  TempDir dir;
  WriteFile(dir / "a.tmp", "new");
  WriteFile(dir / "a.wav", "old");
  // An existing target makes the rename answer 0, and both files keep their content.
  EXPECT_EQ(RenameFileExtension((dir / "a.tmp").c_str(), "wav"), 0);
  EXPECT_EQ(ReadFile(dir / "a.wav"), "old");
  EXPECT_EQ(ReadFile(dir / "a.tmp"), "new");
  EXPECT_EQ(RenameFileExtension((dir / "missing.tmp").c_str(), "wav"), 0);
}

TEST(RenameFileExtension, RefusesANewNameThatWouldBeCut) {
  TempDir dir;
  std::string name = dir.path() + "/";
  // The folder path plus padding reaches 255 characters, and ".x" makes 257. Replacing "x" with
  // "long" gives 257 - 1 + 4 = 260 characters, which leaves no room for a terminator in 260.
  name += std::string(255 - name.size(), 'n') + ".x";  // 257 characters
  WriteFile(name, "x");
  EXPECT_EQ(RenameFileExtension(name.c_str(), "long"), 0);
  EXPECT_EQ(ReadFile(name), "x");
  // A single entry shows that no file under the new name was made.
  EXPECT_EQ(testutil::ListDir(dir.path()).size(), 1u);
}

// --- Times ---

TEST(FileTimeToUnixTime, WholeSecondsSince1970) {
  // Ticks are 100 ns units, 10000000 per second; each case pairs a tick count with the whole
  // seconds expected.
  struct Case {
    uint64_t ticks;
    uint64_t seconds;
  } cases[] = {
      {platform::kFileTimeUnixEpoch, 0},
      {platform::kFileTimeUnixEpoch + 10000000, 1},
      {platform::kFileTimeUnixEpoch + 9999999, 0},
      {platform::kFileTimeUnixEpoch + 17000000000000000ull, 1700000000},
      {platform::kFileTimeUnixEpoch - 1, 0},  // before 1970
      {0, 0},
      {UINT64_MAX, (UINT64_MAX - platform::kFileTimeUnixEpoch) / 10000000},
  };
  for (const Case& c : cases) {
    const platform::FileTime t = platform::FileTimeFromTicks(c.ticks);
    EXPECT_EQ(FileTimeToUnixTime(&t), c.seconds) << c.ticks;
  }
  EXPECT_EQ(FileTimeToUnixTime(nullptr), 0u);
}

TEST(GetFileWriteTimeLocal, LastWriteShiftedByThePresentOffset) {
  TempDir dir;
  const std::string path = dir / "f";
  WriteFile(path, "x");
  // 2021-03-04 05:06:07 UTC is Unix time 1614834367, which is used below.
  ASSERT_EQ(Shell("touch -d '2021-03-04 05:06:07Z' " + testutil::Quote(path)).exitCode, 0);
  // The same offset that GNU date gives for the present moment in this process's zone.
  const auto offset = Shell("date +%z");
  ASSERT_EQ(offset.exitCode, 0);
  // date +%z prints a sign and then HHMM. For "+0130", atoi gives 130, and 130 / 100 * 3600 + 130
  // % 100 * 60 = 5400 seconds.
  const int hhmm = std::atoi(offset.out.c_str() + 1);
  const int seconds = (offset.out[0] == '-' ? -1 : 1) * (hhmm / 100 * 3600 + hhmm % 100 * 60);
  ASSERT_EQ(GetLocalTimeOffset(), seconds);
  // The result is the Unix time of the last write plus the offset at the present moment, cut to 32
  // bits.
  EXPECT_EQ(GetFileWriteTimeLocal(path.c_str()), static_cast<uint32_t>(1614834367 + seconds));
  EXPECT_EQ(GetFileWriteTimeLocal((dir / "missing").c_str()), 0u);
  EXPECT_EQ(GetFileWriteTimeLocal(dir.path().c_str()), 0u);
  EXPECT_EQ(GetFileWriteTimeLocal(nullptr), 0u);
}

TEST(GetFileWriteTimeLocal, ZeroWhileAnotherProcessWritesTheFile) {
  TempDir dir;
  const std::string path = dir / "fax.tif";
  WriteFile(path, "x");
  // The ready pipe tells the parent the lock is held; the release pipe tells the child when to let
  // go.
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t writer = testutil::ForkChild([&] {
    const int fd = open(path.c_str(), O_WRONLY);
    // The child keeps the writer lock until it reads from the release pipe; exit 1 marks any
    // failed step.
    if (fd < 0 || !platform::HoldWriterLock(fd)) return 1;
    char c = 1;
    if (write(ready[1], &c, 1) != 1) return 1;
    return read(release[0], &c, 1) == 1 ? 0 : 1;
  });
  char c;
  // Blocking until the child reports ensures that the check runs while the lock is held.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(GetFileWriteTimeLocal(path.c_str()), 0u);
  c = 0;
  ASSERT_EQ(write(release[1], &c, 1), 1);
  EXPECT_EQ(testutil::WaitChild(writer), 0);
  // Once the child has exited, its lock is gone and the time can be read.
  EXPECT_NE(GetFileWriteTimeLocal(path.c_str()), 0u);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
  // A reader's lock is not a writer's: the time is there.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  for (const testutil::ReaderLock kind : testutil::kReaderLocks) {
    SCOPED_TRACE(testutil::ReaderLockName(kind));
    const testutil::ReaderLockHolder holder(path, kind);
    ASSERT_EQ(holder.error(), "");
    EXPECT_NE(GetFileWriteTimeLocal(path.c_str()), 0u);
  }
}

TEST(WaitForFlag, ImmediateResultsAndAFlagSetByAnotherThread) {
  volatile int flag = 0;
  // The second argument is the value waited for. The flag already holds 0, so the answer is 1 even
  // with a limit of 0.
  EXPECT_EQ(WaitForFlag(&flag, 0, 0), 1);
  EXPECT_EQ(WaitForFlag(&flag, 1, 0), 0);
  // With no other thread, the flag never becomes 1 within the limit, so the answer is 0.
  EXPECT_EQ(WaitForFlag(&flag, 1, 30), 0);
  EXPECT_EQ(WaitForFlag(nullptr, 1, 10), 0);
  std::thread setter([&] {
    usleep(30000);
    // The release store makes the new value visible to the waiting thread.
    __atomic_store_n(&flag, 1, __ATOMIC_RELEASE);
  });
  // The answer is 1 once the flag changes, long before the limit runs out.
  EXPECT_EQ(WaitForFlag(&flag, 1, 60000), 1);
  setter.join();
  EXPECT_EQ(WaitForFlag(&flag, 1, 0), 1);
  std::thread clearer([&] {
    usleep(30000);
    __atomic_store_n(&flag, 0, __ATOMIC_RELEASE);
  });
  // Waiting works the same way for a change back to 0.
  EXPECT_EQ(WaitForFlag(&flag, 0, 60000), 1);
  clearer.join();
}

// --- Module names ---

TEST(GetModuleFolder, ProgramFolderWithItsSeparator) {
  char buf[260];
  // A null module means the program itself, and the folder ends with its separator, as ExeFolder's
  // does.
  ASSERT_EQ(GetModuleFolder(nullptr, buf, sizeof buf), 1);
  EXPECT_EQ(std::string(buf), ExeFolder());
  char small[8] = "xxxxxxx";
  // A buffer that is too small answers 0 and leaves an empty string rather than a cut path.
  EXPECT_EQ(GetModuleFolder(nullptr, small, sizeof small), 0);
  EXPECT_STREQ(small, "");
  // A loaded library names its own folder.
  void* lib = dlopen("libz.so.1", RTLD_NOW);
  ASSERT_NE(lib, nullptr);
  Dl_info info;
  ASSERT_NE(dladdr(dlsym(lib, "zlibVersion"), &info), 0);
  std::string libPath = info.dli_fname;
  char real[4096];
  // realpath resolves links, so both sides are compared as canonical paths.
  if (realpath(libPath.c_str(), real)) libPath = real;
  ASSERT_EQ(GetModuleFolder(lib, buf, sizeof buf), 1);
  char libFolder[4096];
  ASSERT_NE(realpath(buf, libFolder), nullptr);
  // realpath drops the trailing '/', so it is added back before the comparison.
  EXPECT_EQ(std::string(libFolder) + "/", libPath.substr(0, libPath.rfind('/') + 1));
  dlclose(lib);
}

TEST(GetModuleName, ProgramFileName) {
  char buf[260];
  ASSERT_EQ(GetModuleName(nullptr, buf, sizeof buf), 1);
  // Only the file name is given, without its folder.
  EXPECT_STREQ(buf, "base_tests");
  char small[5];
  // Unlike GetModuleFolder, a short buffer gets a name cut to 4 characters plus the terminator,
  // and the call still answers 1.
  ASSERT_EQ(GetModuleName(nullptr, small, sizeof small), 1);
  EXPECT_STREQ(small, "base");
  EXPECT_EQ(GetModuleName(nullptr, nullptr, 10), 0);
}

TEST(StripModuleFolder, DropsTheProgramFolderInItsOwnCaseOnly) {
  const std::string inside = ExeFolder() + "spool/x.wav";
  // The result points into the given string just past the program folder.
  EXPECT_STREQ(StripModuleFolder(inside.c_str()), "spool/x.wav");
  std::string folder = ExeFolder();
  // Each letter of the folder changes case; other characters stay as they are.
  for (char& c : folder) c = static_cast<char>(std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c));
  const std::string otherCase = folder + "spool/x.wav";
  // These are pointer comparisons: a path whose folder is written in another case comes back
  // unchanged, as the same pointer.
  EXPECT_EQ(StripModuleFolder(otherCase.c_str()), otherCase.c_str());
  const char* elsewhere = "/elsewhere/x.wav";
  EXPECT_EQ(StripModuleFolder(elsewhere), elsewhere);
  EXPECT_EQ(StripModuleFolder(nullptr), nullptr);
}

// --- Product folder ---

TEST(GetAppDataFolder, FolderOfEachModeIsMade) {
  TempDir dir;
  // Both folders lie under the PROGRAMDATA and APPDATA folders that Driver sets, and each ends
  // with a separator.
  const std::string common = dir.path() + "/common/KALDERO/";
  const std::string user = dir.path() + "/user/KALDERO/";
  // Mode 2 names the user folder, and modes 1, 3, 4 and 0 name the common one. After "logmode 2"
  // prints "done", mode 0 names the user folder, so mode 0 follows the log mode.
  const auto r = Driver(dir, {"appdata", "2", "appdata", "1", "appdata", "3", "appdata", "4",
                              "appdata", "0", "logmode", "2", "appdata", "0"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<std::string> expected = {"1 " + user,   "1 " + common, "1 " + common,
                                             "1 " + common, "1 " + common, "done",
                                             "1 " + user};
  EXPECT_EQ(Lines(r.out), expected);
  struct stat st;
  // Each folder that was reported has been created as a real folder.
  EXPECT_TRUE(stat(common.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  EXPECT_TRUE(stat(user.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

TEST(GetAppDataFolder, RefusesAFileInTheFolderPlaceAndSmallCalls) {
  TempDir dir;
  Shell("mkdir -p " + testutil::Quote(dir / "common"));
  // A plain file where the folder belongs makes the driver print "0 " with no path.
  WriteFile(dir / "common/KALDERO", "not a folder");
  const auto r = Driver(dir, {"appdata", "1"});
  EXPECT_EQ(Trimmed(r.out), "0 ");
  char buf[4];
  // A null buffer or a buffer size of 0 answers 0, without any driver involved.
  EXPECT_EQ(GetAppDataFolder(nullptr, 260, 1), 0);
  EXPECT_EQ(GetAppDataFolder(buf, 0, 1), 0);
}

// The cipher finds the key file in the common product folder by itself: the same call gives the
// same bytes before and after the files module has looked the folder up, and both the key and the
// start value of protected values come from the file.
TEST(GetAppDataFolder, TheCipherGivesTheSameBytesBeforeAndAfterTheFolderLookup) {
  TempDir dir;
  Shell("mkdir -p " + testutil::Quote(dir / "common/KALDERO"));
  WriteFile(dir / "common/KALDERO/zarn.key",
            "key=00112233445566778899aabbccddeeff\niv=0123456789abcdef\n");
  chmod((dir / "common/KALDERO/zarn.key").c_str(), 0600);
  // The text is ten bytes written as twenty hex digits.
  const std::string plain = "67656865696d00000000";
  // The same three commands run before and after "appdata 1", so the second pass runs once the
  // files module has looked up the common folder.
  const auto r = Driver(dir, {"keyinforce", "crypt", plain, "protect", plain, "appdata", "1",
                              "keyinforce", "crypt", plain, "protect", plain});
  const std::vector<std::string> lines = Lines(r.out);
  // That makes seven lines: three per pass and one for the folder lookup.
  ASSERT_EQ(lines.size(), 7u) << r.err;
  EXPECT_EQ(lines[0], "1");
  EXPECT_EQ(lines[4], "1");
  EXPECT_EQ(lines[5], lines[1]);
  EXPECT_EQ(lines[6], lines[2]);

  // The expected output is rebuilt here. The hex text is parsed into ten bytes, the cipher runs
  // with a 16-byte key and the two halves of the file's iv line as start values, and the result is
  // printed as upper-case hex.
  auto expected = [&](const uint8_t* key) {
    uint8_t bytes[10];
    for (int i = 0; i < 10; ++i) bytes[i] = static_cast<uint8_t>(std::stoi(plain.substr(2 * i, 2), nullptr, 16));
    BlowfishCryptBufferWithStart(key, 16, 0x01234567, 0x89abcdef, bytes, 10, 0);
    char hex[21];
    for (int i = 0; i < 10; ++i) std::snprintf(hex + 2 * i, 3, "%02X", bytes[i]);
    return std::string(hex);
  };
  // These 16 bytes are the key line's 32 hex digits read two at a time.
  const uint8_t fileKey[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                               0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  // Crypt output matches a key made of the 16 characters of the iv text taken as bytes; protect
  // output matches the file's key.
  EXPECT_EQ(lines[1], expected(reinterpret_cast<const uint8_t*>("0123456789abcdef")));
  EXPECT_EQ(lines[2], expected(fileKey));
}

// --- System texts ---

TEST(GetSystemErrorText, TrimmedTextOrEmpty) {
  char buf[260];
  // The text carries no trailing line break.
  EXPECT_STREQ(GetSystemErrorText(2, buf, sizeof buf), "The system cannot find the file specified.");
  // An unknown code gives an empty string, not an error.
  EXPECT_STREQ(GetSystemErrorText(0x0ABCDEF1, buf, sizeof buf), "");
  char small[11];
  // An 11-byte buffer holds the first 10 characters.
  EXPECT_STREQ(GetSystemErrorText(2, small, sizeof small), "The system");
  EXPECT_EQ(GetSystemErrorText(2, nullptr, 10), nullptr);
}

TEST(LogSystemError, DecimalUpTo0x80000000AndHexAbove) {
  TempDir dir;
  // Code 2 is logged in decimal. 0x80070005 lies above 0x80000000 and is logged as hex without a
  // prefix. 0x80000000 itself is logged in decimal as 2147483648.
  const auto r = Driver(dir, {"logsyserror", "RestartProcess", "2", "logsyserror", "Print",
                              "0x80070005", "logsyserror", "Edge", "0x80000000"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The log sits in the common product folder under log, named after the program.
  const std::string log = ReadFile(dir.path() + "/common/KALDERO/log/files_driver.log");
  EXPECT_TRUE(Logged(log, "RestartProcess 2 The system cannot find the file specified.")) << log;
  EXPECT_TRUE(Logged(log, "Print 80070005 Access is denied.")) << log;
  // An empty text leaves only the trailing space after the code.
  EXPECT_TRUE(Logged(log, "Edge 2147483648 ")) << log;
}

// --- Version words ---

TEST(GetFileVersion, WordsOfTheVersionNote) {
  const std::string program = testutil::Program("soundupload");
  uint32_t fileMS = 0, fileLS = 0, productMS = 0, productLS = 0;
  ASSERT_EQ(GetFileVersionFull(program.c_str(), &fileMS, &fileLS, &productMS, &productLS), 1);
  // Each word packs two 16-bit parts, the first shifted left by 16, here 3.0 and 18.23.
  EXPECT_EQ(fileMS, 3u << 16 | 0);
  EXPECT_EQ(fileLS, 18u << 16 | 23);
  EXPECT_EQ(productMS, 3u << 16 | 0);
  EXPECT_EQ(productLS, 18u << 16 | 23);
  fileMS = productMS = 0;
  ASSERT_EQ(GetFileVersion(program.c_str(), &fileMS, &productMS), 1);
  EXPECT_EQ(fileMS, 3u << 16);
  EXPECT_EQ(productMS, 3u << 16);
  // Null outputs are allowed, and the call still answers 1.
  EXPECT_EQ(GetFileVersion(program.c_str(), nullptr, nullptr), 1);
  // readelf, a tool of its own, sees the note as well.
  const auto elf = Shell("readelf -n " + testutil::Quote(program));
  EXPECT_NE(elf.out.find("KALDERO"), std::string::npos) << elf.out;
}

TEST(GetFileVersion, NoNoteLeavesTheWordsAlone) {
  TempDir dir;
  WriteFile(dir / "text", "no elf at all");
  uint32_t fileMS = 77, productMS = 88;
  // An ELF file without the note, a plain text file and a missing path all answer 0 and leave the
  // outputs untouched.
  for (const std::string& path : {std::string("/bin/sh"), dir / "text", dir / "missing"}) {
    EXPECT_EQ(GetFileVersion(path.c_str(), &fileMS, &productMS), 0) << path;
    EXPECT_EQ(fileMS, 77u);
    EXPECT_EQ(productMS, 88u);
  }
  EXPECT_EQ(GetFileVersionFull(nullptr, &fileMS, nullptr, nullptr, nullptr), 0);
}

// --- Small utilities ---

TEST(HexDigitValue, DigitsAndBothLetterCases) {
  const struct {
    int c, value;
  } cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15}, {'g', -1},
               {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {0, -1}, {-1, -1},
               {0x130, -1}, {0xE4, -1}};
  for (const auto& c : cases) EXPECT_EQ(HexDigitValue(c.c), c.value) << c.c;
}

TEST(FillRandom, SameSecondGivesTheSameBytes) {
  unsigned char a[64], b[64];
  // Retried until both calls fell into one second.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // GetUnixTime counts whole seconds; the loop stops once both fills ran inside one second.
    const int32_t before = GetUnixTime();
    FillRandom(a, sizeof a);
    FillRandom(b, sizeof b);
    if (GetUnixTime() == before) break;
  }
  // Two fills in the same second give identical bytes.
  EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);
  int distinct = 0;
  // Counting bytes that differ from the first shows the output is not one repeated byte.
  for (size_t i = 1; i < sizeof a; ++i) distinct += a[i] != a[0];
  EXPECT_GT(distinct, 0);
  EXPECT_EQ(FillRandom(nullptr, 4), nullptr);
  // A length of 0 still returns the buffer.
  EXPECT_EQ(FillRandom(a, 0), a);
}

}  // namespace
