// Child process of the silence tests, for what is read once per process: the installation's
// silence threshold, and the level line of the text log. Commands (one result line each):
//   clip                    AudioGetSilenceClipValue()
//   trim FILE TYPE          AudioTrimSilence(FILE, TYPE, -1) and the file's size afterwards
//   mean FILE TYPE COUNT    AudioMeanLevel over the first COUNT samples of FILE
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "audio/silence.h"
#include "tests/support/testutil.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string cmd = argv[i];
    if (cmd == "clip") {
      std::printf("%d\n", AudioGetSilenceClipValue());
    } else if (cmd == "trim" && i + 2 < argc) {
      const int r = AudioTrimSilence(argv[i + 1], static_cast<AudioType>(std::strtoul(argv[i + 2], nullptr, 0)), -1);
      std::printf("%d %zu\n", r, testutil::ReadFile(argv[i + 1]).size());
      i += 2;
    } else if (cmd == "mean" && i + 3 < argc) {
      const std::string data = testutil::ReadFile(argv[i + 1]);
      std::printf("%u\n", AudioMeanLevel(data.data(), std::atoi(argv[i + 3]),
                                        static_cast<AudioType>(std::strtoul(argv[i + 2], nullptr, 0))));
      i += 3;
    } else {
      std::fprintf(stderr, "unknown command %s\n", argv[i]);
      return 2;
    }
  }
  return 0;
}
