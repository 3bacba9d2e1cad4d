// The pages the fax job publishes: decoded from its renderer's TIFF and written anew by the job
// itself, so that no byte a renderer chose (or a document made it write) reaches the fax file.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// How a copy of fax pages ended.
struct FaxPagesResult {
  uint32_t pages = 0;  // pages written; 0 unless the whole file was
  std::string refusal;  // refused: why, one English line without control characters
  int writeError = 0;   // neither written nor refused: the errno of the failed write
};

// Reads the TIFF open at in and writes its pages to out, an empty file open for reading and
// writing, as a TIFF of the job's own: Group 4 at fine resolution (kFaxDpiX x kFaxDpiY). Both are
// read and written at offsets of their own from 0; their positions are left alone. Every page's
// directory is checked before any of its data is read: one sample of one bit, black and white
// (either way round), exactly kFaxPageWidth x kFaxPageHeight pixels. The page is then decoded
// whole; anything libtiff finds wrong in its data, warnings included, refuses it. With maxPages
// set, a page past it refuses the file without being read. A refused file sets refusal (pages 0;
// what was written to out is the caller's to discard); a failed write of out sets writeError.
// libtiff's own messages go to refusal, never to standard error.
FaxPagesResult CopyFaxPages(int in, int out, uint32_t maxPages);

}  // namespace platform
