// Benchmark driver for the zip archives: packs the named files into a new archive the way the log
// roll-over does. Usage: zip_bench ARCHIVE FILE...; exit code 0 when every file was stored whole.
#include <cstdio>

#include "base/zip.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ARCHIVE FILE...\n", argv[0]);
    return 2;
  }
  ZipArchive* archive = ZipArchiveOpen(argv[1], 0);
  if (!archive) {
    std::fprintf(stderr, "cannot create %s\n", argv[1]);
    return 1;
  }
  int ok = 1;
  for (int i = 2; i < argc; ++i) {
    if (!ZipArchiveAddFile(archive, argv[i])) {
      std::fprintf(stderr, "cannot add %s\n", argv[i]);
      ok = 0;
    }
  }
  if (!ZipArchiveClose(archive)) {
    std::fprintf(stderr, "cannot close %s\n", argv[1]);
    ok = 0;
  }
  return ok ? 0 : 1;
}
