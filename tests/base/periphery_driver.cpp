// Child process of the spool, snapshot, binary log, registry, product, system and process tests:
// the profile, the log and the binary log are found once per process. Runs the commands given as
// arguments in order, each printing one result line on standard output. A value "-" stands for
// NULL; "\n" inside a text argument stands for a line feed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/snapshot.h"
#include "base/spool.h"

namespace {

const char* Null(const char* s) { return std::strcmp(s, "-") == 0 ? nullptr : s; }

std::string Unescape(const char* s) {
  std::string out;
  for (; *s; ++s) {
    if (s[0] == '\\' && s[1] == 'n') {
      out += '\n';
      ++s;
    } else {
      out += *s;
    }
  }
  return out;
}

using Args = std::vector<const char*>;

struct Command {
  int arguments;
  std::function<void(const Args&)> run;
};

const std::map<std::string, Command>& Commands() {
  static const std::map<std::string, Command> commands = {
      {"spoolmap",
       {2,
        [](const Args& a) {
          std::string out(static_cast<size_t>(std::atoi(a[0])) + 1, '\0');
          const char* r = MapSpoolUrlToPath(out.data(), std::atoi(a[0]), Null(a[1]));
          std::printf("%s\n", r ? r : "NULL");
        }}},
      {"spoolreplace",
       {2,
        [](const Args& a) {
          const int size = std::atoi(a[0]);
          std::string buf(static_cast<size_t>(size) + 16, '#');
          const std::string text = Unescape(a[1]);
          std::memcpy(buf.data(), text.c_str(), text.size() + 1);
          const int rc = ReplaceSpoolUrls(buf.data(), size);
          // Bytes behind the buffer must stay untouched.
          const bool guard = buf.find_first_not_of('#', static_cast<size_t>(size)) == std::string::npos;
          std::printf("%d|%s|%s\n", rc, buf.c_str(), guard ? "guard" : "OVERRUN");
        }}},
      {"snapshot",
       {2,
        [](const Args& a) {
          const int size = std::atoi(a[0]);
          std::string out(static_cast<size_t>(size) + 1, '\0');
          const std::string comment = Unescape(a[1]);
          const int rc = CreateLogSnapshot(size ? out.data() : nullptr, size,
                                           Null(a[1]) ? comment.c_str() : nullptr);
          std::printf("%d|%s\n", rc, out.c_str());
        }}},
      {"cwd",
       {0,
        [](const Args&) {
          char cwd[4096];
          std::printf("%s\n", ::getcwd(cwd, sizeof cwd) ? cwd : "?");
        }}},
  };
  return commands;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc;) {
    const auto found = Commands().find(argv[i]);
    if (found == Commands().end() || i + found->second.arguments > argc - 1) {
      std::fprintf(stderr, "unknown command or missing arguments: %s\n", argv[i]);
      return 2;
    }
    Args args(argv + i + 1, argv + i + 1 + found->second.arguments);
    found->second.run(args);
    std::fflush(stdout);
    i += 1 + found->second.arguments;
  }
  return 0;
}
