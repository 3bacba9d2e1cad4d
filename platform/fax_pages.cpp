// The fax job's own pages: a renderer's TIFF checked page by page by its directories, decoded, and
// written again by the job as Group 4, so that the published file holds fax pages and nothing else.
#include "platform/fax_pages.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>
#include <vector>

#include "platform/fax_renderers.h"
#include "platform/fd.h"

namespace platform {
namespace {

constexpr uint32_t kRowBytes = (kFaxPageWidth + 7) / 8;
constexpr tmsize_t kPageBytes = tmsize_t{kRowBytes} * kFaxPageHeight;
// No single allocation of libtiff's for the renderer's file may pass this, whatever its directories
// claim: a fax page's strips and tables take a fraction of it, even where Group 4 of a busy page
// is larger than the raw page.
constexpr tmsize_t kMaxAllocation = tmsize_t{16} << 20;
constexpr size_t kMaxMessage = 200;
// What libtiff may read of the renderer's file for one page: its directory with every tag's data
// (libtiff keeps the data of tags it does not know, each up to kMaxAllocation, and a directory may
// name thousands that share one region of the file) and its strips. A fax page needs a few MB at
// most; the bound keeps what a page can make the job hold to this much, whatever its tags say.
constexpr uint64_t kPageReadBudget = uint64_t{32} << 20;

// A descriptor as libtiff's file, read and written at an offset of its own, so that the
// descriptor's position stays as it was; closing the TIFF leaves the descriptor to its owner.
struct FdFile {
  int fd;
  uint64_t offset = 0;
  int writeError = 0;  // the errno of the first failed write
  uint64_t readBudget = 0;  // bytes the reads may still take (0: no bound)
  uint64_t readSoFar = 0;
  bool overBudget = false;  // a read was refused for passing readBudget
};

tmsize_t FdRead(thandle_t h, void* buf, tmsize_t size) {
  auto* f = static_cast<FdFile*>(h);
  if (size < 0) return -1;
  if (f->readBudget && static_cast<uint64_t>(size) > f->readBudget - f->readSoFar) {
    f->overBudget = true;
    return -1;
  }
  const ssize_t n = ReadAt(f->fd, buf, static_cast<size_t>(size), static_cast<int64_t>(f->offset));
  if (n > 0) {
    f->offset += static_cast<uint64_t>(n);
    f->readSoFar += static_cast<uint64_t>(n);
  }
  return n;
}

tmsize_t FdWrite(thandle_t h, void* buf, tmsize_t size) {
  auto* f = static_cast<FdFile*>(h);
  const char* p = static_cast<const char*>(buf);
  tmsize_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(f->fd, p + done, static_cast<size_t>(size - done),
                               static_cast<off_t>(f->offset + static_cast<uint64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (f->writeError == 0) f->writeError = n < 0 ? errno : EIO;
      return -1;
    }
    done += n;
  }
  f->offset += static_cast<uint64_t>(done);
  return done;
}

toff_t FdSize(thandle_t h) {
  struct stat st;
  if (::fstat(static_cast<FdFile*>(h)->fd, &st) != 0) return 0;
  return static_cast<toff_t>(st.st_size);
}

toff_t FdSeek(thandle_t h, toff_t offset, int whence) {
  auto* f = static_cast<FdFile*>(h);
  const toff_t base = whence == SEEK_CUR ? f->offset : whence == SEEK_END ? FdSize(h) : 0;
  if (offset > static_cast<toff_t>(INT64_MAX) - base) return static_cast<toff_t>(-1);
  f->offset = base + offset;
  return f->offset;
}

int FdClose(thandle_t) { return 0; }

// What libtiff said about one file: its first error, and while strict (a page's data being
// decoded) its first warning as well, since a warning there is damage it worked around.
struct Messages {
  std::string first;
  bool strict = false;
};

void Keep(Messages* m, const char* module, const char* fmt, va_list ap) {
  if (!m->first.empty()) return;
  char text[kMaxMessage];
  std::vsnprintf(text, sizeof text, fmt, ap);
  std::string line = module && *module ? std::string(module) + ": " + text : std::string(text);
  if (line.size() > kMaxMessage) line.resize(kMaxMessage);
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  m->first = line.empty() ? "libtiff gave no reason" : line;
}

int OnError(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  Keep(static_cast<Messages*>(user), module, fmt, ap);
  return 1;  // handled: nothing reaches libtiff's global handler (standard error)
}

int OnWarning(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* m = static_cast<Messages*>(user);
  if (m->strict) Keep(m, module, fmt, ap);
  return 1;
}

struct TiffCloser {
  void operator()(TIFF* tif) const { TIFFClose(tif); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

TiffPtr Open(const char* mode, FdFile* file, Messages* messages) {
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (!opts) return nullptr;
  TIFFOpenOptionsSetErrorHandlerExtR(opts, OnError, messages);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, OnWarning, messages);
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, kMaxAllocation);
  TiffPtr tif(TIFFClientOpenExt("fax.tif", mode, file, FdRead, FdWrite, FdSeek, FdClose, FdSize,
                                nullptr, nullptr, opts));
  TIFFOpenOptionsFree(opts);
  return tif;
}

// Why the current directory describes no fax page; "" when it describes one.
std::string NotAFaxPage(TIFF* tif) {
  uint16_t samples = 1, bits = 1, photometric = 0;
  uint32_t width = 0, length = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  if (samples != 1 || bits != 1)
    return "is not bilevel (" + std::to_string(samples) + " samples of " + std::to_string(bits) +
           " bits)";
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) ||
      (photometric != PHOTOMETRIC_MINISWHITE && photometric != PHOTOMETRIC_MINISBLACK))
    return "is not black and white (photometric interpretation " + std::to_string(photometric) +
           ")";
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &length);
  if (width != static_cast<uint32_t>(kFaxPageWidth) ||
      length != static_cast<uint32_t>(kFaxPageHeight))
    return "is " + std::to_string(width) + " x " + std::to_string(length) +
           " pixels, not a fax page of " + std::to_string(kFaxPageWidth) + " x " +
           std::to_string(kFaxPageHeight);
  return std::string();
}

