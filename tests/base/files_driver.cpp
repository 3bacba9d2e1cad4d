// Child process of the files and profile tests, for what happens once per process (finding the
// profile, the temporary-name counter, the key file of protected values). Runs the commands given
// as arguments in order, one result line each on standard output:
//   path | locate NAME | tid
//   getstring S K SIZE | getpath S K SIZE | getprotected S K SIZE | getint S K | getint64 S K
//   getbool S K | getstruct S K SIZE (prints the bytes in hex, or "fail")
//   setstring S K V | setpath S K V | setprotected S K V | setint S K N | setint64 S K N
//   setbool S K N | setstruct S K HEX | removeempty S | readname FILE
//   tempfile EXT SIZE (prints "<name>|<full name of the newest file>" or "NULL")
//   plant TARGET (links the first temporary name of this thread to TARGET)
//   appdata MODE | logmode MODE | logsyserror LABEL CODE | keyinforce
//   crypt HEX | protect HEX (the bytes encrypted, in hex)
// A section or value "-" stands for NULL.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "base/blowfish.h"
#include "base/files.h"
#include "base/log.h"
#include "base/profile.h"
#include "platform/folders.h"
#include "platform/tempfile.h"

namespace {

const char* Null(const char* s) { return std::strcmp(s, "-") == 0 ? nullptr : s; }

std::string Hex(const unsigned char* p, size_t n) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02X", p[i]);
    out += two;
  }
  return out;
}

std::string Unhex(const char* hex) {
  std::string out;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
    out.push_back(static_cast<char>(HexDigitValue(hex[i]) << 4 | HexDigitValue(hex[i + 1])));
  return out;
}

// Runs the command at argv[i]; returns the number of arguments it took, 0 for an unknown one.
int Run(char** argv, int i, int argc) {
  const std::string cmd = argv[i];
  const int left = argc - i - 1;
  auto arg = [&](int n) { return argv[i + n]; };
  std::string buf;
  auto sized = [&](int n) {
    buf.assign(static_cast<size_t>(std::atoi(arg(n))) + 1, '\0');
    return buf.data();
  };
  if (cmd == "path") {
    std::printf("%s\n", ProfileGetPath());
    return 1;
  }
  if (cmd == "tid") {
    std::printf("%08x\n", platform::CurrentThreadId());
    return 1;
  }
  if (cmd == "keyinforce") {
    BlowfishKeySetting key;
    std::printf("%d\n", BlowfishGetKeyInForce(&key));
    return 1;
  }
  if (left >= 1) {
    // The cipher on the bytes given in hex: "crypt" under a fixed test key with the start value in
    // force, "protect" under the key and start value in force.
    if (cmd == "crypt" || cmd == "protect") {
      std::string data = Unhex(arg(1));
      static const uint8_t kTestKey[] = "0123456789abcdef";
      uint8_t* bytes = reinterpret_cast<uint8_t*>(data.data());
      if (cmd == "crypt") BlowfishCryptBuffer(kTestKey, 16, bytes, static_cast<int>(data.size()), 0);
      else BlowfishCryptProtected(bytes, static_cast<int>(data.size()), 0);
      std::printf("%s\n", Hex(bytes, data.size()).c_str());
      return 2;
    }
    if (cmd == "locate") return std::printf("%d\n", ProfileLocate(Null(arg(1)))), 2;
    if (cmd == "removeempty") return ProfileRemoveEmptyKeys(Null(arg(1))), std::printf("done\n"), 2;
    if (cmd == "readname") return std::printf("%s\n", ProfileReadName(arg(1))), 2;
    if (cmd == "logmode") return LogSetMode(std::atoi(arg(1))), std::printf("done\n"), 2;
    if (cmd == "appdata") {
      char folder[260];
      const int ok = GetAppDataFolder(folder, sizeof folder, std::atoi(arg(1)));
      std::printf("%d %s\n", ok, ok ? folder : "");
      return 2;
    }
    if (cmd == "plant") {
      char folder[260];
      platform::TemporaryFolder(folder, sizeof folder);
      char name[300];
      std::snprintf(name, sizeof name, "%s/zarn%08x%08x.tmp", folder, platform::CurrentThreadId(), 0u);
      std::printf("%d %s\n", symlink(arg(1), name) == 0, name);
      return 2;
    }
  }
  if (left >= 2) {
    const char* s = Null(arg(1));
    const char* k = arg(2);
    if (cmd == "getint") return std::printf("%d\n", ProfileGetInt(s, k)), 3;
    if (cmd == "getint64")
      return std::printf("%llu\n", static_cast<unsigned long long>(ProfileGetInt64(s, k))), 3;
    if (cmd == "getbool") return std::printf("%d\n", ProfileGetBool(s, k)), 3;
    if (cmd == "tempfile") {
      const int size = std::atoi(k);
      char name[300] = "untouched";
      std::FILE* f = CreateTempFile(size ? name : nullptr, size, Null(arg(1)));
      if (!f) return std::printf("NULL\n"), 3;
      std::fputs("x", f);
      std::fclose(f);
      std::printf("%s\n", size ? name : "");
      return 3;
    }
    if (cmd == "logsyserror")
      return LogSystemError(arg(1), static_cast<unsigned>(std::strtoul(k, nullptr, 0))),
             std::printf("done\n"), 3;
  }
  if (left >= 3) {
    const char* s = Null(arg(1));
    const char* k = arg(2);
    const char* v = Null(arg(3));
    if (cmd == "getstring") return std::printf("%s\n", ProfileGetString(s, k, sized(3), std::atoi(arg(3)))), 4;
    if (cmd == "getpath") return std::printf("%s\n", ProfileGetFilePath(s, k, sized(3), std::atoi(arg(3)))), 4;
    if (cmd == "getprotected")
      return std::printf("%s\n", ProfileGetProtected(s, k, sized(3), std::atoi(arg(3)))), 4;
    if (cmd == "getstruct") {
      const int size = std::atoi(arg(3));
      std::string data(static_cast<size_t>(size), '\0');
      if (ProfileGetStruct(s, k, data.data(), size))
        std::printf("%s\n", Hex(reinterpret_cast<const unsigned char*>(data.data()), data.size()).c_str());
      else
        std::printf("fail\n");
      return 4;
    }
    if (cmd == "setstring") return std::printf("%d\n", ProfileSetString(s, k, v)), 4;
    if (cmd == "setpath") return std::printf("%d\n", ProfileSetFilePath(s, k, v)), 4;
    if (cmd == "setprotected") return std::printf("%d\n", ProfileSetProtected(s, k, v)), 4;
    if (cmd == "setint") return std::printf("%d\n", ProfileSetInt(s, k, std::atoi(arg(3)))), 4;
    if (cmd == "setint64")
      return std::printf("%d\n", ProfileSetInt64(s, k, std::strtoull(arg(3), nullptr, 10))), 4;
    if (cmd == "setbool") return std::printf("%d\n", ProfileSetBool(s, k, std::atoi(arg(3)))), 4;
    if (cmd == "setstruct") {
      const std::string data = Unhex(arg(3));
      return std::printf("%d\n", ProfileSetStruct(s, k, data.data(), static_cast<int>(data.size()))), 4;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc;) {
    const int used = Run(argv, i, argc);
    if (used == 0) {
      std::fprintf(stderr, "unknown command or missing arguments: %s\n", argv[i]);
      return 2;
    }
    std::fflush(stdout);
    i += used;
  }
  return 0;
}
