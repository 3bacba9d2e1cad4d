// Documents of every kind the fax service renders, made at test time by real tools (Ghostscript,
// LibreOffice, ImageMagick), once per test process and kept in a folder of their own.
#pragma once

#include <string>

namespace testdocs {

// The path of a document of that kind; "" (with a failed expectation) when the tool failed.
//   "pdf"        three A4 pages, "Seite 1" to "Seite 3"
//   "ps"         the same three pages as PostScript
//   "letter.pdf" one US Letter page
//   "legal.ps"   one US Legal page with a mark at its bottom edge
//   "txt"        a UTF-8 text with umlauts
//   "odt", "docx" a text document with umlauts, two pages
//   "png"        a 600 x 400 picture with transparency
//   "fax.tif"    the three pages of "pdf" as a rendered fax file (Group 4, 1728 x 2292, 204 x 196)
std::string Document(const std::string& kind);

// The number of pages the document of that kind has.
int PageCount(const std::string& kind);

}  // namespace testdocs
