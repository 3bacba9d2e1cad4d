// Zip archives: what we write is read back by unzip, zipinfo and Python's zipfile, never by our
// own reader.
#include "base/zip.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <grp.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/lasterror.h"
#include "testutil.h"

using testutil::Quote;
using testutil::Shell;
using testutil::TempDir;
using testutil::WriteFile;

namespace {

// One entry as Python's zipfile sees it.
struct PyEntry {
  // Lowercase hex of the raw name bytes, two digits per byte; Inspect turns the script's "-" for
  // an empty name back into an empty string.
  std::string nameHex;  // the stored name's bytes
  long long size = -1;
  long long compressedSize = -1;
  int method = -1;
  // The script joins the six fields with underscores, so the value is one whitespace-free token
  // for the >> chain in Inspect; DateOf builds the same form.
  std::string dateTime;  // "Y M D h m s"
  int extraLength = -1;
  std::string sha256;  // of the content as zipfile extracts it (CRC checked on the way)
};

struct PyArchive {
  // Stays false when python3 exits nonzero, because Inspect then returns before reading any
  // output.
  bool ok = false;  // zipfile opened it and testzip found no bad entry
  std::vector<PyEntry> entries;
};

// Prints a status line, then one line per entry with seven whitespace-separated fields in the
// order Inspect extracts them. An empty name would hex to nothing and shift every later field,
// hence the "-".
constexpr const char* kInspect = R"PY(
import hashlib, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    print("ok" if bad is None else "bad")
    for i in z.infolist():
        # Names without the UTF-8 flag are decoded as cp437, which maps every byte.
        raw = i.orig_filename.encode("cp437") if not i.flag_bits & 0x800 else i.orig_filename.encode()
        print(raw.hex() or "-", i.file_size, i.compress_size, i.compress_type,
              "%d_%d_%d_%d_%d_%d" % i.date_time, len(i.extra),
              hashlib.sha256(z.read(i)).hexdigest())
)PY";

PyArchive Inspect(const std::string& archive) {
  PyArchive result;
  // The archive path is passed as its own argument, so no shell quoting is involved.
  const auto run = testutil::Run({"python3", "-c", kInspect, archive});
  if (run.exitCode != 0) {
    ADD_FAILURE() << "zipfile failed on " << archive << ": " << run.err;
    return result;
  }
  std::istringstream in(run.out);
  std::string status;
  in >> status;
  result.ok = status == "ok";
  PyEntry e;
  // Reading stops at the first line that does not parse into all seven fields; later entries are
  // then silently missing, which the callers' entry-count checks catch.
  while (in >> e.nameHex >> e.size >> e.compressedSize >> e.method >> e.dateTime >> e.extraLength >>
         e.sha256) {
    if (e.nameHex == "-") e.nameHex.clear();
    result.entries.push_back(e);
  }
  return result;
}

// Matches Python's bytes.hex(): "\xFC" gives "fc", never "FC", so the two can be compared
// directly.
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

std::string Sha256(const std::string& path) {
  const auto run = Shell("sha256sum " + Quote(path));
  // Keeps the text before the first space of sha256sum's "<digest>  <path>" line.
  return run.out.substr(0, run.out.find(' '));
}

// Size of the raw deflate stream that zlib makes of the file at level 9.
long long DeflateLevel9Size(const std::string& path) {
  // A wbits of -15 asks zlib for a raw deflate stream with no zlib header or checksum, the form a
  // zip entry stores; level 9 and memLevel 8 fix the settings the archive's compressed size is
  // compared against.
  const auto run = testutil::Run(
      {"python3", "-c",
       "import sys, zlib\n"
       "c = zlib.compressobj(9, zlib.DEFLATED, -15, 8)\n"
       "d = open(sys.argv[1], 'rb').read()\n"
       "print(len(c.compress(d) + c.flush()))\n",
       path});
  return std::stoll(run.out);
}

