// docupload: the CGI request that has the fax service render an uploaded document into a TIFF fax
// file, waits for its job's report (or, from a job that reports nothing, for the file), writes
// SFF, PDF, TIFF and PNG files beside the destination and answers the web front end with a
// redirect, a success page or an error page.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "base/log.h"
#include "base/time.h"
#include "fax/convert.h"
#include "fax/mh.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/fax_service.h"
#include "platform/fd.h"
#include "platform/file_ops.h"
#include "platform/folders.h"
#include "platform/lasterror.h"
#include "platform/ticks.h"
#include "platform/version_note.h"

KALDERO_PRODUCT_VERSION_NOTE();

// Writes the error page with message and flushes the answer.
void WriteErrorPage(const char* message);

namespace {

constexpr int kPathSize = 260;
constexpr uint32_t kWaitLimitMs = platform::kFaxResultWaitSeconds * 1000;
constexpr uint32_t kPollMs = 1000;
constexpr uint32_t kFreshnessSlack = 2;  // seconds the rendered file may predate the wait
constexpr int kAllOutputs = FAX_OUT_SFF | FAX_OUT_PDF | FAX_OUT_TIFF | FAX_OUT_PNG;

// The form fields "file" and "dest": 1 when present, 0 when missing or empty, -1 when the value
// does not fit the buffer (the buffer is then not filled and must not be used).
int ReadField(const char* name, char (&buf)[kPathSize]) {
  const uint32_t n = platform::GetEnv(name, buf, kPathSize);
  if (n == 0) return 0;
  return n < kPathSize ? 1 : -1;
}

// "query_string" and "redir" are read whole: they only go into the redirect's location, which is
// never cut (a cut query would lose or change the page count behind it).
std::string ReadWholeField(const char* name) {
  char small[kPathSize];
  const uint32_t n = platform::GetEnv(name, small, kPathSize);
  if (n < kPathSize) return std::string(small, n);
  std::string value(n, '\0');
  const uint32_t got = platform::GetEnv(name, value.data(), n);
  if (got == 0 || got >= n) return std::string();  // changed meanwhile: only our own process could
  value.resize(got);
  return value;
}

// A value for a header line: every control byte is percent-encoded, so that no value can end the
// line or the headers and the answer can never be split.
std::string HeaderSafe(const std::string& value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7F) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void WritePage(const char* status, const char* heading) {
  platform::WriteAnswer(status);
  platform::WriteAnswer("content-type: text/html\n");
  platform::WriteAnswer("\n");
  platform::WriteAnswer("<center>\n");
  platform::WriteAnswer("<h4>");
  platform::WriteAnswer(heading);
  platform::WriteAnswer("</h4>\n");
  platform::WriteAnswer("<a href='javascript:history.back();'>Zur\xFC" "ck</a>\n");
  platform::WriteAnswer("</center>\n");
  platform::FlushAnswer();
}

void WriteRedirect(const std::string& redir, const std::string& query) {
  platform::WriteAnswer("status: 302 Found\n");
  const std::string location = "location: " + HeaderSafe(redir) + "?" + HeaderSafe(query) + "\n";
  platform::WriteAnswer(location.c_str());
  platform::WriteAnswer("\n");
  platform::FlushAnswer();
}

// For a job that reports nothing: the rendered file passes when it exists, no writer holds its
// writer's lock (the fax device writes under one; a lock that a reader can take does not count)
// and it was written no earlier than two seconds before the wait began, so a file of an earlier
// request at the same path is not taken for this one's. The file that passed, open, or none.
platform::UniqueFd OpenRenderedFile(const char* dest, uint32_t startTime) {
  struct stat st;
  platform::UniqueFd fd = platform::OpenExclusive(dest, &st);
  if (!fd || static_cast<uint32_t>(st.st_mtime) < startTime - kFreshnessSlack)
    return platform::UniqueFd();
  return fd;
}

// The same file by two names (or one name twice): the upload would stand where its rendering goes.
bool SameFile(const char* a, const char* b) {
  struct stat sa, sb;
  return std::string(a) == b || (::stat(a, &sa) == 0 && ::stat(b, &sb) == 0 &&
                                 sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino);
}

// Waits for the rendered file: the job's report, looked at once a second and taken as soon as it
// comes, or the file check of a job that reports nothing. The file, open; or none after the error
// page was written.
platform::UniqueFd WaitForRenderedFile(platform::FaxJobReport& report, const char* dest) {
  const uint32_t startTick = platform::TickCountMs();
  const uint32_t startTime = static_cast<uint32_t>(GetUnixTime());
  for (uint32_t wait = 0;; wait = kPollMs) {
    if (report.announced()) {
      platform::FaxJobOutcome outcome = report.Wait(wait);
      if (outcome.state == platform::FaxJobOutcome::kPublished) return std::move(outcome.file);
      if (outcome.state == platform::FaxJobOutcome::kFailed) {
        LogWrite("docupload: the fax job failed (error %u): %s", outcome.code,
                 outcome.reason.c_str());
        WriteErrorPage("Faxumwandlung fehlgeschlagen");
        return platform::UniqueFd();
      }
    } else {
      if (wait) platform::SleepMs(wait);
      if (platform::UniqueFd fd = OpenRenderedFile(dest, startTime)) return fd;
    }
    if (platform::TickCountMs() - startTick > kWaitLimitMs) {
      WriteErrorPage("Faxumwandlung fehlgeschlagen: Timeout \xFC" "berschritten");
      return platform::UniqueFd();
    }
  }
}

// The message for the first output missing, in the order SFF, PDF, PNG, TIFF.
const char* OutputFailure(int written) {
  struct Output {
    int flag;
    const char* message;
  };
  static const Output kOutputs[] = {
      {FAX_OUT_SFF, "Faxumwandlung fehlgeschlagen: SFF-Schreibfehler"},
      {FAX_OUT_PDF, "Faxumwandlung fehlgeschlagen: PDF-Schreibfehler"},
      {FAX_OUT_PNG, "Faxumwandlung fehlgeschlagen: PNG-Schreibfehler"},
      {FAX_OUT_TIFF, "Faxumwandlung fehlgeschlagen: TIFF-Schreibfehler"},
  };
  for (const Output& o : kOutputs)
    if (!(written & o.flag)) return o.message;
  return nullptr;
}

}  // namespace

