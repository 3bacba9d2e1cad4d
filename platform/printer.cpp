// The printer stand-in: finds a CUPS queue, draws the pages of a job into one PDF through cairo
// and submits it with the CUPS destination API when the document is complete.

#include "platform/printer.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <cups/cups.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/lasterror.h"

namespace platform {

namespace {

// Hundredths of a millimetre (CUPS media sizes) to PDF points.
double PointsOf(int hundredthsOfMm) { return hundredthsOfMm * 72.0 / 2540.0; }

// A print job never prompts on a terminal: a queue that wants a password is refused.
const char* NoPassword(const char*, http_t*, const char*, const char*, void*) { return nullptr; }

// A server that stops answering ends the request instead of blocking the caller for ever.
int GiveUpOnTimeout(http_t*, void*) { return 0; }

constexpr int kConnectTimeoutMs = 5000;
constexpr size_t kMaxJobNameBytes = 255;
constexpr double kRequestTimeoutSeconds = 15.0;

// A4, used when the queue tells no default media.
constexpr int kA4Width = 21000;
constexpr int kA4Length = 29700;

struct DestsDeleter {
  int count;
  void operator()(cups_dest_t* d) const { cupsFreeDests(count, d); }
};

}  // namespace

struct Printer::State {
  http_t* http = nullptr;
  cups_dest_t* dest = nullptr;  // a copy owned here
  cups_dinfo_t* info = nullptr;
  int jobId = 0;
  std::string pdf;  // the document drawn so far
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
  bool pageOpen = false;

  void CloseDrawing() {
    if (cr) cairo_destroy(cr);
    if (surface) cairo_surface_destroy(surface);
    cr = nullptr;
    surface = nullptr;
    pageOpen = false;
  }

  ~State() {
    CloseDrawing();
    if (jobId > 0 && http && dest) cupsCancelDestJob(http, dest, jobId);
    if (info) cupsFreeDestInfo(info);
    if (dest) cupsFreeDests(1, dest);
    if (http) httpClose(http);
  }
};

Printer::Printer() : state_(std::make_unique<State>()) {}

Printer::~Printer() = default;

const char* Printer::LastServiceError() { return cupsLastErrorString(); }

bool Printer::Open(const char* name) {
  if (!name) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  state_ = std::make_unique<State>();
  cupsSetPasswordCB2(NoPassword, nullptr);
  State& s = *state_;
  s.http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                        kConnectTimeoutMs, nullptr);
  if (!s.http) {
    SetLastError(kErrorConnectionRefused);
    return false;
  }
  httpSetTimeout(s.http, kRequestTimeoutSeconds, GiveUpOnTimeout, nullptr);

  cups_dest_t* list = nullptr;
  int count = cupsGetDests2(s.http, &list);
  std::unique_ptr<cups_dest_t, DestsDeleter> owned(list, DestsDeleter{count});
  cups_dest_t* found = cupsGetDest(name, nullptr, count, list);
  for (int i = 0; !found && i < count; ++i) {
    const char* info = cupsGetOption("printer-info", list[i].num_options, list[i].options);
    if (info && std::strcmp(info, name) == 0) found = &list[i];
  }
  if (!found) {
    // No list at all because the service broke off or did not answer is no unknown name.
    const bool unreachable = count == 0 && cupsLastError() >= IPP_STATUS_ERROR_INTERNAL;
    SetLastError(unreachable ? kErrorConnectionRefused : kErrorInvalidPrinterName);
    return false;
  }
  cupsCopyDest(found, 0, &s.dest);
  queue_ = found->name;

  s.info = cupsCopyDestInfo(s.http, s.dest);
  cups_size_t size{};
  if (s.info && cupsGetDestMediaDefault(s.http, s.dest, s.info, 0, &size) && size.width > 0 &&
      size.length > 0) {
    paper_ = {PointsOf(size.width),  PointsOf(size.length), PointsOf(size.left),
              PointsOf(size.top),    PointsOf(size.right),  PointsOf(size.bottom)};
  } else {
    paper_ = {PointsOf(kA4Width), PointsOf(kA4Length), 0, 0, 0, 0};
  }
  return true;
}

