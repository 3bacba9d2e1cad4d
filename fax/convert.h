// The fax module's entry for whole documents: tells a document's kind by its first bytes, decodes
// it into pages and writes the wanted fax files beside a destination path; turns a TIFF file into
// SFF bytes with the installation's overlay picture blended in.
#pragma once

#include <cstdint>

#include "fax/bmp.h"

// The outputs of FaxConvert, each written to the destination path with its extension replaced.
// They are written in the order PDF, TIFF, PNG, SFF.
enum FaxOutputFlags : int {
  FAX_OUT_SFF = 1,   // ".sff": the input bytes unchanged for SFF input, else SFFWrite
  FAX_OUT_PDF = 2,   // ".pdf": every page
  FAX_OUT_TIFF = 4,  // ".tif": every page
  FAX_OUT_PNG = 8,   // ".png": the first page shrunk into 216 x 292 pixels
};

// The kinds FaxDataType tells.
inline constexpr int kFaxDataOther = 0;  // also PDF
inline constexpr int kFaxDataSff = 1;
inline constexpr int kFaxDataTiff = 2;

// The PDF rasteriser entry: (path of the TIFF to create, path of the PDF, resolution) -> 0 when
// every page was written. NULL until the fax module's start-up binds the plug-in; while it is
// NULL, PDF documents are refused.
using FaxPdfRasteriser = int (*)(const char* tiffPath, const char* pdfPath, int resolution);
extern FaxPdfRasteriser g_faxPdfRasteriser;

// Decodes the document of length bytes (SFF, TIFF of either byte order, or PDF through the
// rasteriser) and writes the outputs that flags asks for beside destPath. Returns the
// FaxOutputFlags of the outputs written (a failed one does not stop the others, and leaves no
// file at its name: an older file there is removed, a folder or special file stays); 0 when the
// document is refused. *pagesOut (when given) receives the page count, 0 when refused. TIFF and
// PDF pages are fitted to 1728 x 2338; SFF pages keep their size. A document with a page that
// cannot be decoded or fitted within the page-memory ceiling is refused whole, never written
// shorter. Failures are logged.
int FaxConvert(const uint8_t* data, int length, const char* destPath, int flags, int* pagesOut);

// Reads every page of the TIFF file at path, blends the overlay picture onto each (ApplyOverlay),
// reduces each to black and white and encodes them as one SFF document. Returns the document
// (release with free) and its size in *sizeOut; NULL when the file is missing (logged), holds
// no readable page, or a page does not fit the page-memory ceiling (never a shorter document).
// *pagesOut (when given) receives the page count once the pages were read.
uint8_t* TIFFFileToSFF(const char* path, int* sizeOut, int* pagesOut);

// Blends the overlay picture, the PNG file beside the program named after it with ".png", onto
// the top-left corner of every page by its alpha. 1 when blended; 0 for no pages or no picture.
int ApplyOverlay(Bmp* pages, int count);

// The kind of a document by its first four bytes: kFaxDataSff, kFaxDataTiff or kFaxDataOther
// (also for PDF and for NULL). data must hold at least four bytes.
int FaxDataType(const uint8_t* data);
