// The fax module's entry for whole documents: tells a document's kind by its first bytes, decodes
// it into pages and writes the fax files beside a destination path; turns a rendered TIFF into
// SFF bytes with the installation's overlay blended in.
#include "fax/convert.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "fax/pdf.h"
#include "fax/png.h"
#include "fax/sff.h"
#include "fax/tiff.h"
#include "platform/atomic_file.h"
#include "platform/module_path.h"
#include "platform/tempfile.h"

FaxPdfRasteriser g_faxPdfRasteriser = nullptr;

namespace {

constexpr int kPathSize = 260;
constexpr int kFitWidth = 1728;
constexpr int kFitHeight = 2338;
constexpr int kPreviewWidth = 216;
constexpr int kPreviewHeight = 292;
constexpr int kRasteriserResolution = 200;

// A temporary file that is removed when it goes out of scope, whatever happened to it.
class TempName {
 public:
  TempName() { name_[0] = '\0'; }
  ~TempName() {
    if (name_[0]) ::unlink(name_);
  }
  TempName(const TempName&) = delete;
  TempName& operator=(const TempName&) = delete;

  // Creates a new temporary file with the extension and writes length bytes into it; false
  // (nothing left behind) when it cannot be created or written whole.
  bool Write(const char* extension, const uint8_t* data, int length) {
    std::FILE* f = CreateTempFile(name_, kPathSize, extension);
    if (!f) {
      name_[0] = '\0';
      return false;
    }
    const bool written = std::fwrite(data, 1, static_cast<size_t>(length), f) ==
                         static_cast<size_t>(length);
    const bool closed = std::fclose(f) == 0;
    return written && closed;
  }

  // Claims name exclusively (a file left there by anyone is never taken over).
  bool Claim(const char* name) {
    const int fd = platform::CreateExclusiveFile(name);
    if (fd < 0) return false;
    ::close(fd);
    StrCopyBounded(name_, name, kPathSize);
    return true;
  }

  const char* name() const { return name_; }

