// Printing fax pages: one printer page per fax page, scaled to the paper's width, through the
// system's print service (platform/printer.h). The printer is named by its queue name or its
// description; names and document titles are Windows-1252 texts.
#pragma once

#include "fax/bmp.h"

// Prints count pages as one job titled documentName (NULL: an empty title) on the printer
// deviceName. Every page is scaled by the factor that brings the first page to the paper's width
// ("printmode" 1 in [main]: the physical width from the paper's left edge; any other value: the
// printable width from the left margin), its top at the top margin. 1 when the job was handed to
// the printer; 0 for NULL pages or name, an unknown printer (logs "print error: CreateDC(): 1801
// ..."), a refused job ("print error: StartDoc() returned %d"), or a page that cannot be drawn
// or sent ("print error: <code> <text>"; the job is cancelled, nothing is printed). With count 0
// nothing is submitted and the result is 1 once the printer is found.
int PrintDoc(const Bmp* pages, unsigned count, const char* deviceName, const char* documentName);

// Decodes the SFF bytes of a reserved fax job slot and prints them with PrintDoc. 0 without
// touching the printer for a slot outside 0-255, a free slot or one without bytes, and for bytes
// that decode to no page.
int FaxPrintJob(int slot, const char* deviceName, const char* documentName);

// Prints "test.tif" of the current folder on the printer "Microsoft XPS Document Writer" (a
// queue of that name or description) as the document "test", and logs "PrintDoc = %d" with the
// result, or "pic = %d" when the file gives no page.
void PrintTest();
