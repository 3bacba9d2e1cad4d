// Operations on whole fax files for other programs of the installation: a headline with date and
// page numbers stamped on every page, TIFF to SFF, PDF or a PNG preview, fitting a TIFF's pages to
// the A4 fax page, the page texts of a TIFF held in memory, drawing a PNG picture, and a timing
// probe for the TIFF reader. Paths are file names; texts are Windows-1252.
#pragma once

#include <cstdint>

#include "platform/draw_context.h"

// Reads every page of srcPath, stamps the headline (leftText at the left, centreText between it
// and the right text "<dd.mm.yyyy hh:mm> <page>/<count>"; NULL texts count as "") on each and
// writes all pages to dstPath as TIFF. The TIFF writer's result; 0 for a missing source (logs
// "CopyTIFFWithHeadline: can't open <%s>"), a source without pages, or a page that cannot be
// drawn on.
int CopyTIFFWithHeadline(const char* dstPath, const char* srcPath, const char* leftText,
                         const char* centreText);

// Reads every page of srcPath, blends the overlay picture, dithers to black and white, stamps the
// headline and encodes the pages as SFF. The document (release with free) and its size in
// *sizeOut; *pagesOut (when given) the page count. NULL for a missing source (logs "error: can't
// open <%s>"), no pages, a page that cannot be drawn on, or a failed encoding.
uint8_t* TIFFToSFFWithHeadline(const char* srcPath, int* sizeOut, int* pagesOut,
                               const char* leftText, const char* centreText);

// TIFFFileToSFF (fax/convert.h) of length bytes held in memory, through a temporary file that is
// removed afterwards. NULL (and *pagesOut 0 when given) for NULL data, a length of 0 or less, or
// a temporary file that cannot be made or written (logs "fax error: can't create temporary
// file").
uint8_t* TIFFBufferToSFF(const uint8_t* data, int length, int* sizeOut, int* pagesOut);

// Checks that the pages of the TIFF file decode, then returns the whole file (release with free;
// a terminator follows its bytes) with its size in *sizeOut and the page count in *pagesOut (each
// when given). NULL for a missing file (logs "error: can't open <%s>") or when no page decodes
// (*pagesOut then gets the reader's code or 0).
uint8_t* TIFFLoadFile(const char* path, int* sizeOut, int* pagesOut);

// Writes the first page of the TIFF as a PNG shrunk into maxWidth x maxHeight (0 or less: no
// limit). The PNG writer's result; 0 for a missing file ("error: can't open <%s>") or an
// unreadable one ("error: reading TIFF file <%s>: %d").
int TIFFToPNG(const char* tiffPath, const char* pngPath, int maxWidth, int maxHeight);

// Writes every page of the TIFF, unfitted, as a PDF. The PDF writer's result; 0 for a missing
// file ("error: can't open <%s>") or one without pages.
int TIFFToPDF(const char* tiffPath, const char* pdfPath);

// Fits every page to 1728 x 2338 and writes them as path + ".fit.tif" and path + ".fit.pdf" (each
// whatever the other's result). Nothing is written when either name would not fit into 260
// characters or a page cannot be fitted (no memory for it). Reports nothing.
void TIFFFitToA4(const char* path);

// The image descriptions of every page of a TIFF held in memory, joined by single blanks (a page
// without one adds only its blank): a heap text (free), or NULL for NULL data, fewer than 4 bytes,
// no TIFF signature, no pages, or no text on any page.
char* TIFFGetDescriptions(const uint8_t* data, int length);

// Draws the PNG picture centred in the box of boxWidth x boxHeight at x, y of the context (a
// picture larger than the box shows its top-left part; a negative side is the picture's own).
// 0 when the picture cannot be read; else the result of the copy, 1 when drawn. A NULL context
// stands for the screen, which a server has not: nothing is drawn and the result is 1 (the
// picture was read).
int PNGDrawCentered(platform::DrawContext* dc, int x, int y, int boxWidth, int boxHeight,
                    const char* pngPath);

// PNGDrawCentered(dc, x, y, -1, -1, pngPath): the whole picture with its top-left corner at x, y.
int PNGDraw(platform::DrawContext* dc, int x, int y, const char* pngPath);

// Prints to standard output the page count, the reader's last result and how long reading the
// file page by page took ("TIFFRead(<pages>x1) = <seconds>"). Always 1.
int TIFFReadEx(const char* path);
