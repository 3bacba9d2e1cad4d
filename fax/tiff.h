// TIFF files: one or many pages read into page arrays through libtiff's RGBA interface, and page
// arrays written as multi-page TIFF (black and white as CCITT Group 4, grey and colour Deflate).
// libtiff's error messages during a read go to the text log; during a write both its errors and
// warnings are silenced and failures show in the result.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "fax/bmp.h"

// Reader results below 0: the call failed and the caller owns no pages.
enum TiffReadResult : int {
  TIFF_READ_BAD_ARGUMENT = -1,  // pagesOut or path is NULL
  TIFF_READ_NO_DECODE = -6,     // no memory (or past the page-memory ceiling) for a raster or page
  TIFF_READ_NO_START = -103,    // libtiff refuses to start RGBA decoding of a page (or its side
                                // is larger than 32768)
  TIFF_READ_DECODE_FAILED = -105,  // decoding a page into the raster failed
  TIFF_READ_NO_OPEN = -207,     // libtiff cannot open the file for reading
};

// Decodes pages first .. first + count - 1 (counted from 1 in file order) of the file into a new
// heap array stored through pagesOut: the number of pages (0 when the range holds none, *pagesOut
// NULL), or a TiffReadResult. A page that fails (TIFF_READ_NO_DECODE for one past the page-memory
// ceiling) fails the whole read: no page comes back. first <= 0 or above 0x0FFFFFFF means 1, count <= 0 means every page.
// Each page holds the full colour libtiff delivers, upright; its class is COLOR_GREY for 8 bits
// per pixel, COLOR_RGB for 24 or more, COLOR_BILEVEL otherwise; its text is the page's
// ImageDescription. The caller releases every page with BmpFree and then the array (free).
int TIFFRead(Bmp** pagesOut, const char* path, int first, int count);

// TIFFRead of every page.
int TIFFReadAll(Bmp** pagesOut, const char* path);

// Decodes a TIFF held in memory (through a temporary file) and fits every page onto 1728 x 2338.
// The number of pages (> 0); 0 on any failure, with a log line: also when a page cannot be read
// or fitted within the page-memory ceiling (the document fails whole, no page comes back).
int TIFFParse(Bmp** pagesOut, const uint8_t* data, int length, int first, int count);
int TIFFParseAll(Bmp** pagesOut, const uint8_t* data, int length);

// Number of pages (directories) of the file; 0 when libtiff cannot open it. Installs no handlers.
int TIFFPageCount(const char* path);

// Writes count pages to path: mode "w" makes the file from the pages alone, "a" appends them to
// the pages of the existing file (a missing file is made). The new file replaces the old one only
// when every page, the directories and the close were written; otherwise the old file stays.
// Bilevel pages (and unknown classes) are written 1 bit Group 4, COLOR_GREY 8-bit, COLOR_RGB
// 24-bit and COLOR_RGBA 32-bit Deflate at zipLevel (clamped to 3..9). 1 on success; 0 when the file
// cannot be opened ("file write error: can't open <path>" in the log), for bad arguments or a page
// without pixels, or when any write fails.
int TIFFWriteBitmaps(const char* path, const char* mode, const Bmp* pages, int count, int zipLevel);
int TIFFWritePages(const char* path, const Bmp* pages, int count);                 // "w", level 3
int TIFFWritePagesZip(const char* path, const Bmp* pages, int count, int level);   // "w"
int TIFFAppendPages(const char* path, const Bmp* pages, int count);                // "a", level 3
int TIFFAppendPagesZip(const char* path, const Bmp* pages, int count, int level);  // "a"

// libtiff error handler of the reader: logs "TIFF error in <module>: <message>", the message
// formatted into 512 bytes (never used as a format itself).
void TIFFErrorLog(const char* module, const char* format, va_list args);

// The pixel with bytes 0 and 2 exchanged (blue and red).
uint32_t SwapRB(uint32_t pixel);

// (byte 0 + byte 1 + byte 2) / 3.
uint32_t GrayAverage(uint32_t pixel);