// The local time that GNU date gives for t, as the DOS form holds it (even seconds).
std::string DateOf(time_t t) {
  // The date command formats in the process's local time zone, as the DOS fields hold local time.
  // The seconds are rounded down to even, since DOS stores seconds halved: 59 becomes 58.
  const auto run = Shell("date -d @" + std::to_string(t) + " '+%Y %m %d %H %M %S'");
  int y, mo, d, h, mi, s;
  std::sscanf(run.out.c_str(), "%d %d %d %d %d %d", &y, &mo, &d, &h, &mi, &s);
  return std::to_string(y) + "_" + std::to_string(mo) + "_" + std::to_string(d) + "_" +
         std::to_string(h) + "_" + std::to_string(mi) + "_" + std::to_string(s / 2 * 2);
}

void SetMtime(const std::string& path, time_t t) {
  // The access time and the modification time are both set to t, with zero nanoseconds.
  const struct timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::string RandomBytes(size_t n, unsigned seed) {
  // The same seed always gives the same bytes. Only the low byte of each 32-bit draw is kept, and
  // the output is practically incompressible, so deflate can only grow it.
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

std::string LogText(size_t n) {
  std::string s;
  // Repetitive text that deflates well. The seconds field cycles through 10..59, and resize cuts
  // the result to exactly n bytes, so the last line may end mid-way.
  for (int i = 0; s.size() < n; ++i) {
    s += "[16.12.2024 06:17:" + std::to_string(10 + i % 50) + "] warning: line " +
         std::to_string(i) + " of the request log\r\n";
  }
  s.resize(n);
  return s;
}

// Writes an archive holding the given paths; returns the results of the adds.
std::vector<int> MakeArchive(const std::string& archive, const std::vector<std::string>& paths,
                             int append = 0) {
  std::vector<int> results;
  // append is passed through unchanged: 1 adds to an existing archive and 0 starts a new one (see
  // AppendKeepsTheOldEntries and OpenFailures).
  ZipArchive* zip = ZipArchiveOpen(archive.c_str(), append);
  EXPECT_NE(zip, nullptr) << archive;
  // An open failure returns an empty vector, so callers comparing against {1} fail as well.
  if (!zip) return results;
  for (const auto& p : paths) results.push_back(ZipArchiveAddFile(zip, p.c_str()));
  EXPECT_EQ(ZipArchiveClose(zip), 1);
  return results;
}

class ZipTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string Path(const std::string& name) const { return dir / name; }
  // This member is initialised from dir, so it must stay declared after dir.
  std::string archive = dir / "out.zip";
};

TEST_F(ZipTest, SizesReadBackByRealTools) {
  struct Case {
    const char* name;
    std::string content;
  };
  // Besides empty and one-byte files, the sizes sit just below, at and just above 16384, and two 1
  // MiB files cover the worst-compressing and the well-compressing case.
  const Case cases[] = {
      {"empty", ""},
      {"one", "x"},
      {"chunk-1", RandomBytes(16383, 1)},
      {"chunk", RandomBytes(16384, 2)},
      {"chunk+1", RandomBytes(16385, 3)},
      {"random-1MiB", RandomBytes(1 << 20, 4)},
      {"log-1MiB", LogText(1 << 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = Path(c.name);
    WriteFile(file, c.content);
    SetMtime(file, 1700000001);
    ASSERT_EQ(MakeArchive(archive, {file}), std::vector<int>{1});

    // With -tqq, unzip prints nothing and exits 0 only if every entry decompresses with a matching
    // CRC.
    EXPECT_EQ(Shell("unzip -tqq " + Quote(archive)).exitCode, 0);
    const auto info = Shell("zipinfo -v " + Quote(archive));
    EXPECT_NE(info.out.find("compression method:                             deflated"),
              std::string::npos)
        << info.out;
    EXPECT_NE(info.out.find("compression sub-type (deflation):               maximum"),
              std::string::npos);
    EXPECT_NE(info.out.find("uncompressed size:                              " +
                            std::to_string(c.content.size()) + " bytes"),
              std::string::npos);
    EXPECT_NE(info.out.find("There is no zipfile comment."), std::string::npos);

    const PyArchive py = Inspect(archive);
    EXPECT_TRUE(py.ok);
    ASSERT_EQ(py.entries.size(), 1u);
    const PyEntry& e = py.entries[0];
    EXPECT_EQ(e.nameHex, Hex(file));
    EXPECT_EQ(e.size, static_cast<long long>(c.content.size()));
    EXPECT_EQ(e.method, 8);
    // This holds only if the archive's deflate stream has the same length as zlib's at level 9.
    EXPECT_EQ(e.compressedSize, DeflateLevel9Size(file));
    // An extra length of 0 means the entry carries no extra field at all, zip64 included.
    EXPECT_EQ(e.extraLength, 0);
    EXPECT_EQ(e.dateTime, DateOf(1700000001));
    EXPECT_EQ(e.sha256, Sha256(file));
  }
}

TEST_F(ZipTest, EntryNamesAreStoredByteForByte) {
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
  WriteFile(Path("plain.log"), "plain");
  WriteFile(Path("sub/inner.log"), "inner");
  WriteFile(Path("sub/\xFC\xE4\xDF.log"), "high bytes");  // Windows-1252 umlauts
  // Relative names resolve against the current folder, where the callers put their files.
  const char* relative[] = {"plain.log", "sub\\inner.log", "sub/inner.log", "sub\\\xFC\xE4\xDF.log"};
  const std::string absolute = Path("plain.log");

  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The working folder is process-wide. It is restored at once after MakeArchive, whose failures
  // are EXPECTs that never return early, so the later checks run from the original folder.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  std::vector<std::string> names(std::begin(relative), std::end(relative));
  names.push_back(absolute);
  names.push_back("plain.log");  // the same path twice gives two entries
  const std::vector<int> results = MakeArchive(archive, names);
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(results, std::vector<int>(names.size(), 1));

  EXPECT_EQ(Shell("unzip -tqq " + Quote(archive)).exitCode, 0);
  const PyArchive py = Inspect(archive);
  EXPECT_TRUE(py.ok);
  ASSERT_EQ(py.entries.size(), names.size());
  // Indexed in parallel with names: the four relative names, then the absolute path, then the
  // repeated "plain.log".
  const char* contents[] = {"plain", "inner", "inner", "high bytes", "plain", "plain"};
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(py.entries[i].nameHex, Hex(names[i]));
    WriteFile(Path("expected"), contents[i]);
    EXPECT_EQ(py.entries[i].sha256, Sha256(Path("expected")));
  }
}

TEST_F(ZipTest, AppendKeepsTheOldEntries) {
  WriteFile(Path("a.log"), LogText(50000));
  WriteFile(Path("b.log"), RandomBytes(30000, 7));
  ASSERT_EQ(MakeArchive(archive, {Path("a.log")}), std::vector<int>{1});
  // Opening with append 1 reads the existing archive and keeps its first entry in front of the new
  // one.
  ASSERT_EQ(MakeArchive(archive, {Path("b.log")}, 1), std::vector<int>{1});

  EXPECT_EQ(Shell("unzip -tqq " + Quote(archive)).exitCode, 0);
  const PyArchive py = Inspect(archive);
  EXPECT_TRUE(py.ok);
  ASSERT_EQ(py.entries.size(), 2u);
  EXPECT_EQ(py.entries[0].nameHex, Hex(Path("a.log")));
  EXPECT_EQ(py.entries[0].sha256, Sha256(Path("a.log")));
  EXPECT_EQ(py.entries[1].nameHex, Hex(Path("b.log")));
  EXPECT_EQ(py.entries[1].sha256, Sha256(Path("b.log")));

  // append 0 starts a new, empty archive in place of the old one.
  ASSERT_EQ(MakeArchive(archive, {Path("b.log")}), std::vector<int>{1});
  const PyArchive fresh = Inspect(archive);
  ASSERT_EQ(fresh.entries.size(), 1u);
  EXPECT_EQ(fresh.entries[0].nameHex, Hex(Path("b.log")));
}

// From 65535 entries on the plain end record holds 0xFFFF and the count lives in the zip64 end
// record, which unzip then looks for.
TEST_F(ZipTest, ManyEntriesGetTheZip64EndRecords) {
  const struct {
    int entries;
    bool zip64;
  } cases[] = {{65534, false}, {65535, true}, {70000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entries);
    ZipArchive* zip = ZipArchiveOpen(archive.c_str(), 0);
    ASSERT_NE(zip, nullptr);
    int stored = 0;
    for (int i = 0; i < c.entries; ++i) {
      const std::string name = "log\\f" + std::to_string(i) + ".log";
      // Each entry stores its own name as content. A successful add returns 1, so the sum counts
      // the entries stored.
      stored += ZipArchiveAddMemory(zip, name.c_str(), name.data(), name.size());
    }
    ASSERT_EQ(ZipArchiveClose(zip), 1);
    EXPECT_EQ(stored, c.entries);
    const auto test = Shell("unzip -tqq " + Quote(archive));
    EXPECT_EQ(test.exitCode, 0) << test.out << test.err;
    const auto info = Shell("zipinfo -h " + Quote(archive));
    EXPECT_NE(info.out.find("number of entries: " + std::to_string(c.entries)), std::string::npos)
        << info.out;
    // The zip64 end record's signature, present exactly when the count needs it.
    const std::string bytes = testutil::ReadFile(archive);
    // Only the last 200 bytes are searched, where the end records sit, so a match elsewhere in the
    // file cannot count.
    EXPECT_EQ(bytes.find(std::string("PK\x06\x06", 4), bytes.size() - 200) != std::string::npos,
              c.zip64);
  }
  // Adding to such an archive reads its count from the zip64 end record.
  WriteFile(Path("one.log"), "one more");
  // The archive still holds the 70000 entries of the last case, so one appended entry must give
  // 70001.
  ASSERT_EQ(MakeArchive(archive, {Path("one.log")}, 1), std::vector<int>{1});
  EXPECT_EQ(Shell("unzip -tqq " + Quote(archive)).exitCode, 0);
  const auto count = Shell("zipinfo -1 " + Quote(archive) + " | wc -l");
  EXPECT_EQ(std::stoi(count.out), 70001);
}

TEST_F(ZipTest, OpenFailures) {
  // Adding to an archive needs an archive.
  EXPECT_EQ(ZipArchiveOpen(Path("missing.zip").c_str(), 1), nullptr);
  WriteFile(Path("not.zip"), "this is no zip archive at all, just text");
  EXPECT_EQ(ZipArchiveOpen(Path("not.zip").c_str(), 1), nullptr);
  // A failed append open leaves the file it rejected unchanged.
  EXPECT_EQ(testutil::ReadFile(Path("not.zip")), "this is no zip archive at all, just text");
  // A folder cannot be opened as an archive, nor a path whose parent folder does not exist.
  EXPECT_EQ(ZipArchiveOpen(dir.path().c_str(), 0), nullptr);
  EXPECT_EQ(ZipArchiveOpen(Path("no/such/folder.zip").c_str(), 0), nullptr);
  EXPECT_EQ(ZipArchiveOpen(nullptr, 0), nullptr);
  // A null archive makes close return 0, the same value as a failed close.
  EXPECT_EQ(ZipArchiveClose(nullptr), 0);
}

TEST_F(ZipTest, FilesThatCannotBeStored) {
  ASSERT_EQ(mkdir(Path("folder").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);
  WriteFile(Path("good.log"), "good");
  struct Case {
    std::string path;
    // A missing file fails before any entry is written, so it leaves none.
    bool leavesEntry;  // a file that exists leaves an empty entry of its name
  };
  const Case cases[] = {
      {Path("missing.log"), false},
      {Path("folder"), true},
      {Path("fifo"), true},
      // Reading a process's memory at address 0 fails: a read error, not the end of the file.
      {"/proc/self/mem", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Each case starts a new archive, so the entry counts below refer to that case only.
    ZipArchive* zip = ZipArchiveOpen(archive.c_str(), 0);
    ASSERT_NE(zip, nullptr);
    EXPECT_EQ(ZipArchiveAddFile(zip, c.path.c_str()), 0);
    // A failed add does not spoil the archive: the next add still succeeds and unzip still tests
    // it clean.
    EXPECT_EQ(ZipArchiveAddFile(zip, Path("good.log").c_str()), 1);
    ASSERT_EQ(ZipArchiveClose(zip), 1);

    EXPECT_EQ(Shell("unzip -tqq " + Quote(archive)).exitCode, 0);
    const PyArchive py = Inspect(archive);
    EXPECT_TRUE(py.ok);
    ASSERT_EQ(py.entries.size(), c.leavesEntry ? 2u : 1u);
    if (c.leavesEntry) {
      EXPECT_EQ(py.entries[0].nameHex, Hex(c.path));
      EXPECT_EQ(py.entries[0].size, 0);
    }
    EXPECT_EQ(py.entries.back().nameHex, Hex(Path("good.log")));
  }

  ZipArchive* zip = ZipArchiveOpen(archive.c_str(), 0);
  ASSERT_NE(zip, nullptr);
  // A null name or a null archive is refused with 0, and close still succeeds afterwards.
  EXPECT_EQ(ZipArchiveAddFile(zip, nullptr), 0);
  EXPECT_EQ(ZipArchiveAddFile(nullptr, Path("good.log").c_str()), 0);
  EXPECT_EQ(ZipArchiveClose(zip), 1);
}

// A file without the right to read it, in a child process that is not root.
TEST_F(ZipTest, UnreadableFileLeavesAnEmptyEntry) {
  // The child may run as uid 65534, so the test folder must be writable for any account for it to
  // create out.zip there.
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  const std::string secret = Path("secret.log");
  WriteFile(secret, "not for everyone");
  // With mode 0 the owner, when not root, cannot read the file either, so the child can skip
  // dropping rights when not root.
  ASSERT_EQ(chmod(secret.c_str(), 0), 0);

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // As root, the child drops its supplementary groups, then its gid, then its uid, since after
    // setresuid it could no longer change its groups.
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                           setresuid(65534, 65534, 65534) != 0)) {
      // _exit skips atexit handlers and the parent's gtest state in the forked child. Codes 10 to
      // 13 tell the parent which step failed.
      _exit(10);
    }
    ZipArchive* zip = ZipArchiveOpen(archive.c_str(), 0);
    if (!zip) _exit(11);
    const int added = ZipArchiveAddFile(zip, secret.c_str());
    if (ZipArchiveClose(zip) != 1) _exit(12);
    // Success here means the add was refused (0) while the close still wrote a valid archive.
    _exit(added == 0 ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  const PyArchive py = Inspect(archive);
  EXPECT_TRUE(py.ok);
  ASSERT_EQ(py.entries.size(), 1u);
  EXPECT_EQ(py.entries[0].nameHex, Hex(secret));
  EXPECT_EQ(py.entries[0].size, 0);
}

// Every write of the archive fails: no add and no close may report success.
TEST_F(ZipTest, WriteErrorsFail) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  WriteFile(Path("a.log"), LogText(100000));
  // Opening /dev/full succeeds; every write to it then fails with "no space".
  ZipArchive* zip = ZipArchiveOpen("/dev/full", 0);
  ASSERT_NE(zip, nullptr);
  // 100000 bytes of log text give enough output for the add itself to hit a write, not only the
  // close.
  EXPECT_EQ(ZipArchiveAddFile(zip, Path("a.log").c_str()), 0);
  EXPECT_EQ(ZipArchiveClose(zip), 0);
}

TEST_F(ZipTest, TimesOutsideTheDosRangeAreClamped) {
  struct Case {
    const char* name;
    time_t mtime;
    uint32_t dos;
    const char* pyDate;
    const char* zipinfoDate;
  };
  const Case cases[] = {
      {"old.log", 86400, 0x00210000u, "1980_1_1_0_0_0", "1980 Jan 1 00:00:00"},  // 1970-01-02
      {"future.log", 7258118400, 0xFF9FBF7Du, "2107_12_31_23_59_58",
       "2107 Dec 31 23:59:58"},  // 2200-01-01
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = Path(c.name);
    WriteFile(file, "t");
    SetMtime(file, c.mtime);
    EXPECT_EQ(GetFileDosDateTime(file.c_str()), c.dos);
    ASSERT_EQ(MakeArchive(archive, {file}), std::vector<int>{1});
    const PyArchive py = Inspect(archive);
    ASSERT_EQ(py.entries.size(), 1u);
    EXPECT_EQ(py.entries[0].dateTime, c.pyDate);
    EXPECT_NE(Shell("zipinfo -v " + Quote(archive)).out.find(c.zipinfoDate), std::string::npos);
  }
}

TEST_F(ZipTest, DosDateTimeOfAFile) {
  const std::string file = Path("t.log");
  WriteFile(file, "t");
  SetMtime(file, 1718000003);
  const uint32_t dos = GetFileDosDateTime(file.c_str());
  // The date fields sit in the high 16 bits (year since 1980 in 7 bits, month in 4, day in 5) and
  // the time fields in the low 16 (hour in 5, minute in 6, seconds halved in 5).
  const std::string decoded = std::to_string((dos >> 25) + 1980) + "_" +
                              std::to_string((dos >> 21) & 15) + "_" +
                              std::to_string((dos >> 16) & 31) + "_" +
                              std::to_string((dos >> 11) & 31) + "_" +
                              std::to_string((dos >> 5) & 63) + "_" + std::to_string((dos & 31) * 2);
  EXPECT_EQ(decoded, DateOf(1718000003));
  EXPECT_NE(GetFileDosDateTime(dir.path().c_str()), 0u);  // a folder has a time as well
  // 0 is the error result, for a missing path and for null alike.
  EXPECT_EQ(GetFileDosDateTime(Path("missing").c_str()), 0u);
  EXPECT_EQ(GetFileDosDateTime(nullptr), 0u);
}

// Writing a 4 GiB file takes half a minute, so the zip64 decision is tested on its own: a plain
// entry holds 32-bit sizes, and deflate may grow data that does not compress.
TEST(ZipEntryNeedsZip64, DecidesBySize) {
  struct Case {
    uint64_t size;
    int zip64;
  };
  // The answer changes between 0xF0000000 and 1 MiB below 0xFFFFFFFF, so the cut-off lies
  // somewhere in that range; sizes at or above 2^32 always need zip64.
  const Case cases[] = {
      {0, 0},
      {16385, 0},
      {0xF0000000u, 0},                // 3.75 GiB: even its worst case fits
      {0xFFFFFFFFu - (1u << 20), 1},   // fits, but deflating it may not
      {0xFFFFFFFFu, 1},
      {uint64_t{1} << 32, 1},
      {uint64_t{5} << 30, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ZipEntryNeedsZip64(c.size), c.zip64) << c.size;
  }
}

}  // namespace

TEST(ZipCreateNew, NeverReplacesOrFollowsAnExistingName) {
  TempDir dir;
  const std::string target = dir / "target";
  WriteFile(target, "keep");
  // The symlink points to an existing file. Creating the archive must neither follow it nor write
  // through it, as the checks on target show.
  symlink(target.c_str(), (dir / "link.zip").c_str());
  WriteFile(dir / "file.zip", "old");
  for (const std::string name : {"link.zip", "file.zip"}) {
    EXPECT_EQ(ZipArchiveCreateNew((dir / name).c_str()), nullptr) << name;
    EXPECT_EQ(platform::LastError(), platform::kErrorAlreadyExists) << name;
  }
  EXPECT_EQ(testutil::ReadFile(target), "keep");
  EXPECT_EQ(testutil::ReadFile(dir / "file.zip"), "old");

  const std::string fresh = dir / "new.zip";
  ZipArchive* archive = ZipArchiveCreateNew(fresh.c_str());
  ASSERT_NE(archive, nullptr);
  // The backslash stays in the stored name, as the listing shows.
  EXPECT_EQ(ZipArchiveAddMemory(archive, "a\\b.txt", "abc", 3), 1);
  EXPECT_EQ(ZipArchiveAddFileAs(archive, target.c_str(), "renamed"), 1);
  // Adding through a symlink or a folder is refused with 0 and leaves no entry, unlike
  // ZipArchiveAddFile with a folder, which leaves an empty one. The listing shows only two names.
  EXPECT_EQ(ZipArchiveAddFileAs(archive, (dir / "link.zip").c_str(), "link"), 0);
  EXPECT_EQ(ZipArchiveAddFileAs(archive, dir.path().c_str(), "folder"), 0);
  EXPECT_EQ(ZipArchiveClose(archive), 1);
  struct stat st;
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  // A newly created archive has mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto listing = Shell("unzip -Z1 " + Quote(fresh) + " && unzip -p " + Quote(fresh) + " renamed");
  // unzip -p prints "keep" as stored, with no newline after it.
  EXPECT_EQ(listing.out, "a\\b.txt\nrenamed\nkeep");
}