// Decodes the current page (a checked fax page) into page, rows top down, 0 white. False when
// libtiff finds anything wrong with its data.
bool DecodePage(TIFF* tif, Messages* messages, std::vector<uint8_t>* page) {
  uint32_t rowsPerStrip = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
  if (rowsPerStrip == 0 || rowsPerStrip > static_cast<uint32_t>(kFaxPageHeight))
    rowsPerStrip = kFaxPageHeight;
  messages->first.clear();
  messages->strict = true;
  bool ok = true;
  for (uint32_t row = 0; ok && row < static_cast<uint32_t>(kFaxPageHeight); row += rowsPerStrip) {
    const uint32_t rows = std::min(rowsPerStrip, static_cast<uint32_t>(kFaxPageHeight) - row);
    const tmsize_t size = tmsize_t{rows} * kRowBytes;
    ok = TIFFReadEncodedStrip(tif, TIFFComputeStrip(tif, row, 0),
                              page->data() + size_t{row} * kRowBytes, size) == size;
  }
  messages->strict = false;
  if (!ok || !messages->first.empty()) return false;
  uint16_t photometric = PHOTOMETRIC_MINISWHITE;
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  if (photometric == PHOTOMETRIC_MINISBLACK)
    for (uint8_t& b : *page) b = static_cast<uint8_t>(~b);
  return true;
}

// Appends one page (rows top down, 0 white) as a Group 4 page at fine resolution.
bool WritePage(TIFF* tif, const std::vector<uint8_t>& page) {
  return TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE) &&
         TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(kFaxPageWidth)) &&
         TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(kFaxPageHeight)) &&
         TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t{1}) &&
         TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t{1}) &&
         TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4) &&
         TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE) &&
         TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB) &&
         TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
         TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) &&
         TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(kFaxPageHeight)) &&
         TIFFSetField(tif, TIFFTAG_XRESOLUTION, static_cast<double>(kFaxDpiX)) &&
         TIFFSetField(tif, TIFFTAG_YRESOLUTION, static_cast<double>(kFaxDpiY)) &&
         TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH) &&
         TIFFWriteEncodedStrip(tif, 0, const_cast<uint8_t*>(page.data()), kPageBytes) ==
             kPageBytes &&
         TIFFWriteDirectory(tif) == 1;
}

std::string Page(uint32_t n) { return "page " + std::to_string(n) + " of the renderer's TIFF "; }

}  // namespace

FaxPagesResult CopyFaxPages(int in, int out, uint32_t maxPages) {
  FaxPagesResult result;
  FdFile input{in};
  input.readBudget = kPageReadBudget;
  FdFile output{out};
  Messages read, written;
  const auto refuse = [&result](std::string why) {
    result.refusal = std::move(why);
    return result;
  };
  const auto failWrite = [&result, &output] {
    result.writeError = output.writeError ? output.writeError : EIO;
    return result;
  };
  const auto tooMuch = [&refuse](uint32_t n) {
    return refuse(Page(n) + "holds more than " + std::to_string(kPageReadBudget >> 20) +
                  " MiB of directory and strip data");
  };
  // A file whose directories libtiff must not be let read (a bomb of tags) is refused whatever
  // libtiff made of the reads it was refused: it may carry on without the tags.
  TiffPtr reader = Open("rm", &input, &read);
  if (input.overBudget) return tooMuch(1);
  if (!reader)
    return refuse("the renderer wrote no TIFF" + (read.first.empty() ? "" : " (" + read.first + ")"));
  TiffPtr writer = Open("wl", &output, &written);
  if (!writer) return failWrite();
  std::vector<uint8_t> page(static_cast<size_t>(kPageBytes));
  for (uint32_t n = 1;; ++n) {
    const std::string why = NotAFaxPage(reader.get());
    if (!why.empty()) return refuse(Page(n) + why);
    if (!DecodePage(reader.get(), &read, &page)) {
      if (input.overBudget) return tooMuch(n);
      return refuse(Page(n) + "cannot be decoded: " + read.first);
    }
    if (!WritePage(writer.get(), page)) return failWrite();
    // Pages may share their strips, so a renderer's file of a few MB can name millions of them:
    // the pages written are bounded like any file a renderer may write.
    if (output.offset > kFaxRendererFileLimit)
      return refuse("the document's fax pages take more than " +
                    std::to_string(kFaxRendererFileLimit >> 20) + " MiB and are refused");
    if (TIFFLastDirectory(reader.get())) {
      result.pages = n;
      break;
    }
    if (maxPages && n >= maxPages)
      return refuse("the document has more than " + std::to_string(maxPages) +
                    " pages ([job] maxpages) and is refused");
    read.first.clear();
    input.readSoFar = 0;
    const int next = TIFFReadDirectory(reader.get());
    if (input.overBudget) return tooMuch(n + 1);
    if (!next)
      return refuse(Page(n + 1) + "cannot be read: " +
                    (read.first.empty() ? "no directory" : read.first));
  }
  const bool flushed = TIFFFlush(writer.get()) == 1;
  writer.reset();
  if (!flushed || output.writeError) {
    result.pages = 0;
    return failWrite();
  }
  return result;
}

}  // namespace platform