void WriteErrorPage(const char* message) {
  WritePage("status: 500 Internal Server Error\n", message);
}

// Hands the document at filePath to the fax service, to be rendered at destPath. 1 when the job
// was accepted (*report then holds the job's final report when it announced one); 0 after writing
// the error page.
int FaxRenderDocument(const char* destPath, const char* filePath, platform::FaxJobReport* report) {
  platform::FaxServer* server = nullptr;
  if (!platform::FaxConnectServer(nullptr, &server)) {
    WriteErrorPage("Verbindung zu Faxdienst fehlgeschlagen");
    return 0;
  }
  int result = 0;
  platform::FaxJobParams* params = nullptr;
  platform::FaxCoverPageInfo* cover = nullptr;
  if (!platform::FaxCompleteJobParams(&params, &cover)) {
    WriteErrorPage("Faxparameterabfrage fehlgeschlagen");
  } else {
    params->recipientNumber = destPath;
    params->scheduleAction = platform::kFaxScheduleNow;
    uint32_t jobId = 0;
    if (platform::FaxSendDocument(server, filePath, params, nullptr, &jobId, report)) {
      result = 1;
    } else if (platform::LastError() == platform::kErrorInvalidData) {
      WriteErrorPage("Faxumwandlung fehlgeschlagen: F\xFCr den angegebenen Dokumententyp ist kein "
                     "geeignetes Programm installiert");
    } else {
      WriteErrorPage("Faxumwandlung fehlgeschlagen");
    }
  }
  if (params) platform::FaxFreeBuffer(params);
  if (cover) platform::FaxFreeBuffer(cover);
  platform::FaxClose(server);
  return result;
}

int FaxIntakeMain() {
  platform::DrainStandardInput();

  const std::string query = ReadWholeField("query_string");
  const std::string redir = ReadWholeField("redir");
  char file[kPathSize];
  switch (ReadField("file", file)) {
    case 0: WriteErrorPage("Systemfehler: Parameter 'file' fehlt"); return 0;
    case -1: WriteErrorPage("Systemfehler: Parameter 'file' zu lang"); return 0;
  }
  char dest[kPathSize];
  switch (ReadField("dest", dest)) {
    case 0: WriteErrorPage("Systemfehler: Parameter 'dest' fehlt"); return 0;
    case -1: WriteErrorPage("Systemfehler: Parameter 'dest' zu lang"); return 0;
  }

  if (SameFile(file, dest)) {
    LogWrite("docupload: the document '%s' is its own destination", file);
    WriteErrorPage("Faxumwandlung fehlgeschlagen");
    return 0;
  }

  platform::FaxJobReport report;
  if (!FaxRenderDocument(dest, file, &report)) return 0;
  const platform::UniqueFd rendered = WaitForRenderedFile(report, dest);
  if (!rendered) return 0;

  // Read through the descriptor that was checked, whatever dest holds by now.
  const std::string renderedPath = "/proc/self/fd/" + std::to_string(rendered.get());
  int size = 0;
  int pages = 0;
  uint8_t* sff = TIFFFileToSFF(renderedPath.c_str(), &size, &pages);
  if (!sff) {
    WriteErrorPage("Faxumwandlung fehlgeschlagen: TIFF-Lesefehler");
    return 0;
  }
  int converted = 0;
  const int written = FaxConvert(sff, size, dest, kAllOutputs, &converted);
  std::free(sff);
  // A document the conversion refuses whole (a page past the page-memory ceiling) is a read
  // failure, not a failure of the first output.
  if (converted == 0) {
    WriteErrorPage("Faxumwandlung fehlgeschlagen: TIFF-Lesefehler");
    return 0;
  }
  if (const char* failure = OutputFailure(written)) {
    WriteErrorPage(failure);
    return 0;
  }

  if (!redir.empty()) {
    char pagesText[16];
    std::snprintf(pagesText, sizeof pagesText, "&pages=%d", pages);
    WriteRedirect(redir, query + pagesText);
  } else {
    WritePage("status: 200 OK\n", "Upload erfolgreich");
  }
  return 0;
}

int main() {
  platform::InitRequestProcess();
  // Standard output carries the answer to the web server: the line decoder's report of bits that
  // match no code goes to the error stream instead, where the server logs it.
  MHSetReportStream(stderr);
  const int code = FaxIntakeMain();
  const std::string notice = platform::TakeTemporaryFolderNotice();
  if (!notice.empty()) LogWrite("docupload: %s", notice.c_str());
  return code;
}
