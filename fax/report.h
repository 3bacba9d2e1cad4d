// The transmission report of a sent fax: a one-page PDF with a framed German report over the
// fax's first page, which is moved 600 rows down.
#pragma once

#include <cstdint>

// What the sending program tells about the transmission; only read here. Texts are Windows-1252;
// a text field that fills its whole array needs no terminator.
struct FaxReportInfo {
  int32_t beginTime;       // start, seconds since 1970; 0 shows the present moment
  int32_t endTime;         // end, the same way
  char sender[128];        // the sending station
  char remoteNumber[128];  // the number dialled
  int status;              // 0x3314: broken off by the remote side; every other value: success
  char remoteName[32];     // the remote station's name; empty when it gave none
  uint16_t bitRate;        // bits per second
  uint16_t fineResolution; // non-zero: fine resolution
  uint16_t reserved;       // not read
  uint16_t pagesSent;      // pages transmitted
};

// The status that the report shows as a transmission broken off by the remote side.
inline constexpr int kFaxStatusRemoteHangUp = 0x3314;

// Decodes the fax (TIFF: its first page fitted to 1728 x 2338, the page count taken from the whole
// file; SFF: every page at its decoded size), draws the report over the first page and writes
// that page alone as a PDF at path with its extension replaced by "report.pdf" (x.sff gives
// x.report.pdf). 1 when written; 0 for NULL info or data or a length of 0 or less (no log line),
// data that decode to no page ("error writing fax report: can't parse data"), a page that cannot
// be drawn on ("error writing fax report: can't draw the report"), or a PDF that cannot be written
// ("error writing fax report: can't write pdf"; also when the report's name would not fit into
// 260 characters, and nothing is written then).
int FaxWriteReport(const FaxReportInfo* info, const uint8_t* data, int length, const char* path);
