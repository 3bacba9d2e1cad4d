// Child process of the conversion tests: blends the overlay beside this program onto a page and
// prints the result and pixels. The overlay is found through the program's own path, so the tests
// run copies of this driver in folders of their own.
//   convert_driver WIDTH HEIGHT FILL(hex) [X Y]...  prints the result, then each pixel in hex
#include <cstdio>
#include <cstdlib>

#include "fax/bmp.h"
#include "fax/convert.h"

int main(int argc, char** argv) {
  if (argc < 4 || argc % 2) {
    std::fprintf(stderr, "usage: %s WIDTH HEIGHT FILL [X Y]...\n", argv[0]);
    return 2;
  }
  Bmp page;
  if (!BmpInit(&page, std::atoi(argv[1]), std::atoi(argv[2]),
               static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 16))))
    return 1;
  std::printf("%d\n", ApplyOverlay(&page, 1));
  for (int i = 4; i + 1 < argc; i += 2) {
    const uint32_t* row = BmpRow(&page, std::atoi(argv[i + 1]));
    std::printf("%08x\n", row ? row[std::atoi(argv[i])] : 0u);
  }
  BmpFree(&page);
  return 0;
}
