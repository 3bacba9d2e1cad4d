// The fax job table (slots, growth, the SFF header search over chunks, concurrent reservations)
// and the plug-in binding, the latter in copies of the fax driver with test plug-ins beside them.
#include "fax/jobs.h"
#include "fax/sff.h"
#include "fax/tiff.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

using namespace testutil;

namespace {

// Frees every slot a test reserved, also when the test fails half-way.
struct Slots {
  std::vector<int> held;
  ~Slots() {
    for (int s : held) FaxFreeJob(s);
  }
  int Alloc() {
    int s = FaxAllocJob();
    if (s >= 0) held.push_back(s);
    return s;
  }
};

std::string Held(int slot) {
  const FaxJob* job = FaxGetJob(slot);
  return job && job->data ? std::string(reinterpret_cast<const char*>(job->data),
                                        static_cast<size_t>(job->used))
                          : std::string();
}

int Add(int slot, const std::string& bytes) {
  return FaxAddJobData(slot, reinterpret_cast<const uint8_t*>(bytes.data()),
                       static_cast<int>(bytes.size()));
}

TEST(FaxJobs, LowestFreeSlotFirstAndFreedSlotReused) {
  Slots s;
  for (int i = 0; i < 6; ++i) ASSERT_EQ(s.Alloc(), i);
  FaxFreeJob(5);
  FaxFreeJob(3);
  EXPECT_EQ(FaxAllocJob(), 3);
  EXPECT_EQ(FaxAllocJob(), 5);
}

TEST(FaxJobs, InvalidAndFreeSlotsAreRefused) {
  Slots s;
  const testutil::TempDir dir;
  const std::string sff = dir / "x.sff";
  int slot = s.Alloc();
  ASSERT_EQ(slot, 0);
  for (int bad : {-1, 256, 1000, 1}) {  // 1 is free
    FaxFreeJob(bad);
    EXPECT_EQ(FaxAddJobData(bad, reinterpret_cast<const uint8_t*>("Sfff"), 4), 0) << bad;
    int pages = 42;
    EXPECT_EQ(FaxConvertJob(bad, sff.c_str(), 15, &pages), 0) << bad;
    EXPECT_EQ(pages, 42);
  }
  EXPECT_EQ(FaxGetJob(-1), nullptr);
  EXPECT_EQ(FaxGetJob(256), nullptr);
  EXPECT_EQ(FaxAllocJob(), 1);  // the free-slot calls reserved nothing
  s.held.push_back(1);
}

TEST(FaxJobs, BadCountsAndBytesAreRefused) {
  Slots s;
  int slot = s.Alloc();
  EXPECT_EQ(FaxAddJobData(slot, nullptr, 5), 0);
  EXPECT_EQ(FaxAddJobData(slot, reinterpret_cast<const uint8_t*>("Sfff"), -1), 0);
  EXPECT_EQ(FaxAddJobData(slot, nullptr, 0), 1);
  ASSERT_EQ(Add(slot, "Sfff"), 1);
  // A count that would take the slot past an int is refused, and the bytes stay.
  EXPECT_EQ(FaxAddJobData(slot, reinterpret_cast<const uint8_t*>("x"), 0x7FFFFFFF), 0);
  EXPECT_EQ(Held(slot), "Sfff");
}

TEST(FaxJobs, HeaderSearchAndAppending) {
  Slots s;
  int slot = s.Alloc();
  EXPECT_EQ(Add(slot, "0123456789"), 1);  // no header: nothing stored
  EXPECT_EQ(FaxGetJob(slot)->used, 0);
  EXPECT_EQ(FaxGetJob(slot)->data != nullptr, true);  // the buffer grew all the same
  EXPECT_EQ(FaxGetJob(slot)->capacity, 16384);
  EXPECT_EQ(Add(slot, "abcSfffdata"), 1);
  EXPECT_EQ(Held(slot), "Sfffdata");
  EXPECT_EQ(Add(slot, "xxSfff"), 1);  // later chunks are appended whole
  EXPECT_EQ(Held(slot), "Sfffdataxx" "Sfff");
}

TEST(FaxJobs, GrowsInWholeStepsAndFreesBuffer) {
  Slots s;
  int slot = s.Alloc();
  std::string big = "Sfff" + std::string(19996, 'z');
  ASSERT_EQ(Add(slot, big), 1);
  EXPECT_EQ(FaxGetJob(slot)->used, 20000);
  EXPECT_EQ(FaxGetJob(slot)->capacity, 32768);
  ASSERT_EQ(Add(slot, std::string(12768, 'y')), 1);
  EXPECT_EQ(FaxGetJob(slot)->capacity, 32768);
  ASSERT_EQ(Add(slot, "y"), 1);
  EXPECT_EQ(FaxGetJob(slot)->capacity, 49152);
  FaxFreeJob(slot);
  FaxFreeJob(slot);  // a second free of the same slot changes nothing
  EXPECT_EQ(FaxGetJob(slot)->inUse, 0);
  EXPECT_EQ(FaxGetJob(slot)->data, nullptr);
  int again = s.Alloc();
  EXPECT_EQ(again, slot);
  EXPECT_EQ(FaxGetJob(again)->used, 0);
  EXPECT_EQ(FaxGetJob(again)->capacity, 0);
}

TEST(FaxJobs, SecondInitKeepsSlotsInUse) {
  Slots s;
  int slot = s.Alloc();
  ASSERT_EQ(Add(slot, "Sfff kept"), 1);
  EXPECT_EQ(FaxInit(), 1);
  EXPECT_EQ(FaxInit(), 1);
  EXPECT_EQ(FaxGetJob(slot)->inUse, 1);
  EXPECT_EQ(Held(slot), "Sfff kept");
  EXPECT_EQ(FaxAllocJob(), slot + 1);  // the reserved slot stays reserved
  s.held.push_back(slot + 1);
  FaxExit();  // changes nothing
  EXPECT_EQ(Held(slot), "Sfff kept");
}

TEST(FaxJobs, ConvertOfSlotWithoutBytesIsRefused) {
  Slots s;
  const testutil::TempDir dir;
  const std::string sff = dir / "x.sff";
  int slot = s.Alloc();
  int pages = 42;
  EXPECT_EQ(FaxConvertJob(slot, sff.c_str(), 15, &pages), 0);
  EXPECT_EQ(pages, 42);
  ASSERT_EQ(Add(slot, "no header here"), 1);
  EXPECT_EQ(FaxConvertJob(slot, sff.c_str(), 15, &pages), 0);
  EXPECT_EQ(pages, 42);
}

// A real SFF document behind a random preamble, cut into random chunks (some of them inside
// "Sfff", some empty), comes back byte for byte from its header on.
TEST(FaxJobs, ChunkedDocumentComesBackFromItsHeader) {
  std::mt19937 rng(20261216);
  Bmp pages[2] = {};
  for (Bmp& page : pages) {
    ASSERT_EQ(BmpInit(&page, 1728, 1100, kBmpWhite), 1);
    for (int y = 0; y < page.height; y += 3) {
      for (int x = static_cast<int>(rng() % 1700); x < 1728; x += 1 + static_cast<int>(rng() % 97)) {
        BmpSetPixel(&page, x, y, kBmpBlack);
      }
    }
  }
  int size = 0;
  uint8_t* sff = SFFCreate(pages, 2, &size);
  for (Bmp& page : pages) BmpFree(&page);
  ASSERT_NE(sff, nullptr);
  const std::string document(reinterpret_cast<const char*>(sff), static_cast<size_t>(size));
  std::free(sff);
  ASSERT_GT(document.size(), 16384u);  // the slot grows several times
  for (int round = 0; round < 40; ++round) {
    // A preamble of noise that may end in a beginning of the header, but never holds all of it.
    std::string preamble;
    size_t length = rng() % 3000;
    for (size_t i = 0; i < length; ++i) preamble += "SfxSSfA"[rng() % 7];
    preamble += std::string("SSfSff").substr(0, rng() % 7);
    for (size_t at; (at = preamble.find("Sfff")) != std::string::npos;) preamble[at + 3] = 'x';
    std::string stream = preamble + document;
    Slots s;
    int slot = s.Alloc();
    ASSERT_GE(slot, 0);
    size_t at = 0;
    // Chunks of 0 to 4 bytes around the header, larger ones elsewhere.
    while (at < stream.size()) {
      bool nearHeader = at + 8 > preamble.size() && at < preamble.size() + 8;
      size_t n = nearHeader ? rng() % 5 : 1 + rng() % 9000;
      n = std::min(n, stream.size() - at);
      ASSERT_EQ(Add(slot, stream.substr(at, n)), 1);
      at += n;
    }
    ASSERT_EQ(Held(slot).size(), document.size()) << "round " << round;
    EXPECT_TRUE(Held(slot) == document) << "round " << round;
    EXPECT_EQ(FaxGetJob(slot)->capacity % 16384, 0);
  }
}

TEST(FaxJobs, ConvertJobWritesTheCollectedDocument) {
  Bmp pages[2] = {};
  for (Bmp& page : pages) {
    ASSERT_EQ(BmpInit(&page, 1728, 800, kBmpWhite), 1);
    for (int x = 100; x < 900; ++x) BmpSetPixel(&page, x, 400, kBmpBlack);
  }
  int size = 0;
  uint8_t* sff = SFFCreate(pages, 2, &size);
  for (Bmp& page : pages) BmpFree(&page);
  ASSERT_NE(sff, nullptr);
  Slots s;
  int slot = s.Alloc();
  ASSERT_EQ(Add(slot, "ATZ\r\n"), 1);
  ASSERT_EQ(FaxAddJobData(slot, sff, size), 1);
  TempDir dir;
  std::string dest = dir / "job.sff";
  int count = 0;
  EXPECT_EQ(FaxConvertJob(slot, dest.c_str(), 15, &count), 15);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(ReadFile(dest), std::string(reinterpret_cast<char*>(sff), static_cast<size_t>(size)));
  EXPECT_TRUE(Exists(dir / "job.pdf") && Exists(dir / "job.tif") && Exists(dir / "job.png"));
  std::free(sff);
}

TEST(FaxJobs, ConcurrentReservationsNeverShareASlot) {
  constexpr int kThreads = 8, kEach = 32;
  std::vector<std::vector<int>> got(kThreads);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) got[t].push_back(FaxAllocJob());
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  std::set<int> all;
  for (auto& v : got) {
    for (int s : v) {
      EXPECT_GE(s, 0);
      EXPECT_TRUE(all.insert(s).second) << "slot " << s << " given twice";
    }
  }
  EXPECT_EQ(all.size(), 256u);
  EXPECT_EQ(FaxAllocJob(), -1);
  // Concurrent frees of the same slots free each once.
  threads.clear();
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int s = 0; s < 256; ++s) FaxFreeJob(s);
    });
  }
  for (auto& th : threads) th.join();
  for (int s = 0; s < 256; ++s) EXPECT_EQ(FaxGetJob(s)->inUse, 0);
}

