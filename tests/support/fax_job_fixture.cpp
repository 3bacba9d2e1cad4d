// The fax job fixture: a private installation folder and the job program run in it.
#include "fax_job_fixture.h"

#include <algorithm>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fax_job.h"

namespace testutil {

// The account name as `id -un` prints it, cut at its first newline; the whole output when there is
// no newline.
std::string OwnAccount() {
  const std::string self = Shell("id -un").out;
  return self.substr(0, self.find('\n'));
}

// The answer is computed once per process, on the first call. The string is allocated and never
// freed, so the returned reference stays valid even during static destruction. A failed
// LoadFaxServiceConfig gives "no configuration", a sandbox that starts gives "", and a sandbox
// that fails without giving a reason gets a fixed text.
const std::string& SandboxError() {
  static const std::string* const error = [] {
    platform::FaxServiceConfig config;
    std::string why;
    if (!platform::LoadFaxServiceConfig(std::string(), &config)) why = "no configuration";
    else if (platform::FaxSandboxStarts(config, &why)) why.clear();
    else if (why.empty()) why = "the sandbox does not start";
    return new std::string(why);
  }();
  return *error;
}

// Makes the folders the job reaches through PROGRAMDATA and TMPDIR (see JobCommand). Where the
// sandbox cannot start, an empty configuration is written at once, so a test that never calls
// Configure still gets "sandbox = off".
void FaxJobFixture::SetUp() {
  Shell("mkdir -p " + Quote(dir_ / "data/KALDERO") + " " + Quote(dir_ / "tmp"));
  if (!SandboxError().empty()) Configure(std::string());
}

void FaxJobFixture::Configure(const std::string& ini) {
  std::string text = ini;
  // An ini that mentions "sandbox" anywhere is written unchanged.
  if (!SandboxError().empty() && ini.find("sandbox") == std::string::npos) {
    // The setting goes right after the section header; 6 is the length of "[job]\n". Without a
    // [job] section, a new one is put in front of the whole text.
    const size_t job = text.find("[job]\n");
    if (job == std::string::npos) text.insert(0, "[job]\nsandbox = off\n");
    else text.insert(job + 6, "sandbox = off\n");
  }
  WriteFile(dir_ / "data/KALDERO/faxservice.ini", text);
}

void FaxJobFixture::ConfigureStandIn(const std::string& programs, const std::string& job) {
  // The job text goes between the fixed lines and "[programs]\n", so each of its lines must end in
  // a newline or the section header joins the last one.
  Configure("[job]\nsandbox = off\nuser = " + OwnAccount() + "\n" + job + "[programs]\n" +
            programs);
}

std::string FaxJobFixture::StandInGhostscript(const std::string& body) {
  // The prelude sets $out by stripping the -sOutputFile= prefix, e.g. -sOutputFile=/x/p.tif gives
  // /x/p.tif. With several such arguments the last wins; with none, $out stays unset.
  return Script("gs", "for a; do case $a in -sOutputFile=*) out=${a#-sOutputFile=};; esac; done\n" +
                          body);
}

void FaxJobFixture::UseAccount(const std::string& account) {
  account_ = account;
  // The trailing colon makes chown give the account's login group as well. Mode 0711 lets other
  // accounts pass through the folder to paths inside it, but not list it.
  Shell("chown -R " + Quote(account) + ": " + Quote(dir_.path()) + " && chmod 0711 " +
        Quote(dir_.path()));
}

std::string FaxJobFixture::JobCommand(const std::string& dest, const std::string& file,
                                      int limit) {
  // setpriv runs the job with the account's user id, its group as `id -g` reports it, and no
  // supplementary groups. The environment assignments come before setpriv in the command, so they
  // still reach the job.
  std::string drop;
  if (!account_.empty()) {
    drop = "setpriv --reuid=" + Quote(account_) + " --regid=$(id -g " + Quote(account_) +
           ") --clear-groups ";
  }
  return "PROGRAMDATA=" + Quote(dir_ / "data") + " TMPDIR=" + Quote(dir_ / "tmp") + " " + drop +
         Quote(Program("faxjob")) + " " + Quote(dest) + " " + Quote(file) + " " +
         std::to_string(limit);
}

FaxJobFixture::JobResult FaxJobFixture::RunJob(const std::string& dest, const std::string& file,
                                               int limit) {
  const std::string report = dir_ / "report";
  const std::string errors = dir_ / "errors";
  ::unlink(report.c_str());
  // The shell opens descriptor 3 on the report file before the job starts. Standard output is
  // discarded and standard error is kept in the errors file.
  const auto r = Shell(JobCommand(dest, file, limit) + " 3>" + Quote(report) +
                       " </dev/null >/dev/null 2>" + Quote(errors));
  const std::string text = ReadFile(report);
  const size_t end = text.find('\n');
  // The first line, with its newline, is the acceptance line and the rest is the final report. A
  // report with no newline is taken whole as the acceptance line, e.g. "abc" gives report "abc"
  // and final "".
  if (end == std::string::npos) return {r.exitCode, text, "", ReadFile(errors)};
  return {r.exitCode, text.substr(0, end + 1), text.substr(end + 1), ReadFile(errors)};
}

bool FaxJobFixture::HasJobFolder() {
  // rfind at position 0 tests for the prefix: any leftover "faxjob-" entry in the temporary folder
  // counts.
  for (const std::string& name : ListDir(dir_ / "tmp"))
    if (name.rfind("faxjob-", 0) == 0) return true;
  return false;
}

std::string FaxJobFixture::JobLog() { return ReadFile(dir_ / "data/KALDERO/log/faxjob.log"); }

// Mode 0755 lets any account run the script, including one set with UseAccount.
std::string FaxJobFixture::Script(const std::string& name, const std::string& body) {
  const std::string path = dir_ / name;
  WriteFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

namespace {

struct TiffCloser {
  // TIFFClose runs when the pointer goes, so the file is closed on every early return below.
  void operator()(TIFF* tif) const { TIFFClose(tif); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

bool SetFields(TIFF* tif, const TiffPage& page) {
  // Stops at the first field libtiff refuses. A rowsPerStrip of 0 puts the whole page in one
  // strip. The resolution is always 204 x 196 dots per inch.
  return TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE) &&
         TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, page.width) &&
         TIFFSetField(tif, TIFFTAG_IMAGELENGTH, page.height) &&
         TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, page.samples) &&
         TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, page.bits) &&
         TIFFSetField(tif, TIFFTAG_COMPRESSION, page.compression) &&
         TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, page.photometric) &&
         TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
         TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, page.rowsPerStrip ? page.rowsPerStrip : page.height) &&
         TIFFSetField(tif, TIFFTAG_XRESOLUTION, 204.0) &&
         TIFFSetField(tif, TIFFTAG_YRESOLUTION, 196.0) &&
         TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
}

