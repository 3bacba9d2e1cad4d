// Child process of the PDF tests: writes a one-page PDF to argv[1] under whatever clock and zone
// it was started with, so that the creation date can be pinned.
#include "fax/pdf.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  Bmp page;
  if (!BmpInit(&page, 8, 8, kBmpWhite)) return 3;
  const int ok = PDFWrite(argv[1], &page, 1);
  BmpFree(&page);
  return ok ? 0 : 1;
}
