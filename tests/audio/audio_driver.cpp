// Child process of the silence tests, for what is read once per process: the installation's
// silence threshold, and the level line of the text log. Commands (one result line each):
//   clip                    AudioGetSilenceClipValue()
//   trim FILE TYPE          AudioTrimSilence(FILE, TYPE, -1) and the file's size afterwards
//   mean FILE TYPE COUNT    AudioMeanLevel over the first COUNT samples of FILE
//   nomem                   from here on every operator new fails (std::bad_alloc)
//   convert DEST SRC        AudioConvertFile(DEST, 0x108, SRC, 0)
//   trim1500 FILE TYPE      AudioTrimSilence(FILE, TYPE, 1500)
//   silence FILE TYPE MS    AudioWriteSilence(FILE, TYPE, MS)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "audio/silence.h"
#include "tests/support/testutil.h"

namespace {
bool g_noMemory = false;
}  // namespace

// The allocation failure that the module edges must turn into their failure result.
void* operator new(std::size_t n) {
  void* p = g_noMemory ? nullptr : std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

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
    } else if (cmd == "nomem") {
      g_noMemory = true;
    } else if (cmd == "convert" && i + 2 < argc) {
      std::printf("%d\n", AudioConvertFile(argv[i + 1], kAudioStoredVoice, argv[i + 2], 0));
      i += 2;
    } else if (cmd == "trim1500" && i + 2 < argc) {
      std::printf("%d\n", AudioTrimSilence(argv[i + 1], static_cast<AudioType>(std::strtoul(argv[i + 2], nullptr, 0)), 1500));
      i += 2;
    } else if (cmd == "silence" && i + 3 < argc) {
      std::printf("%d\n", AudioWriteSilence(argv[i + 1], static_cast<AudioType>(std::strtoul(argv[i + 2], nullptr, 0)), std::atoi(argv[i + 3])));
      i += 3;
    } else {
      std::fprintf(stderr, "unknown command %s\n", argv[i]);
      return 2;
    }
  }
  return 0;
}