// Row y of the page's picture: stripes and blocks that give runs of many lengths; black is black
// whatever the page's photometric interpretation says.
void PictureRow(const TiffPage& page, uint32_t y, std::vector<uint8_t>* row) {
  const uint32_t n = page.picture;
  if (page.bits == 1) {
    const bool whiteIsZero = page.photometric == PHOTOMETRIC_MINISWHITE;
    // Fills the row with the value for white (0x00 under MINISWHITE, 0xFF otherwise); picture 0
    // stops here and leaves the row plain.
    std::fill(row->begin(), row->end(), whiteIsZero ? 0x00 : 0xFF);
    if (n == 0) return;
    for (uint32_t x = 0; x < page.width; ++x) {
      // Bands 8n+8 pixels wide shift by one band every 16 rows, plus dots where (x + y*n) mod 97
      // is under 3. E.g. n = 1, y = 0: black at x 0-15, 48-63, ... and at x 0-2 and 97-99.
      const bool black = (x / (8 * n + 8) + y / 16) % 3 == 0 || (x + y * n) % 97 < 3;
      if (black != whiteIsZero) continue;
      (*row)[x / 8] ^= static_cast<uint8_t>(0x80 >> (x % 8));
    }
    return;
  }
  // Pages with more than one bit get a byte ramp shifted by row and picture, e.g. row 2, picture 1
  // gives 39, 40, 41, ... wrapping at 256.
  for (size_t i = 0; i < row->size(); ++i) (*row)[i] = static_cast<uint8_t>(i + y + 37 * n);
}

