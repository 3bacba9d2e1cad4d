// Benchmark driver for the file-level fax helpers. Usage:
//   fax_files_bench pdf IN.tif OUT.pdf   TIFFToPDF
//   fax_files_bench fit IN.tif OUT.tif   the TIFF half of TIFFFitToA4: every page fitted to
//                                        1728 x 2338 and written as TIFF
//   fax_files_bench png IN.tif OUT.png   TIFFToPNG into the 216 x 292 preview box
// Exit code 0 when the output was written.
#include <cstdlib>
#include <cstring>

#include "fax/bmp.h"
#include "fax/filehelpers.h"
#include "fax/tiff.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const char* in = argv[2];
  const char* out = argv[3];
  if (!std::strcmp(argv[1], "pdf")) return TIFFToPDF(in, out) ? 0 : 1;
  if (!std::strcmp(argv[1], "png")) return TIFFToPNG(in, out, 216, 292) ? 0 : 1;
  if (!std::strcmp(argv[1], "fit")) {
    Bmp* pages = nullptr;
    int count = TIFFReadAll(&pages, in);
    if (count <= 0) return 1;
    for (int i = 0; i < count; ++i) BmpFitPage(&pages[i], 1728, 2338);
    int ok = TIFFWritePages(out, pages, count);
    for (int i = 0; i < count; ++i) BmpFree(&pages[i]);
    std::free(pages);
    return ok ? 0 : 1;
  }
  return 2;
}
