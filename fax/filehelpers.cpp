// File-level fax helpers: whole TIFF files read into pages, stamped, fitted or converted, and
// written again as TIFF, SFF, PDF or PNG.

#include "fax/filehelpers.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "fax/bmp.h"
#include "fax/convert.h"
#include "fax/pdf.h"
#include "fax/png.h"
#include "fax/sff.h"
#include "fax/tiff.h"
#include "platform/ticks.h"

namespace {

constexpr int kPathSize = 260;
constexpr int kHeadlineLeft = 100;  // also the right text's distance from the right edge
constexpr int kHeadlineTop = 7;
constexpr int kFaxPageWidth = 1728, kFaxPageHeight = 2338;  // the A4 fax page

const char* OrEmpty(const char* text) { return text ? text : ""; }

// Stamps the headline on every page: the left text at x 100, the right text "<stamp> i/count"
// ending at W - 100, the centre text in the middle of the space between them, W being the first
// page's width for every page. false when a page has no drawing context or the font is missing.
bool StampHeadlines(BmpPages& p, const char* leftText, const char* centreText) {
  platform::FontSpec spec;
  spec.height = -32;
  spec.weight = 700;
  spec.quality = platform::kQualityAntialiased;
  spec.pitchAndFamily = platform::kFixedPitch;
  spec.face = "Terminal";
  platform::Font* font = platform::CreateFont(spec);
  if (!font) return false;
  char stamp[64];
  FormatTimeCustom(0, stamp, sizeof stamp, "%d.%m.%Y %H:%M");
  const char* left = OrEmpty(leftText);
  const char* centre = OrEmpty(centreText);
  const int width = p.pages[0].width;
  bool ok = true;
  for (int i = 0; ok && i < p.count; ++i) {
    Bmp& page = p.pages[i];
    if (!page.dc || !platform::SelectFont(page.dc, font)) {
      ok = false;
      break;
    }
    // Formatted into 64 characters, cut to fit.
    std::string right = std::string(stamp) + " " + std::to_string(i + 1) + "/" +
                        std::to_string(p.count);
    right.resize(std::min<size_t>(right.size(), 63));
    const int w1 = TextWidth(page.dc, left);
    const int w2 = TextWidth(page.dc, centre);
    const int w3 = TextWidth(page.dc, right.c_str());
    const int centreX = kHeadlineLeft + w1 + (width - 2 * kHeadlineLeft - w1 - w2 - w3) / 2;
    // An empty text draws nothing, which is no failure.
    TextDraw(page.dc, kHeadlineLeft, kHeadlineTop, left, platform::DT_LEFT);
    TextDraw(page.dc, centreX, kHeadlineTop, centre, platform::DT_LEFT);
    ok = TextDraw(page.dc, width - kHeadlineLeft, kHeadlineTop, right.c_str(),
                  platform::DT_RIGHT) > 0;
  }
  platform::DeleteFont(font);
  return ok;
}

// Every page gets its drawing context; false when one cannot.
bool CreateContexts(BmpPages& p) {
  for (int i = 0; i < p.count; ++i) {
    if (!BmpCreateDC(&p.pages[i]) || !p.pages[i].dc) return false;
  }
  return true;
}

// Writes length bytes to a new temporary file with the extension "tif"; its name in name.
bool WriteTempTiff(const uint8_t* data, int length, char* name) {
  std::FILE* f = CreateTempFile(name, kPathSize, "tif");
  if (!f) return false;
  bool written = std::fwrite(data, 1, static_cast<size_t>(length), f) ==
                 static_cast<size_t>(length);
  if (std::fclose(f) != 0) written = false;
  if (!written) std::remove(name);
  return written;
}

}  // namespace

int CopyTIFFWithHeadline(const char* dstPath, const char* srcPath, const char* leftText,
                         const char* centreText) {
  if (!FileExists(srcPath)) {
    LogWrite("CopyTIFFWithHeadline: can't open <%s>", srcPath ? srcPath : "");
    return 0;
  }
  BmpPages p;
  p.count = TIFFReadAll(&p.pages, srcPath);
  if (p.count <= 0 || !p.pages) return 0;
  if (!CreateContexts(p) || !StampHeadlines(p, leftText, centreText)) return 0;
  return TIFFWritePages(dstPath, p.pages, p.count);
}

uint8_t* TIFFToSFFWithHeadline(const char* srcPath, int* sizeOut, int* pagesOut,
                               const char* leftText, const char* centreText) {
  if (!FileExists(srcPath)) {
    LogWrite("error: can't open <%s>", srcPath ? srcPath : "");
    return nullptr;
  }
  BmpPages p;
  p.count = TIFFReadAll(&p.pages, srcPath);
  if (p.count <= 0 || !p.pages) return nullptr;
  if (!CreateContexts(p)) return nullptr;
  ApplyOverlay(p.pages, p.count);
  for (int i = 0; i < p.count; ++i) BmpDither(&p.pages[i]);
  if (!StampHeadlines(p, leftText, centreText)) return nullptr;
  uint8_t* document = SFFCreate(p.pages, p.count, sizeOut);
  if (pagesOut) *pagesOut = p.count;
  return document;
}

uint8_t* TIFFBufferToSFF(const uint8_t* data, int length, int* sizeOut, int* pagesOut) {
  char name[kPathSize];
  if (!data || length <= 0 || !WriteTempTiff(data, length, name)) {
    if (data && length > 0) LogWrite("fax error: can't create temporary file");
    if (pagesOut) *pagesOut = 0;
    return nullptr;
  }
  uint8_t* result = TIFFFileToSFF(name, sizeOut, pagesOut);
  std::remove(name);
  return result;
}