 private:
  char name_[kPathSize];
};

// Reads the TIFF at path into pages and fits each onto the A4 fax page; false after logging.
bool ReadTiffPages(const char* path, BmpPages* pages) {
  pages->Reset();
  const int count = pages->Take(TIFFReadAll(&pages->pages, path));
  if (count < 0) {
    LogWrite("fax error: bad TIFF format");
    return false;
  }
  if (count == 0) {
    LogWrite("fax error: can't parse TIFF content or no content");
    return false;
  }
  // A page that cannot be fitted (no memory for its new page) fails the document: writing it
  // at its own size beside fitted ones would pass for the whole document.
  for (int i = 0; i < count; ++i) {
    if (!BmpFitPage(&pages->pages[i], kFitWidth, kFitHeight)) {
      LogWrite("fax error: can't fit TIFF page %d of %d", i + 1, count);
      pages->Reset();
      return false;
    }
  }
  return true;
}

bool DecodeTiff(const uint8_t* data, int length, BmpPages* pages) {
  TempName tiff;
  if (!tiff.Write("tif", data, length)) {
    LogWrite("fax error: can't create temporary file");
    return false;
  }
  return ReadTiffPages(tiff.name(), pages);
}

bool DecodePdf(const uint8_t* data, int length, BmpPages* pages) {
  const FaxPdfRasteriser rasterise = g_faxPdfRasteriser;
  if (!rasterise) {
    LogWrite("fax error: no PDF support");
    return false;
  }
  TempName pdf;
  TempName tiff;
  char tiffName[kPathSize];
  bool made = pdf.Write("pdf", data, length);
  if (made) {
    StrCopyBounded(tiffName, pdf.name(), kPathSize);
    PathSetExtension(tiffName, kPathSize, ".tif");
    made = tiff.Claim(tiffName);
  }
  if (!made) {
    LogWrite("fax error: can't create temporary file");
    return false;
  }
  const int result = rasterise(tiff.name(), pdf.name(), kRasteriserResolution);
  if (result != 0) {
    LogWrite("fax error: can't convert PDF to TIFF (error %d)", result);
    return false;
  }
  return ReadTiffPages(tiff.name(), pages);
}

// The output name beside destPath with extension in place of its own; false (logged) when that
// name would not fit: a cut name is another file, and two outputs cut alike, or one cut back to
// the destination itself, would overwrite each other.
bool OutputName(const char* destPath, const char* extension, char (&name)[kPathSize]) {
  if (StrCopyBounded(name, destPath, kPathSize) >= kPathSize ||
      !PathSetExtension(name, kPathSize, extension)) {
    LogWrite("fax error: the %s file's name beside '%s' is too long", extension + 1, destPath);
    return false;
  }
  return true;
}

// Writes an output file whole: a link at path is replaced, never written through, as for every
// other output of a request.
bool WriteOutput(const char* path, const uint8_t* data, int length) {
  platform::AtomicFile file;
  return file.Open(path, platform::AtomicFile::kOutput) &&
         file.Write(data, static_cast<size_t>(length)) && file.Commit();
}

// An output that was not written leaves no file at its name: an older one there would pass for
// this document's. The writers publish whole or not at all, so only an older file (or a link,
// which an output replaces) can stand there; a folder or a special file was never the output's
// and stays.
void RemoveUnwrittenOutput(const char* path) {
  struct stat st;
  if (::lstat(path, &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) ::unlink(path);
}

}  // namespace

int FaxDataType(const uint8_t* data) {
  if (!data) return kFaxDataOther;
  if (std::memcmp(data, "Sfff", 4) == 0) return kFaxDataSff;
  if (std::memcmp(data, "II*\0", 4) == 0 || std::memcmp(data, "MM\0*", 4) == 0) return kFaxDataTiff;
  return kFaxDataOther;
}

int FaxConvert(const uint8_t* data, int length, const char* destPath, int flags, int* pagesOut) {
  if (pagesOut) *pagesOut = 0;
  if (!data || length <= 0 || !destPath) return 0;
  // Four bytes are needed to tell the kind; fewer are not looked at.
  const int kind = length >= 4 ? FaxDataType(data) : kFaxDataOther;
  const bool pdf = length >= 4 && std::memcmp(data, "%PDF", 4) == 0;
  BmpPages pages;
  if (kind == kFaxDataSff) {
    const int count = pages.Take(SFFParse(&pages.pages, data, length));
    if (count < 0) {
      LogWrite("fax error: bad SFF format");
      return 0;
    }
    if (count == 0) {
      LogWrite("fax error: can't parse SFF content or no content");
      return 0;
    }
  } else if (kind == kFaxDataTiff) {
    if (!DecodeTiff(data, length, &pages)) return 0;
  } else if (pdf) {
    if (!DecodePdf(data, length, &pages)) return 0;
  } else {
    LogWrite("fax error: input is not TIFF, SFF or PDF");
    return 0;
  }

  if (pagesOut) *pagesOut = pages.count;
  int written = 0;
  char path[kPathSize];
  // One output: its name, then the writer; an output not written leaves nothing at its name.
  auto output = [&](int flag, const char* extension, auto write) {
    if (!(flags & flag) || !OutputName(destPath, extension, path)) return;
    if (write())
      written |= flag;
    else
      RemoveUnwrittenOutput(path);
  };
  output(FAX_OUT_PDF, ".pdf", [&] { return PDFWrite(path, pages.pages, pages.count) != 0; });
  output(FAX_OUT_TIFF, ".tif", [&] { return TIFFWritePages(path, pages.pages, pages.count) != 0; });
  output(FAX_OUT_PNG, ".png",
         [&] { return PNGWrite(path, pages.pages, kPreviewWidth, kPreviewHeight) != 0; });
  output(FAX_OUT_SFF, ".sff", [&] {
    return kind == kFaxDataSff ? WriteOutput(path, data, length)
                               : SFFWrite(path, pages.pages, pages.count) != 0;
  });
  return written;
}

uint8_t* TIFFFileToSFF(const char* path, int* sizeOut, int* pagesOut) {
  if (!FileExists(path)) {
    LogWrite("error: can't open file '%s'", path ? path : "");
    return nullptr;
  }
  BmpPages pages;
  const int count = pages.Take(TIFFReadAll(&pages.pages, path));
  if (count <= 0) return nullptr;
  ApplyOverlay(pages.pages, count);
  for (int i = 0; i < count; ++i) BmpDither(&pages.pages[i]);
  uint8_t* bytes = SFFCreate(pages.pages, count, sizeOut);
  if (pagesOut) *pagesOut = count;
  return bytes;
}

int ApplyOverlay(Bmp* pages, int count) {
  if (!pages || count <= 0) return 0;
  char path[kPathSize];
  const uint32_t n = platform::ExecutablePath(path, kPathSize);
  if (n == 0 || n >= kPathSize) return 0;
  PathSetExtension(path, kPathSize, ".png");
  Bmp* picture = nullptr;
  if (!FileExists(path) || PNGRead(&picture, path) != 1 || !picture) return 0;

  for (int p = 0; p < count; ++p) {
    Bmp* page = &pages[p];
    const int w = page->width < picture->width ? page->width : picture->width;
    const int h = page->height < picture->height ? page->height : picture->height;
    for (int r = 0; r < h; ++r) {
      uint8_t* dst = reinterpret_cast<uint8_t*>(BmpRow(page, r));
      const uint8_t* src = reinterpret_cast<const uint8_t*>(BmpRow(picture, r));
      if (!dst || !src) break;
      for (int x = 0; x < w; ++x, dst += 4, src += 4) {
        const unsigned a = src[3];
        for (int c = 0; c < 3; ++c) dst[c] = static_cast<uint8_t>((dst[c] * (255 - a) + src[c] * a) / 255);
        dst[3] = 255;
      }
    }
  }
  BmpDelete(picture);
  return 1;
}