// ---- The binding, in a copy of the driver whose folder holds what a test plants ----

class FaxBinding : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = dir_ / "bin";
    mkdir(bin_.c_str(), 0755);
    mkdir((bin_ + "/tools").c_str(), 0755);
    mkdir((dir_ / "data").c_str(), 0755);
    mkdir((dir_ / "tmp").c_str(), 0700);
    ASSERT_EQ(Shell("cp " + Quote(Program("fax_driver")) + " " + Quote(bin_)).exitCode, 0);
  }
  void Plant(const std::string& fixture, const std::string& where, mode_t mode = 0755) {
    std::string to = bin_ + "/" + where;
    ASSERT_EQ(Shell("cp " + Quote(std::string(KALDERO_LIB_DIR) + "/docraster_" + fixture +
                        ".so") +
                    " " + Quote(to))
                  .exitCode,
              0);
    chmod(to.c_str(), mode);
  }
  RunResult Driver(const std::vector<std::string>& args, const std::string& cwd = "") {
    std::vector<std::string> argv = {bin_ + "/fax_driver"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions o;
    o.env = {{"PROGRAMDATA", dir_ / "data"},
             {"APPDATA", dir_ / "data"},
             {"TMPDIR", dir_ / "tmp"},
             {"XDG_RUNTIME_DIR", dir_ / "tmp"},
             {"DOCRASTER_CALLS", dir_ / "calls"},
             {"LD_LIBRARY_PATH", std::nullopt}};
    o.cwd = cwd;
    return testutil::Run(argv, o);
  }
  TempDir dir_;
  std::string bin_;
};