int Printer::StartDoc(const char* title) {
  State& s = *state_;
  if (!s.dest || s.jobId > 0) {
    SetLastError(kErrorInvalidHandle);
    return 0;
  }
  // IPP carries a job name of at most 255 bytes; the scheduler puts "Untitled" in place of a
  // longer one, so the title is cut to fit, at the start of a UTF-8 character.
  std::string name = title ? title : "";
  if (name.size() > kMaxJobNameBytes) {
    size_t cut = kMaxJobNameBytes;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  int jobId = 0;
  if (cupsCreateDestJob(s.http, s.dest, s.info, &jobId, name.c_str(), 0, nullptr) >
          IPP_STATUS_OK_EVENTS_COMPLETE ||
      jobId <= 0) {
    SetLastError(kErrorAccessDenied);
    return 0;
  }
  s.jobId = jobId;
  s.pdf.clear();
  auto write = [](void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
  };
  s.surface = cairo_pdf_surface_create_for_stream(write, &s.pdf, paper_.width, paper_.height);
  s.cr = cairo_create(s.surface);
  if (cairo_status(s.cr) != CAIRO_STATUS_SUCCESS) {
    AbortDoc();
    SetLastError(kErrorNotEnoughMemory);
    return 0;
  }
  return jobId;
}

bool Printer::StartPage() {
  State& s = *state_;
  if (!s.cr || s.pageOpen) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  s.pageOpen = true;
  return true;
}

bool Printer::DrawPicture(const uint8_t* pixels, int width, int height, size_t stride,
                          bool bottomUp, double x, double y, double scale) {
  State& s = *state_;
  if (!s.pageOpen || !pixels || width <= 0 || height <= 0 || !(scale > 0) ||
      stride < static_cast<size_t>(width) * 4 || stride > 0x7FFFFFFF) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  // The picture is shown through cairo without a copy; rows stored bottom-up are turned over by
  // the pattern's matrix.
  cairo_surface_t* image = cairo_image_surface_create_for_data(
      const_cast<uint8_t*>(pixels), CAIRO_FORMAT_RGB24, width, height, static_cast<int>(stride));
  if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(image);
    SetLastError(kErrorNotEnoughMemory);
    return false;
  }
  cairo_save(s.cr);
  cairo_rectangle(s.cr, 0, 0, paper_.width, paper_.height);
  cairo_clip(s.cr);
  cairo_translate(s.cr, x, y);
  cairo_scale(s.cr, scale, scale);
  if (bottomUp) {
    cairo_translate(s.cr, 0, height);
    cairo_scale(s.cr, 1, -1);
  }
  cairo_set_source_surface(s.cr, image, 0, 0);
  // Fax pages are bilevel: the printer gets the pixels as they are, not a blurred enlargement.
  cairo_pattern_set_filter(cairo_get_source(s.cr), CAIRO_FILTER_NEAREST);
  cairo_rectangle(s.cr, 0, 0, width, height);
  cairo_fill(s.cr);
  cairo_restore(s.cr);
  // The PDF surface copies the pixels when the page is shown; until then they must stay. Showing
  // a snapshot now keeps the caller free to release the picture after this call.
  cairo_surface_flush(image);
  cairo_surface_finish(image);
  cairo_surface_destroy(image);
  if (cairo_status(s.cr) != CAIRO_STATUS_SUCCESS) {
    SetLastError(kErrorNotEnoughMemory);
    return false;
  }
  return true;
}

bool Printer::EndPage() {
  State& s = *state_;
  if (!s.pageOpen) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  s.pageOpen = false;
  cairo_show_page(s.cr);
  if (cairo_status(s.cr) != CAIRO_STATUS_SUCCESS) {
    SetLastError(kErrorNotEnoughMemory);
    return false;
  }
  return true;
}

bool Printer::EndDoc() {
  State& s = *state_;
  if (!s.cr || s.pageOpen) {
    SetLastError(kErrorInvalidHandle);
    AbortDoc();
    return false;
  }
  cairo_surface_finish(s.surface);
  bool drawn = cairo_surface_status(s.surface) == CAIRO_STATUS_SUCCESS;
  s.CloseDrawing();
  if (!drawn) {
    AbortDoc();
    SetLastError(kErrorNotEnoughMemory);
    return false;
  }
  bool sent =
      cupsStartDestDocument(s.http, s.dest, s.info, s.jobId, "document", CUPS_FORMAT_PDF, 0,
                            nullptr, 1) == HTTP_STATUS_CONTINUE;
  for (size_t at = 0; sent && at < s.pdf.size();) {
    size_t n = std::min<size_t>(s.pdf.size() - at, 65536);
    sent = cupsWriteRequestData(s.http, s.pdf.data() + at, n) == HTTP_STATUS_CONTINUE;
    at += n;
  }
  ipp_status_t finished = cupsFinishDestDocument(s.http, s.dest, s.info);
  if (!sent || finished > IPP_STATUS_OK_EVENTS_COMPLETE) {
    AbortDoc();
    SetLastError(kErrorIoDevice);
    return false;
  }
  s.jobId = 0;
  s.pdf.clear();
  return true;
}

void Printer::AbortDoc() {
  State& s = *state_;
  s.CloseDrawing();
  if (s.jobId > 0) cupsCancelDestJob(s.http, s.dest, s.jobId);
  s.jobId = 0;
  s.pdf.clear();
}

}  // namespace platform
