// Tests of the system description: against /proc/cpuinfo, os-release, uname -n and id -un,
// with processor and system entries planted in the machine store and the hypervisor bit planted,
// and the Linux answers of the Windows-only helpers.
#include "base/sysinfo.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/registry.h"
#include "periphery_env.h"
#include "platform/registry_store.h"
#include "platform/system_info.h"
#include "testutil.h"

namespace {

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string Collapse(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += c;
  }
  return Trimmed(out);
}

class SysInfoTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv(platform::kRegistryDirVariable, dir_.path().c_str(), 1); }
  void TearDown() override {
    ::unsetenv(platform::kRegistryDirVariable);
    platform::PlantHypervisorBit(std::nullopt);
  }

  // The line and the copy of a describer that writes to a stream.
  std::pair<std::string, std::string> Describe(void (*describe)(std::FILE*, char*, int), int size = 256) {
    char* text = nullptr;
    size_t length = 0;
    std::FILE* out = open_memstream(&text, &length);
    std::string copy(static_cast<size_t>(size) + 1, '\0');
    describe(out, copy.data(), size);
    std::fclose(out);
    std::string line(text, length);
    std::free(text);
    return {line, copy.c_str()};
  }

  // Machine entries can be planted by root only: a test that plants skips first without root.
  void Plant(const std::string& key, const char* name, const std::string& text) {
    ASSERT_EQ(RegistryWriteValue(HKEY_LOCAL_MACHINE, key.c_str(), name, text.c_str(), -1, REG_SZ), 1);
  }

  testutil::TempDir dir_;
};

// The processor line over the machine's own processors: the names are /proc/cpuinfo's "model
// name" lines (the machine name where it has none), under either hypervisor bit.
TEST_F(SysInfoTest, TheProcessorLineNamesTheProcessorsOfCpuinfo) {
  const auto names = testutil::Shell("grep -c '^model name' /proc/cpuinfo");
  int n = std::atoi(names.out.c_str());
  std::string name;
  if (n > 0) {
    // The name shown is the last one read, of the first 64 processors.
    name = testutil::Shell("sed -n 's/^model name[[:space:]]*: *//p' /proc/cpuinfo | head -64 | "
                           "tail -1").out;
  } else {
    n = std::atoi(testutil::Shell("grep -c '^processor' /proc/cpuinfo").out.c_str());
    name = testutil::Shell("uname -m").out;
  }
  if (n > 64) n = 64;
  ASSERT_GT(n, 0);
  std::string expected = n == 1 ? "CPU: " : "CPU: " + std::to_string(n) + " x ";
  expected = (expected + Collapse(name)).substr(0, 63);
  for (const bool hypervisor : {false, true}) {
    SCOPED_TRACE(hypervisor);
    platform::PlantHypervisorBit(hypervisor);
    const auto [line, copy] = Describe(DescribeCpu);
    // The hypervisor note stays within the 63 characters.
    EXPECT_EQ(line, (hypervisor ? (expected + " (virtualized)").substr(0, 63) : expected) + "\n");
    EXPECT_EQ(copy + "\n", line);
  }
}

// The bit is the processor's: the kernel shows the same CPUID bit as cpuinfo's "hypervisor" flag.
TEST(SysInfoHypervisor, TheBitIsTheOneTheKernelShows) {
  const auto flag = testutil::Shell("grep -m1 '^flags' /proc/cpuinfo | grep -cw hypervisor");
  EXPECT_EQ(IsHypervisorPresent(), std::atoi(flag.out.c_str()) > 0 ? 1 : 0) << flag.out;
  platform::PlantHypervisorBit(true);
  EXPECT_EQ(IsHypervisorPresent(), 1);
  platform::PlantHypervisorBit(false);
  EXPECT_EQ(IsHypervisorPresent(), 0);
  platform::PlantHypervisorBit(std::nullopt);
  EXPECT_EQ(IsHypervisorPresent(), std::atoi(flag.out.c_str()) > 0 ? 1 : 0);
}

TEST_F(SysInfoTest, PlantedProcessorEntriesWinOverTheView) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting machine entries needs root";
  const std::string base = "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\";
  for (const bool hypervisor : {false, true}) {
    SCOPED_TRACE(hypervisor);
    platform::PlantHypervisorBit(hypervisor);
    const std::string note = hypervisor ? " (virtualized)" : "";
    for (int i = 0; i < 4; ++i)
      Plant(base + std::to_string(i), "ProcessorNameString", "  Acme   Turbo  9000  ");
    EXPECT_EQ(Describe(DescribeCpu).first, "CPU: 4 x Acme Turbo 9000" + note + "\n");
    // A long name keeps the whole line within 63 characters, the note cut first.
    Plant(base + "0", "ProcessorNameString", std::string(100, 'n'));
    ASSERT_EQ(RegistryDeleteTree(HKEY_LOCAL_MACHINE, (base + "1").c_str()), 1);
    EXPECT_EQ(Describe(DescribeCpu).first, "CPU: " + std::string(58, 'n') + "\n");
    Plant(base + "0", "ProcessorNameString", std::string(40, 'n'));
    EXPECT_EQ(Describe(DescribeCpu).first, "CPU: " + std::string(40, 'n') + note + "\n");
    Plant(base + "0", "ProcessorNameString", std::string(50, 'n'));
    EXPECT_EQ(Describe(DescribeCpu).first,
              ("CPU: " + std::string(50, 'n') + note).substr(0, 63) + "\n");
    // Without entry 0: nothing, buffer untouched.
    ASSERT_EQ(RegistryDeleteTree(HKEY_LOCAL_MACHINE, (base + "0").c_str()), 1);
    char buffer[8] = "keep";
    DescribeCpu(stdout, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "keep");
  }
}