uint8_t* TIFFLoadFile(const char* path, int* sizeOut, int* pagesOut) {
  if (!FileExists(path)) {
    LogWrite("error: can't open <%s>", path ? path : "");
    return nullptr;
  }
  int count;
  {
    BmpPages p;
    p.count = TIFFReadAll(&p.pages, path);
    count = p.count;
    if (count <= 0) p.count = 0;
  }
  if (pagesOut) *pagesOut = count;
  if (count <= 0) return nullptr;
  return reinterpret_cast<uint8_t*>(ReadWholeFile(path, sizeOut));
}

int TIFFToPNG(const char* tiffPath, const char* pngPath, int maxWidth, int maxHeight) {
  if (!FileExists(tiffPath)) {
    LogWrite("error: can't open <%s>", tiffPath ? tiffPath : "");
    return 0;
  }
  BmpPages p;
  p.count = TIFFRead(&p.pages, tiffPath, 1, 1);
  if (p.count <= 0 || !p.pages) {
    LogWrite("error: reading TIFF file <%s>: %d", tiffPath, p.count);
    p.count = 0;
    return 0;
  }
  return PNGWrite(pngPath, p.pages, maxWidth, maxHeight);
}

int TIFFToPDF(const char* tiffPath, const char* pdfPath) {
  if (!FileExists(tiffPath)) {
    LogWrite("error: can't open <%s>", tiffPath ? tiffPath : "");
    return 0;
  }
  BmpPages p;
  p.count = TIFFReadAll(&p.pages, tiffPath);
  if (p.count <= 0 || !p.pages) {
    p.count = 0;
    return 0;
  }
  return PDFWrite(pdfPath, p.pages, p.count);
}

void TIFFFitToA4(const char* path) {
  if (!path) return;
  // A name cut to fit could name another file, even the source itself: nothing is written then.
  char tiffName[kPathSize], pdfName[kPathSize];
  StrCopyBounded(tiffName, path, kPathSize);
  StrCopyBounded(pdfName, path, kPathSize);
  if (StrCatBounded(tiffName, ".fit.tif", kPathSize) >= kPathSize ||
      StrCatBounded(pdfName, ".fit.pdf", kPathSize) >= kPathSize) {
    return;
  }
  BmpPages p;
  p.count = TIFFReadAll(&p.pages, path);
  if (p.count <= 0 || !p.pages) {
    p.count = 0;
    return;
  }
  // A page that finds no memory for its fitting stays as it was: a file of fitted pages that
  // holds it would be wrong, so nothing is written then.
  for (int i = 0; i < p.count; ++i)
    if (!BmpFitPage(&p.pages[i], kFaxPageWidth, kFaxPageHeight)) return;
  TIFFWritePages(tiffName, p.pages, p.count);
  PDFWrite(pdfName, p.pages, p.count);
}

char* TIFFGetDescriptions(const uint8_t* data, int length) {
  if (!data || length < 4 || FaxDataType(data) != kFaxDataTiff) return nullptr;
  char name[kPathSize];
  if (!WriteTempTiff(data, length, name)) return nullptr;
  BmpPages p;
  p.count = TIFFReadAll(&p.pages, name);
  std::remove(name);
  if (p.count <= 0 || !p.pages) {
    p.count = 0;
    return nullptr;
  }
  size_t sum = 0;
  for (int i = 0; i < p.count; ++i) sum += p.pages[i].text ? std::strlen(p.pages[i].text) : 0;
  if (sum == 0) return nullptr;
  char* joined = static_cast<char*>(std::malloc(static_cast<size_t>(p.count) + sum + 1));
  if (!joined) return nullptr;
  char* at = joined;
  for (int i = 0; i < p.count; ++i) {
    if (i > 0) *at++ = ' ';
    if (const char* text = p.pages[i].text) {
      size_t n = std::strlen(text);
      std::memcpy(at, text, n);
      at += n;
    }
  }
  *at = '\0';
  return joined;
}

int PNGDrawCentered(platform::DrawContext* dc, int x, int y, int boxWidth, int boxHeight,
                    const char* pngPath) {
  Bmp* picture = nullptr;
  if (PNGRead(&picture, pngPath) < 1 || !picture) return 0;
  int width = boxWidth, height = boxHeight;
  if (boxWidth > picture->width) {
    x += (boxWidth - picture->width) / 2;
    width = picture->width;
  }
  if (boxHeight > picture->height) {
    y += (boxHeight - picture->height) / 2;
    height = picture->height;
  }
  int result = BmpDrawSize(dc, x, y, width, height, picture);
  BmpDelete(picture);
  return result;
}

int PNGDraw(platform::DrawContext* dc, int x, int y, const char* pngPath) {
  return PNGDrawCentered(dc, x, y, -1, -1, pngPath);
}

int TIFFReadEx(const char* path) {
  std::printf("page count = %d\n", TIFFPageCount(path));
  const uint32_t start = platform::TickCountMs();
  int n = 1;
  int result;
  for (;; ++n) {
    BmpPages p;
    p.count = TIFFRead(&p.pages, path, n, 1);
    result = p.count;
    if (result <= 0) {
      p.count = 0;
      break;
    }
  }
  const uint32_t elapsed = platform::TickCountMs() - start;
  std::printf("TIFFReadEx(): %d\n", result);
  std::printf("TIFFRead(%dx1) = %.3f\n", n - 1, elapsed / 1000.0);
  std::fflush(stdout);
  return 1;
}