TEST_F(FaxBinding, PluginInToolsIsBoundAndLogged) {
  Plant("fail", "tools/docraster.so");
  RunResult r = Driver({"init"});
  EXPECT_EQ(r.out, "init=1 pdf=1\n");
  EXPECT_NE(r.err.find("PDF support enabled"), std::string::npos) << r.err;
  r = Driver({"raster", dir_ / "a.tif", dir_ / "a.pdf"});
  EXPECT_EQ(r.out, "raster=7\n");
  EXPECT_EQ(ReadFile(dir_ / "calls"), "200\n");
}

// An entry bound by an earlier binding, whose plug-in is gone when FaxInit binds again, is kept
// but not logged: only a binding that finds the entry logs it.
TEST_F(FaxBinding, AnEntryBoundEarlierIsNotLoggedAgain) {
  Plant("fail", "tools/docraster.so");
  RunResult r = Driver({"load-init", bin_ + "/tools/docraster.so"});
  EXPECT_EQ(r.out, "load=1 init=1 pdf=1\n");
  EXPECT_EQ(r.err.find("PDF support enabled"), std::string::npos) << r.err;
}

// FaxLoadPdfPlugin tells whether this binding found the entry: with no plug-in to load now, the
// result is 0, while the entry an earlier binding set stays.
TEST_F(FaxBinding, ALoadThatFindsNoPluginNowAnswersZeroAndKeepsTheEarlierEntry) {
  Plant("fail", "tools/docraster.so");
  EXPECT_EQ(Driver({"load-load", bin_ + "/tools/docraster.so"}).out, "load=1 load=0 pdf=1\n");
}