TEST_F(SysInfoTest, TheSystemLineIsTheOsReleaseName) {
  const auto pretty = testutil::Shell(". /etc/os-release && printf %s \"$PRETTY_NAME\"");
  const auto [line, copy] = Describe(DescribeOs);
  EXPECT_EQ(line, pretty.out + "\n");
  EXPECT_EQ(copy, pretty.out);
  if (::geteuid() != 0) GTEST_SKIP() << "planting machine entries needs root";
  const std::string key = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  Plant(key, "ProductName", " Planted OS \r\n");
  Plant(key, "CSDVersion", "  Pack 2 ");
  EXPECT_EQ(Describe(DescribeOs, 12).first, "Planted OS (Pack 2)\n");
  EXPECT_EQ(Describe(DescribeOs, 12).second, "Planted OS ");
}

TEST_F(SysInfoTest, TheUserIsTheHostAndTheEffectiveAccount) {
  // The kernel's host name (no name service asked), to its first dot.
  const std::string host = Trimmed(testutil::Shell("uname -n | cut -d. -f1").out).substr(0, 15);
  const std::string user = Trimmed(testutil::Shell("id -un").out);
  const auto [line, copy] = Describe(DescribeUser);
  EXPECT_EQ(line, host + "\\" + user + "\n");
  EXPECT_EQ(copy, "User: " + host + "\\" + user);
  char sam[64];
  ASSERT_EQ(GetUserNameSam(sam, sizeof sam), 1);
  EXPECT_EQ(sam, host + "\\" + user);
  WChar wide[64];
  ASSERT_EQ(GetUserNameSamW(wide, 64), 1);
  const std::string joined = host + "\\" + user;
  EXPECT_EQ(std::u16string(wide), std::u16string(joined.begin(), joined.end()));
  char small[3] = "xy";
  EXPECT_EQ(GetUserNameSam(small, 0), 0);
  EXPECT_STREQ(small, "xy");
  EXPECT_EQ(GetUserNameSam(small, 3), 0);
  EXPECT_STREQ(small, "");
}

TEST_F(SysInfoTest, LoggedFormsGoToTheTextLog) {
  periphery::Env env;
  env.Set(platform::kRegistryDirVariable, dir_.path());
  const auto r = env.Drive({"describe", "user", "log", "0", "describe", "os", "log", "0", "describe",
                            "cpu", "log", "0"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string log = testutil::ReadFile(env.LogFolder() + "/periphery_driver.log");
  const std::string user = Trimmed(testutil::Shell("id -un").out);
  EXPECT_NE(log.find("] logged in as "), std::string::npos) << log;
  EXPECT_NE(log.find("\\" + user + "\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] running on "), std::string::npos);
  EXPECT_NE(log.find("] CPU: "), std::string::npos);
  EXPECT_EQ(r.out, "copy:\ncopy:\ncopy:\n");
}

TEST(SysInfoHelpers, WindowsOnlyFunctionsGiveTheirLinuxAnswers) {
  EXPECT_EQ(SetConsoleWindow(1), 0);
  EXPECT_EQ(SetConsoleWindow(0), 0);
  EXPECT_EQ(SetShutdownBlockReason(nullptr, "reason"), 0);
  EXPECT_EQ(SetShutdownBlockReason(nullptr, nullptr), 0);
  EXPECT_EQ(GetWindowsVersion(), 0);
  EXPECT_EQ(GetWindowsVersion(), GetWindowsVersion());
  EXPECT_EQ(IsDwmCompositionEnabled(), 0);
  EXPECT_EQ(SetWindowThemeDyn(nullptr, u"Explorer", nullptr), 0x80070005u);
  const std::string machine = Trimmed(testutil::Shell("uname -m").out);
  const uint16_t expected = machine == "x86_64" ? 9 : machine == "aarch64" ? 12 : GetNativeArchitecture();
  EXPECT_EQ(GetNativeArchitecture(), expected);

  const int fd = memfd_create("section", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 12345), 0);
  EXPECT_EQ(GetSectionSize(fd), 12345u);
  ::close(fd);
  EXPECT_EQ(GetSectionSize(-1), 0u);
  EXPECT_EQ(GetSectionSize(0 + 1000), 0u);
}

}  // namespace
