// Tests of product registration, through the periphery driver (the program's own path and folder
// go into the values).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "periphery_env.h"
#include "testutil.h"

namespace {

class ProductTest : public ::testing::Test {
 protected:
  std::string Machine() const { return testutil::ReadFile(env_ / "reg/machine.reg"); }
  std::string User() const { return testutil::ReadFile(env_ / "reg/user.reg"); }
  periphery::Env env_;
};

TEST_F(ProductTest, RegistersTypesDefaultsPathAndVersionOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "machine writes need root";
  EXPECT_EQ(env_.Results({"register"}), std::vector<std::string>{"1 0"});
  const std::string machine = Machine();
  const std::string program = env_.program();
  for (const std::string& expected : std::vector<std::string>{
           "[SOFTWARE\\Classes\\.kda]\n@=hex(1):" , "[SOFTWARE\\Classes\\ZARN.Adapter\\DefaultIcon]\n",
           "[SOFTWARE\\Classes\\.kdp]\n", "[SOFTWARE\\Classes\\ZARN.Profil]\n",
           "[SOFTWARE\\HALDEN SYSTEMS\\QORDEX]\n", "\"Version\"=dword:00030012\n",
           "[System\\CurrentControlSet\\Control\\Session Manager\\Environment]\n"
           "\"ZARNPATH\"=sz:\"" + env_.bin() + "/\"\n"}) {
    EXPECT_NE(machine.find(expected), std::string::npos) << expected << "\n" << machine;
  }
  // The values themselves, as the registry layer reads them back.
  const std::string icon = program + ",0";
  std::string hex;
  for (unsigned char c : icon) {
    char two[4];
    std::snprintf(two, sizeof two, "%s%02x", hex.empty() ? "" : ",", c);
    hex += two;
  }
  EXPECT_NE(machine.find("[SOFTWARE\\Classes\\ZARN.Dialog\\DefaultIcon]\n@=hex(1):" + hex + "\n"),
            std::string::npos);
  EXPECT_NE(User().find("[SOFTWARE\\HALDEN SYSTEMS\\QORDEX]\n@=hex(1):"), std::string::npos);

  // A second run sets the same values and finds the version in place.
  EXPECT_EQ(env_.Results({"register"}), std::vector<std::string>{"30012 0"});
  EXPECT_EQ(Machine(), machine);
}

// A stored version that is not exactly the product's number (the same bytes at other places
// included) is rewritten, and the run answers the write's 1.
TEST_F(ProductTest, AnotherStoredVersionIsRewritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "machine writes need root";
  for (const char* stored : {"03000012", "00120003", "12000300", "00030013", "01030012"}) {
    SCOPED_TRACE(stored);
    testutil::WriteFile(env_ / "reg/machine.reg",
                        std::string("[SOFTWARE\\HALDEN SYSTEMS\\QORDEX]\n\"Version\"=dword:") +
                            stored + "\n");
    EXPECT_EQ(env_.Results({"register"}), std::vector<std::string>{"1 0"});
    const std::string machine = Machine();
    EXPECT_NE(machine.find("\"Version\"=dword:00030012\n"), std::string::npos) << machine;
    EXPECT_EQ(machine.find(stored), std::string::npos) << machine;
  }
}

TEST_F(ProductTest, WithoutRootOnlyTheUserDefaultIsWritten) {
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((env_ / "reg").c_str(), 65534, 65534), 0);
  }
  EXPECT_EQ(env_.Results({"register"}, periphery::AsNobody()), std::vector<std::string>{"0 5"});
  EXPECT_FALSE(testutil::Exists(env_ / "reg/machine.reg"));
  EXPECT_NE(User().find("[SOFTWARE\\HALDEN SYSTEMS\\QORDEX]\n@=hex(1):5a,41,52,4e,20,43,6c,69,65,6e,74\n"),
            std::string::npos)
      << User();
  ::unlink((env_ / "reg/user.reg").c_str());
  env_.Results({"userdefault"}, periphery::AsNobody());
  EXPECT_NE(User().find("5a,41,52,4e,20,43,6c,69,65,6e,74"), std::string::npos);
}

}  // namespace
