// Benchmark driver for the fax preview, as the TIFF-to-PNG road makes it: the first page of a
// TIFF fax read into a page (TIFFRead) and its PNG preview shrunk into the box (PNGWrite).
// Usage: png_bench IN.tif OUT.png [MAXWIDTH MAXHEIGHT] (default box 216 x 292); exit code 0 when
// the preview was written.
#include <cstdio>
#include <cstdlib>

#include "fax/bmp.h"
#include "fax/png.h"
#include "fax/tiff.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: %s IN.tif OUT.png [MAXWIDTH MAXHEIGHT]\n", argv[0]);
    return 2;
  }
  const int maxWidth = argc == 5 ? std::atoi(argv[3]) : 216;
  const int maxHeight = argc == 5 ? std::atoi(argv[4]) : 292;
  Bmp* pages = nullptr;
  const int count = TIFFRead(&pages, argv[1], 1, 1);
  if (count <= 0) return 1;
  const int ok = PNGWrite(argv[2], pages, maxWidth, maxHeight);
  for (int i = 0; i < count; ++i) BmpFree(&pages[i]);
  std::free(pages);
  return ok ? 0 : 1;
}