TEST_F(FaxBinding, FallbackBesideTheProgram) {
  Plant("empty", "docraster.so");
  EXPECT_EQ(Driver({"load"}).out, "load=1\n");
  // tools/ comes first.
  Plant("noentry", "tools/docraster.so");
  EXPECT_EQ(Driver({"load"}).out, "load=0\n");
}

TEST_F(FaxBinding, NoPluginLogsNothing) {
  RunResult r = Driver({"init"});
  EXPECT_EQ(r.out, "init=1 pdf=0\n");
  EXPECT_EQ(r.err.find("PDF support"), std::string::npos) << r.err;
  EXPECT_EQ(Driver({"load"}).out, "load=0\n");
}

TEST_F(FaxBinding, PluginWithoutEntryIsNotBound) {
  Plant("noentry", "tools/docraster.so");
  RunResult r = Driver({"init"});
  EXPECT_EQ(r.out, "init=1 pdf=0\n");
  EXPECT_EQ(r.err.find("PDF support"), std::string::npos);
}

TEST_F(FaxBinding, PluginInTheCurrentFolderIsNotLoaded) {
  std::string cwd = dir_ / "cwd";
  mkdir(cwd.c_str(), 0755);
  mkdir((cwd + "/tools").c_str(), 0755);
  for (const char* where : {"/docraster.so", "/tools/docraster.so"}) {
    ASSERT_EQ(Shell("cp " + Quote(std::string(KALDERO_LIB_DIR) + "/docraster_fail.so") + " " +
                    Quote(cwd + where))
                  .exitCode,
              0);
  }
  EXPECT_EQ(Driver({"init"}, cwd).out, "init=1 pdf=0\n");
}

