// The transmission report: the fax's first page moved down under a framed table of the
// transmission's facts, written as a one-page PDF beside the fax.

#include "fax/report.h"

#include <tiffio.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "fax/bmp.h"
#include "fax/convert.h"
#include "fax/pdf.h"
#include "fax/sff.h"
#include "fax/tiff.h"
#include "platform/draw_context.h"

namespace {

// The report font: Arial, 40 pixels, medium weight, draft quality.
constexpr int kFontHeight = -40;
constexpr int kLabelColumn = (20 - kFontHeight) * 6;                        // 360
constexpr int kValueColumn = kLabelColumn + 10;                             // 370
constexpr int kLineStep = static_cast<int>(-kFontHeight * 1.2);             // 48
constexpr int kTitleTop = 120;
constexpr int kFirstRowTop = kTitleTop + kLineStep + kLineStep / 3;         // 184
constexpr int kBandRows = 600;
constexpr int kFrameLeft = 100, kFrameTop = 100, kFrameMargin = 100, kFrameBottom = 550;
constexpr int kValueSize = 128;

// A fixed-size field as text: it ends at its terminator or at the end of the array.
std::string Field(const char* field, size_t size) {
  return std::string(field, strnlen(field, size));
}

// printf into a buffer of 128 characters, cut to fit, as every value of the report is.
std::string Value(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Value(const char* format, ...) {
  char buf[kValueSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  return buf;
}

const char* PluralN(int count) { return count == 1 ? "" : "n"; }

// The number of pages (directories) of a TIFF held in memory; 0 when libtiff cannot read it.
// libtiff's messages are dropped: the pages themselves were read already.
struct MemoryTiff {
  const uint8_t* data;
  toff_t size;
  toff_t at;
};

tmsize_t MemRead(thandle_t h, void* buf, tmsize_t n) {
  auto* m = static_cast<MemoryTiff*>(h);
  if (n < 0 || m->at >= m->size) return 0;
  toff_t left = m->size - m->at;
  toff_t take = static_cast<toff_t>(n) < left ? static_cast<toff_t>(n) : left;
  std::memcpy(buf, m->data + m->at, take);
  m->at += take;
  return static_cast<tmsize_t>(take);
}
tmsize_t MemWrite(thandle_t, void*, tmsize_t) { return -1; }
toff_t MemSeek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<MemoryTiff*>(h);
  toff_t base = whence == SEEK_CUR ? m->at : whence == SEEK_END ? m->size : 0;
  m->at = base + off;
  return m->at;
}
int MemClose(thandle_t) { return 0; }
toff_t MemSize(thandle_t h) { return static_cast<MemoryTiff*>(h)->size; }
int Quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

int TiffPageCount(const uint8_t* data, int length) {
  MemoryTiff m{data, static_cast<toff_t>(length), 0};
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (!opts) return 0;
  TIFFOpenOptionsSetErrorHandlerExtR(opts, Quiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, Quiet, nullptr);
  TIFF* tif = TIFFClientOpenExt("report", "rm", &m, MemRead, MemWrite, MemSeek, MemClose, MemSize,
                                nullptr, nullptr, opts);
  TIFFOpenOptionsFree(opts);
  if (!tif) return 0;
  int count = TIFFNumberOfDirectories(tif);
  TIFFClose(tif);
  return count;
}

// Draws the band, the frame and the texts onto the page. false when the page cannot be drawn on.
bool DrawReport(Bmp& page, const FaxReportInfo& info, int pageCount) {
  if (!BmpCreateDC(&page) || !page.dc) return false;
  // The content moves down by the band; the copy is overlap-safe, what falls off the bottom is
  // lost.
  if (!BmpDraw(page.dc, 0, kBandRows, &page)) return false;
  for (int r = 0; r < kBandRows && r < page.height; ++r) {
    uint32_t* row = BmpRow(&page, r);
    for (int x = 0; x < page.width; ++x) row[x] = kBmpWhite;
  }
  if (!platform::Rectangle(page.dc, kFrameLeft, kFrameTop, page.width - kFrameMargin,
                           kFrameBottom)) {
    return false;
  }
  platform::FontSpec spec;
  spec.height = kFontHeight;
  spec.weight = 500;
  spec.quality = platform::kQualityDraft;
  spec.pitchAndFamily = platform::kFamilySwiss | 0x02;  // variable pitch
  spec.face = "Arial";
  platform::Font* font = platform::CreateFont(spec);
  if (!font) return false;
  bool selected = platform::SelectFont(page.dc, font);
  platform::DeleteFont(font);
  if (!selected) return false;

  if (!TextDraw(page.dc, kValueColumn, kTitleTop, "Faxsendebericht", platform::DT_CENTER)) {
    return false;
  }
  const std::string number = Field(info.remoteNumber, sizeof info.remoteNumber);
  const std::string name = Field(info.remoteName, sizeof info.remoteName);
  char begin[kValueSize], end[kValueSize];
  FormatDateTimeLong(info.beginTime, begin, sizeof begin);
  FormatDateTimeLong(info.endTime, end, sizeof end);
  const int sent = info.pagesSent;
  const std::string rows[7][2] = {
      {"Von:", Value("%s", Field(info.sender, sizeof info.sender).c_str())},
      {"An:", name.empty() ? Value("%s", number.c_str())
                           : Value("%s ('%s')", number.c_str(), name.c_str())},
      {"Beginn:", begin},
      {"Ende:", end},
      {"Umfang:", pageCount == sent ? Value("%d Seite%s", pageCount, PluralN(pageCount))
                                    : Value("%d Seite%s (%d Seite%s \xFC" "bertragen)", pageCount,
                                            PluralN(pageCount), sent, PluralN(sent))},
      {"\xDC" "bertragung:", Value("%d bps, %s Aufl\xF6sung", info.bitRate,
                                   info.fineResolution ? "hohe" : "normale")},
      {"Status:", info.status == kFaxStatusRemoteHangUp
                      ? Value("3314/Verbindungsabbau w\xE4hrend der \xDC" "bertragung (Abbruch "
                              "Gegenstelle)")
                      : Value("OK")},
  };
  for (int k = 0; k < 7; ++k) {
    const int top = kFirstRowTop + k * kLineStep;
    if (!TextDraw(page.dc, kLabelColumn, top, rows[k][0].c_str(), platform::DT_RIGHT)) {
      return false;
    }
    // An empty value draws nothing and is no failure.
    if (!rows[k][1].empty() &&
        !TextDraw(page.dc, kValueColumn, top, rows[k][1].c_str(), platform::DT_LEFT)) {
      return false;
    }
  }
  return true;
}

}  // namespace

int FaxWriteReport(const FaxReportInfo* info, const uint8_t* data, int length, const char* path) {
  if (!info || !data || length <= 0 || !path) return 0;
  BmpPages pages;
  int count;
  int pageCount;
  if (length >= 4 && FaxDataType(data) == kFaxDataTiff) {
    count = pages.Take(TIFFParse(&pages.pages, data, length, 1, 1));
    // Only the first page is drawn, but the report counts every page of the fax.
    pageCount = count > 0 ? TiffPageCount(data, length) : 0;
    if (pageCount < count) pageCount = count;
  } else {
    count = pages.Take(SFFParse(&pages.pages, data, length));
    pageCount = count;
  }
  if (count <= 0 || !pages.pages) {
    LogWrite("error writing fax report: can't parse data");
    return 0;
  }
  // The name is built with room to spare and must fit into 260 characters: a name cut to fit
  // would be another file's, in the worst case in another folder.
  constexpr int kPathSize = 260;
  char out[kPathSize];
  const bool nameFits = StrCopyBounded(out, path, kPathSize) < kPathSize &&
                        PathSetExtension(out, kPathSize, "report.pdf");

  int result = 0;
  if (!nameFits) {
    LogWrite("error writing fax report: can't write pdf");
  } else if (!DrawReport(pages.pages[0], *info, pageCount)) {
    LogWrite("error writing fax report: can't draw the report");
  } else {
    result = PDFWrite(out, pages.pages, 1) ? 1 : 0;
    if (!result) LogWrite("error writing fax report: can't write pdf");
  }
  return result;
}
