// Printing of fax pages and of fax job slots: the pages are drawn through the printer stand-in,
// scaled to the paper's width by the first page's factor, as one job.

#include "fax/print.h"

#include <cstring>
#include <string>

#include "base/files.h"
#include "base/log.h"
#include "base/profile.h"
#include "base/text.h"
#include "fax/jobs.h"
#include "fax/sff.h"
#include "fax/tiff.h"
#include "platform/lasterror.h"
#include "platform/printer.h"

namespace {

constexpr char kTestPrinter[] = "Microsoft XPS Document Writer";
constexpr char kTestFile[] = "test.tif";

// Windows-1252 text as the UTF-8 that the print service carries (every character fits: one
// Windows-1252 byte gives at most three UTF-8 bytes).
std::string ToUtf8(const char* text) {
  if (!text || !*text) return std::string();
  std::string out(std::strlen(text) * 3 + 1, '\0');
  int n = ConvertCodePage(kCodePageUtf8, out.data(), static_cast<int>(out.size()),
                          kCodePageWindows1252, text);
  out.resize(n > 0 ? static_cast<size_t>(n - 1) : 0);
  return out;
}

// Logs the failure of a page with the last error, cancels the job, 0.
int AbortWithError(platform::Printer& printer) {
  uint32_t code = platform::LastError();
  LogSystemError("print error:", code ? code : platform::kErrorInvalidData);
  printer.AbortDoc();
  return 0;
}

}  // namespace

int PrintDoc(const Bmp* pages, unsigned count, const char* deviceName, const char* documentName) {
  if (!pages || !deviceName) return 0;
  platform::Printer printer;
  if (!printer.Open(ToUtf8(deviceName).c_str())) {
    LogSystemError("print error: CreateDC():", platform::LastError());
    return 0;
  }
  // An empty document gives the printer nothing, not an empty job.
  if (count == 0) return 1;
  int job = printer.StartDoc(ToUtf8(documentName).c_str());
  if (job <= 0) {
    LogWrite("print error: StartDoc() returned %d", job);
    return 0;
  }
  // The pages' origin is the paper's corner: mode 1 covers the whole paper width (the margins cut
  // off what lies in them), the other modes fit the page into the printable width.
  const platform::PrinterPaper& paper = printer.paper();
  const bool fullWidth = ProfileGetInt(nullptr, "printmode") == 1;
  const double width = fullWidth ? paper.width : paper.PrintableWidth();
  const double x = fullWidth ? 0 : paper.left;
  if (pages[0].width <= 0) {
    platform::SetLastError(platform::kErrorInvalidData);
    return AbortWithError(printer);
  }
  const float scale = static_cast<float>(width) / static_cast<float>(pages[0].width);
  for (unsigned i = 0; i < count; ++i) {
    const Bmp& page = pages[i];
    if (!printer.StartPage()) return AbortWithError(printer);
    // A page without pixels would print as blank paper: the job ends instead.
    if (!page.pixels || page.width <= 0 || page.height <= 0) {
      platform::SetLastError(platform::kErrorInvalidData);
      return AbortWithError(printer);
    }
    if (!printer.DrawPicture(reinterpret_cast<const uint8_t*>(page.pixels), page.width,
                             page.height, static_cast<size_t>(page.width) * 4, true, x, paper.top,
                             scale)) {
      return AbortWithError(printer);
    }
    if (!printer.EndPage()) return AbortWithError(printer);
  }
  if (!printer.EndDoc()) {
    LogSystemError("print error:", platform::LastError());
    return 0;
  }
  return 1;
}

int FaxPrintJob(int slot, const char* deviceName, const char* documentName) {
  const FaxJob* job = FaxGetJob(slot);
  if (!job || !job->inUse || !job->data || job->used <= 0) return 0;
  BmpPages pages;
  const int count = pages.Take(SFFParse(&pages.pages, job->data, job->used));
  if (count <= 0 || !pages.pages) return 0;
  return PrintDoc(pages.pages, static_cast<unsigned>(count), deviceName, documentName);
}

void PrintTest() {
  BmpPages pages;
  const int count = pages.Take(TIFFReadAll(&pages.pages, kTestFile));
  if (count < 1) {
    LogWrite("pic = %d", count);
    return;
  }
  LogWrite("PrintDoc = %d",
           PrintDoc(pages.pages, static_cast<unsigned>(count), kTestPrinter, "test"));
}