TEST_F(FaxBinding, PluginOthersMayWriteIsNotLoaded) {
  Plant("fail", "tools/docraster.so", 0757);
  chmod((bin_ + "/tools/docraster.so").c_str(), 0757);
  EXPECT_EQ(Driver({"load"}).out, "load=0\n");
  chmod((bin_ + "/tools/docraster.so").c_str(), 0775);  // group-writable is the installation's
  EXPECT_EQ(Driver({"load"}).out, "load=1\n");
  chmod((bin_ + "/tools").c_str(), 0777);
  EXPECT_EQ(Driver({"load"}).out, "load=0\n");
}

// What is judged is the file a link leads to and every folder above it, up to '/'.
TEST_F(FaxBinding, PluginThroughALinkOrAnOpenParentFolder) {
  mkdir((dir_ / "open").c_str(), 0755);
  Plant("fail", "../open/docraster.so");
  chmod((dir_ / "open").c_str(), 0777);
  symlink((dir_ / "open/docraster.so").c_str(), (bin_ + "/tools/docraster.so").c_str());
  EXPECT_EQ(Driver({"load"}).out, "load=0\n");
  unlink((bin_ + "/tools/docraster.so").c_str());
  Plant("fail", "tools/docraster.so");
  EXPECT_EQ(Driver({"load"}).out, "load=1\n");
  chmod(dir_.path().c_str(), 0777);  // the program's folder lies in a folder others may write
  EXPECT_EQ(Driver({"load"}).out, "load=0\n");
  chmod(dir_.path().c_str(), 01777);  // sticky: our own folder in it stays ours
  EXPECT_EQ(Driver({"load"}).out, "load=1\n");
  chmod(dir_.path().c_str(), 0700);
}

// FaxConvert's PDF road with test plug-ins: one that writes a fixture TIFF, one that fails with 7,
// one that claims success and writes nothing.
TEST_F(FaxBinding, ConvertThroughTestPlugins) {
  std::string pdf = dir_ / "doc.pdf", fixture = dir_ / "fixture.tif";
  WriteFile(pdf, "%PDF-1.4 not rendered by the test plug-ins\n");
  Bmp pages[2] = {};
  for (Bmp& page : pages) ASSERT_EQ(BmpInit(&page, 1654, 2339, kBmpWhite), 1);
  ASSERT_EQ(TIFFWritePages(fixture.c_str(), pages, 2), 1);
  for (Bmp& page : pages) BmpFree(&page);
  struct Case {
    const char* plugin;
    const char* out;
    const char* log;
  } cases[] = {
      {"copy", "convert=15 pages=2\n", nullptr},
      {"fail", "convert=0 pages=0\n", "fax error: can't convert PDF to TIFF (error 7)"},
      {"empty", "convert=0 pages=0\n", "fax error: "},
  };
  for (const Case& c : cases) {
    Plant(c.plugin, "tools/docraster.so");
    std::vector<std::string> argv = {bin_ + "/fax_driver", "convert", pdf, dir_ / "out.sff", "15"};
    RunOptions o;
    o.env = {{"PROGRAMDATA", dir_ / "data"}, {"TMPDIR", dir_ / "tmp"},
             {"XDG_RUNTIME_DIR", dir_ / "tmp"}, {"DOCRASTER_FIXTURE", fixture},
             {"DOCRASTER_CALLS", dir_ / "calls"}};
    RunResult r = testutil::Run(argv, o);
    EXPECT_EQ(r.out, c.out) << c.plugin << r.err;
    if (c.log) {
      EXPECT_NE(r.err.find(c.log), std::string::npos) << c.plugin << r.err;
    }
  }
  EXPECT_EQ(ReadFile(dir_ / "calls"), "200\n200\n200\n");
  EXPECT_EQ(Shell("tiffinfo " + Quote(dir_ / "out.tif") +
                  " | grep -c 'Image Width: 1728 Image Length: 2338'").out,
            "2\n");
}

TEST_F(FaxBinding, AllSlotsTakenLogsNoResources) {
  RunResult r = Driver({"alloc"});
  EXPECT_EQ(r.out, "last=-1\n");
  EXPECT_NE(r.err.find("fax error: no resources available"), std::string::npos) << r.err;
}

}  // namespace
