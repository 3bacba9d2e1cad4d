// MP3 output of the audio module for bench/mp3_bench.sh: converts SRC (a WAV file) into DEST as
// MP3 at the type's rate, as AudioConvertFile does for any caller.
// usage: mp3_bench DEST TYPE SRC
#include <cstdio>
#include <cstdlib>

#include "audio/audio.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DEST TYPE SRC\n", argv[0]);
    return 2;
  }
  const auto type = static_cast<AudioType>(std::strtoul(argv[2], nullptr, 0));
  return AudioConvertFile(argv[1], type, argv[3], 0) ? 0 : 1;
}
