// Benchmark driver for the profile: the profile traffic of one request (finding the profile and
// the reads the programs make: maxlogfilesize, silence_clip_value, basedir and the adapter path
// [tts] dll) against one parse of the same file with libinih that picks out the same keys, turn
// by turn in one process. Usage: profile_bench PROFILE ROUNDS PER_ROUND; prints the median times
// per request and per parse in microseconds and their ratio; exit code 1 when the profile found
// is not PROFILE or a value read differs from what libinih reads.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ini.h>
#include <string>
#include <strings.h>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/profile.h"

namespace {

struct Values {
  int maxLogFileSize = 0;
  int silenceClipValue = 0;
  std::string baseDir;
  std::string ttsDll;
};

// The candidate tests that locating the profile makes in a new process.
void SearchOnce() {
  char folder[260];
  char candidate[260];
  if (GetModuleFolder(nullptr, folder, sizeof folder)) {
    for (const char* up : {"", "../", "../../"}) {
      std::snprintf(candidate, sizeof candidate, "%s%s%s", folder, up, kProfileFileName);
      FileExists(candidate);
    }
  }
  if (GetAppDataFolder(folder, sizeof folder, LOG_COMMON_APPDATA)) {
    std::snprintf(candidate, sizeof candidate, "%s%s", folder, kProfileFileName);
    FileExists(candidate);
  }
}

Values OneRequest() {
  SearchOnce();
  Values v;
  v.maxLogFileSize = ProfileGetInt(nullptr, "maxlogfilesize");
  v.silenceClipValue = ProfileGetInt("main", "silence_clip_value");
  char buffer[260];
  v.baseDir = ProfileGetString("main", "basedir", buffer, sizeof buffer);
  v.ttsDll = ProfileGetFilePath("tts", "dll", buffer, sizeof buffer);
  return v;
}

int Pick(void* user, const char* section, const char* name, const char* value) {
  Values* v = static_cast<Values*>(user);
  if (strcasecmp(section, "main") == 0) {
    if (strcasecmp(name, "maxlogfilesize") == 0) v->maxLogFileSize = std::atoi(value);
    if (strcasecmp(name, "silence_clip_value") == 0) v->silenceClipValue = std::atoi(value);
    if (strcasecmp(name, "basedir") == 0) v->baseDir = value;
  } else if (strcasecmp(section, "tts") == 0 && strcasecmp(name, "dll") == 0) {
    v->ttsDll = value;
  }
  return 1;
}

Values OneParse(const char* path) {
  Values v;
  ini_parse(path, Pick, &v);
  return v;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <typename F>
double MicrosPer(int count, F&& f) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) f();
  const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
  return took.count() / count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PROFILE ROUNDS PER_ROUND\n", argv[0]);
    return 2;
  }
  const char* path = argv[1];
  const int rounds = std::atoi(argv[2]);
  const int perRound = std::atoi(argv[3]);
  if (std::strcmp(ProfileGetPath(), path) != 0) {
    std::fprintf(stderr, "profile found at %s, not %s\n", ProfileGetPath(), path);
    return 1;
  }
  const Values ours = OneRequest();
  const Values peer = OneParse(path);
  if (ours.maxLogFileSize != peer.maxLogFileSize || ours.silenceClipValue != peer.silenceClipValue ||
      ours.baseDir != peer.baseDir || ours.baseDir + peer.ttsDll != ours.ttsDll) {
    std::fprintf(stderr, "values differ: %d/%d %d/%d '%s'/'%s' '%s'/'%s'\n", ours.maxLogFileSize,
                 peer.maxLogFileSize, ours.silenceClipValue, peer.silenceClipValue,
                 ours.baseDir.c_str(), peer.baseDir.c_str(), ours.ttsDll.c_str(),
                 peer.ttsDll.c_str());
    return 1;
  }
  std::vector<double> oursTimes, peerTimes;
  for (int r = 0; r < rounds; ++r) {
    oursTimes.push_back(MicrosPer(perRound, [] { OneRequest(); }));
    peerTimes.push_back(MicrosPer(perRound, [&] { OneParse(path); }));
  }
  const double a = Median(oursTimes), b = Median(peerTimes);
  std::printf("%.2f %.2f %.2f\n", a, b, a / b);
  return 0;
}
