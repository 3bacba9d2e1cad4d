// Benchmark driver for the fax preview: reads the first page of a TIFF fax into a page (through
// libtiff's RGBA interface, as the TIFF reader does) and writes its PNG preview shrunk into the
// box. Usage: png_bench IN.tif OUT.png [MAXWIDTH MAXHEIGHT] (default box 216 x 292); exit code 0
// when the preview was written.
#include <cstdio>
#include <cstdlib>

#include <tiffio.h>

#include "fax/bmp.h"
#include "fax/png.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: %s IN.tif OUT.png [MAXWIDTH MAXHEIGHT]\n", argv[0]);
    return 2;
  }
  const int maxWidth = argc == 5 ? std::atoi(argv[3]) : 216;
  const int maxHeight = argc == 5 ? std::atoi(argv[4]) : 292;
  TIFF* tif = TIFFOpen(argv[1], "r");
  if (!tif) return 1;
  uint32_t w = 0, h = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  Bmp page;
  if (!BmpInit(&page, static_cast<int>(w), static_cast<int>(h), kBmpWhite)) return 1;
  // Bottom-left orientation is the page's own row order; libtiff's ABGR words become ARGB.
  if (!TIFFReadRGBAImageOriented(tif, w, h, page.pixels, ORIENTATION_BOTLEFT, 0)) return 1;
  TIFFClose(tif);
  const size_t n = static_cast<size_t>(w) * h;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t p = page.pixels[i];
    page.pixels[i] = (p & 0xFF00FF00u) | (p & 0xFF) << 16 | (p >> 16 & 0xFF);
  }
  const int ok = PNGWrite(argv[2], &page, maxWidth, maxHeight);
  BmpFree(&page);
  return ok ? 0 : 1;
}
