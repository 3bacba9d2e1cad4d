// The fax module's entry for whole documents: kinds, decoding and the fax files beside a
// destination path.
#include "fax/convert.h"

#include <cstring>

#include "base/log.h"

FaxPdfRasteriser g_faxPdfRasteriser = nullptr;

int FaxDataType(const uint8_t* data) {
  if (!data) return kFaxDataOther;
  if (std::memcmp(data, "Sfff", 4) == 0) return kFaxDataSff;
  if (std::memcmp(data, "II*\0", 4) == 0 || std::memcmp(data, "MM\0*", 4) == 0) return kFaxDataTiff;
  return kFaxDataOther;
}

// The page readers and writers are not in the module yet: every conversion fails for now.
int FaxConvert(const uint8_t*, int, const char*, int, int* pagesOut) {
  if (pagesOut) *pagesOut = 0;
  LogWrite("fax error: input is not TIFF, SFF or PDF");
  return 0;
}

uint8_t* TIFFFileToSFF(const char*, int*, int*) { return nullptr; }

int ApplyOverlay(Bmp*, int) { return 0; }