bool WriteEncoded(TIFF* tif, const TiffPage& page) {
  // libtiff sizes the scanline from the fields just set (width, bits, samples) and compresses the
  // rows into strips itself.
  std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize(tif)));
  for (uint32_t y = 0; y < page.height; ++y) {
    PictureRow(page, y, &row);
    if (TIFFWriteScanline(tif, row.data(), y, 0) != 1) return false;
  }
  return true;
}

// The encoded strip of a one-strip page.
std::vector<uint8_t> EncodedStrip(const std::string& scratch, const TiffPage& page) {
  std::vector<uint8_t> strip;
  {
    // The inner scope closes the scratch file, flushing its strip, before it is reopened for
    // reading. An empty result means writing or reading failed.
    TiffPtr tif(TIFFOpen(scratch.c_str(), "w"));
    if (!tif || !SetFields(tif.get(), page) || !WriteEncoded(tif.get(), page)) return strip;
  }
  TiffPtr tif(TIFFOpen(scratch.c_str(), "r"));
  if (tif) {
    // Only strip 0 is read, so the page must be a single strip.
    strip.resize(static_cast<size_t>(TIFFRawStripSize(tif.get(), 0)));
    if (TIFFReadRawStrip(tif.get(), 0, strip.data(), static_cast<tmsize_t>(strip.size())) < 0)
      strip.clear();
  }
  ::unlink(scratch.c_str());
  return strip;
}

}  // namespace

bool WriteTiff(const std::string& path, const std::vector<TiffPage>& pages) {
  // Each page's directory is written after its data. The first failure returns false with the file
  // as far as it got.
  TiffPtr tif(TIFFOpen(path.c_str(), "w"));
  if (!tif) return false;
  for (const TiffPage& page : pages) {
    if (!SetFields(tif.get(), page)) return false;
    bool written = false;
    switch (page.data) {
      case TiffPage::kEncoded: written = WriteEncoded(tif.get(), page); break;
      case TiffPage::kJunk: {
        std::vector<uint8_t> junk(20000);
        // A linear congruential step seeded by the picture number gives the same bytes on every
        // run. Each byte is taken from bits 16-23 of the state.
        uint32_t state = 12345 + page.picture;
        for (uint8_t& b : junk) {
          state = state * 1103515245u + 12345u;
          b = static_cast<uint8_t>(state >> 16);
        }
        written = TIFFWriteRawStrip(tif.get(), 0, junk.data(), static_cast<tmsize_t>(junk.size())) > 0;
        break;
      }
      case TiffPage::kTruncated: {
        // The strip is encoded in a scratch file beside path, then only its first half is written,
        // e.g. 3000 bytes become 1500. A strip under 2 bytes, including a failed one, makes the
        // page fail.
        const std::vector<uint8_t> strip = EncodedStrip(path + ".part", page);
        written = strip.size() >= 2 &&
                  TIFFWriteRawStrip(tif.get(), 0, const_cast<uint8_t*>(strip.data()),
                                    static_cast<tmsize_t>(strip.size() / 2)) > 0;
        break;
      }
    }
    if (!written || !TIFFWriteDirectory(tif.get())) return false;
  }
  return true;
}

}  // namespace testutil
