// Child process of the fax tests for what happens once per process (the start-up and the plug-in
// binding, which look beside the program, and the log lines they write).
//   fax_driver init              FaxInit, then "init=<r> pdf=<0|1>"
//   fax_driver load              FaxLoadPdfPlugin, "load=<r>"
//   fax_driver load-init <file>  FaxLoadPdfPlugin, then removes the file, then FaxInit:
//                                "load=<r> init=<r> pdf=<0|1>"
//   fax_driver load-load <file>  FaxLoadPdfPlugin, then removes the file, then FaxLoadPdfPlugin
//                                again: "load=<r> load=<r> pdf=<0|1>"
//   fax_driver raster <tif> <pdf> FaxInit, then the bound entry with 200: "raster=<r>"
//   fax_driver alloc             257 reservations: "last=<r>"
//   fax_driver convert <doc> <dest> <flags>  FaxInit, then FaxConvert of the file's bytes:
//                                "convert=<r> pages=<n>"
//   fax_driver print <printer>   PrintDoc of one 1728 x 2338 page whose 16 leftmost columns are
//                                black: "print=<r>"
//   fax_driver fit <tif>         TIFFFitToA4 of the file (under the memory ceiling of the
//                                environment): "fit"
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/files.h"
#include "fax/filehelpers.h"
#include "fax/jobs.h"
#include "fax/print.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* cmd = argv[1];
  if (!std::strcmp(cmd, "init")) {
    int r = FaxInit();
    std::printf("init=%d pdf=%d\n", r, FaxGetPdfRasteriser() != nullptr);
  } else if (!std::strcmp(cmd, "load")) {
    std::printf("load=%d\n", FaxLoadPdfPlugin());
  } else if (!std::strcmp(cmd, "load-init") && argc == 3) {
    const int loaded = FaxLoadPdfPlugin();
    if (std::remove(argv[2]) != 0) return 3;
    const int r = FaxInit();
    std::printf("load=%d init=%d pdf=%d\n", loaded, r, FaxGetPdfRasteriser() != nullptr);
  } else if (!std::strcmp(cmd, "load-load") && argc == 3) {
    const int first = FaxLoadPdfPlugin();
    if (std::remove(argv[2]) != 0) return 3;
    const int second = FaxLoadPdfPlugin();
    std::printf("load=%d load=%d pdf=%d\n", first, second, FaxGetPdfRasteriser() != nullptr);
  } else if (!std::strcmp(cmd, "raster") && argc == 4) {
    FaxInit();
    FaxPdfRasteriser entry = FaxGetPdfRasteriser();
    if (!entry) return 3;
    std::printf("raster=%d\n", entry(argv[2], argv[3], 200));
  } else if (!std::strcmp(cmd, "alloc")) {
    FaxInit();
    int last = 0;
    for (int i = 0; i < 257; ++i) last = FaxAllocJob();
    std::printf("last=%d\n", last);
  } else if (!std::strcmp(cmd, "convert") && argc == 5) {
    FaxInit();
    int size = 0;
    char* data = ReadWholeFile(argv[2], &size);
    if (!data) return 3;
    int pages = -1;
    int r = FaxConvert(reinterpret_cast<const uint8_t*>(data), size, argv[3], std::atoi(argv[4]),
                       &pages);
    std::free(data);
    std::printf("convert=%d pages=%d\n", r, pages);
  } else if (!std::strcmp(cmd, "print") && argc == 3) {
    Bmp page{};
    if (!BmpInit(&page, 1728, 2338, kBmpWhite)) return 3;
    for (int y = 0; y < page.height; ++y) {
      for (int x = 0; x < 16; ++x) BmpSetPixel(&page, x, y, kBmpBlack);
    }
    std::printf("print=%d\n", PrintDoc(&page, 1, argv[2], "printmode"));
    BmpFree(&page);
  } else if (!std::strcmp(cmd, "fit") && argc == 3) {
    TIFFFitToA4(argv[2]);
    std::printf("fit\n");
  } else {
    return 2;
  }
  std::fflush(stdout);
  return 0;
}
