// PDF writer: pages as one PDF 1.2 file, one A4 page per page bitmap, each showing its bitmap as
// one Flate-compressed image stretched over the whole page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "fax/bmp.h"

// The slot that receives a page's compressed samples (malloc, owned by the caller).
struct PDFImage {
  uint8_t* data;
  size_t length;
};

// Writes n pages to path as one PDF, published whole: 1 when every byte was written and the file
// published; 0 (no file made or changed) for NULL pages, n <= 0, a page without pixels, no
// memory for an image, or a write that fails; a file that cannot be made logs
// "file write error: can't open <path>". The creation date is the local time, with its offset.
int PDFWrite(const char* path, const Bmp* pages, int n);

// Formats one line (printf rules, at most 1022 characters) and writes it without a terminator;
// the count of characters written (fewer when the write fails).
int PDFPrintf(std::FILE* file, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Packs the page's samples by its BmpColorClass (stored through colorClassOut when that is not
// NULL) and compresses them as a zlib stream at level 6 into image (any earlier data there is
// not freed). Bilevel: 1 bit per pixel, rows padded to bytes, 1 (white) when green is 128 or more;
// grey: the green byte; colour: R, G, B. Returns the compressed length; 0 for a NULL image or
// page, a page without pixels, or no memory (image->data is then NULL).
size_t PDFPackImage(PDFImage* image, const Bmp* page, int* colorClassOut);
