// SFF (Structured Fax File): the system's fax document format, written from pages and read into
// pages. Every number is little-endian; each page is a page header and line records, each coded
// line one Modified Huffman line (fax/mh.h); an end record closes the document.
#pragma once

#include <cstdint>

#include "fax/bmp.h"

// Document header, 20 bytes at offset 0, followed by the 40-byte creator text.
struct __attribute__((packed)) SFFDocumentHeader {
  char magic[4];             // "Sfff"
  uint8_t version;           // 1
  uint8_t reserved;
  uint16_t userInfo;
  uint16_t pageCount;        // low 16 bits of the number of pages
  uint16_t firstPageOffset;  // 60 as written
  uint32_t lastPageOffset;
  uint32_t documentEndOffset;
};
static_assert(sizeof(SFFDocumentHeader) == 20);

// Page header, 18 bytes as written; headerLength 0 marks the end record.
struct __attribute__((packed)) SFFPageHeader {
  uint8_t type;                  // 254
  uint8_t headerLength;          // 16; the records begin 2 + headerLength bytes after the header
  uint8_t verticalResolution;    // 0 normal (a line fills two rows), 255 end, else fine
  uint8_t horizontalResolution;  // 0
  uint8_t coding;                // 0: Modified Huffman
  uint8_t reserved;
  uint16_t lineLength;           // pixels, 1728 as written
  uint16_t pageLength;           // rows (low 16 bits)
  uint32_t previousPageOffset;   // 1 in the first page's header, else 0
  uint32_t nextPageOffset;       // the next page header or the end record; 1 in the end record
};
static_assert(sizeof(SFFPageHeader) == 18);

// A growable byte block. The record lives in the caller's storage; data (malloc) belongs to it
// until it is handed on.
struct ByteBuffer {
  uint32_t length;    // bytes held
  uint32_t capacity;  // bytes allocated
  uint8_t* data;      // NULL while nothing is allocated
};

// Length and capacity 0, no data. NULL is ignored.
void ByteBufferInit(ByteBuffer* buffer);

// Appends count bytes. When they do not fit, the block grows to length + count + a quarter of
// length (at least 16384, at most 1048576 spare bytes). 1 on success and for a NULL buffer, NULL
// bytes or a count of 0 (nothing is done); 0 when the block cannot grow or the length would pass
// 32 bits: the buffer then stays as it was.
int ByteBufferAppend(ByteBuffer* buffer, const void* bytes, uint32_t count);

// Frees data; length and capacity 0, no data. NULL is ignored.
void ByteBufferFree(ByteBuffer* buffer);

// Decodes a whole document into a new heap array of pages (white, black 0xFF000000, class
// COLOR_BILEVEL, no text), stored through pagesOut (NULL when there is none), and returns the
// page count; -1 for NULL arguments or data that is no SFF document (shorter than 20 bytes, wrong
// magic or version). A page header that fails its checks, or too few bytes behind it, ends the
// document with the pages read so far. A page that cannot be allocated (no memory, or past the
// page-memory ceiling) fails the whole document: every page is released and the result is 0. The
// caller releases every page with BmpFree and then the array (free).
int SFFParse(Bmp** pagesOut, const uint8_t* data, int length);

// Walks the line records of one page from data, never beyond length bytes: with a page it
// decodes the lines into it (each into two rows when doubled is nonzero), with NULL it only
// counts. Stores the line count (16 bits) through linesOut when that is not NULL; returns where
// the walk stopped (a page header, a record that does not fit, or the end of the data).
const uint8_t* SFFDecodePage(Bmp* page, const uint8_t* data, int length, uint16_t* linesOut,
                             int doubled);

// Builds a whole document from count pages (count <= 0: a document without pages, 78 bytes).
// Returns the heap block (free) and stores its size through sizeOut when that is not NULL; NULL
// for no pages array, a page without pixels, or when the document cannot be held in memory.
uint8_t* SFFCreate(const Bmp* pages, int count, int* sizeOut);

// The page header and line records of one page, or for NULL the end record with nextPageOffset
// 0; a heap block (free), its size stored through sizeOut when that is not NULL. NULL for a page
// without pixels or when memory runs out.
uint8_t* SFFCreatePage(const Bmp* page, int* sizeOut);

// Writes the document of count pages (count >= 1) to path as a whole (the old file stays when
// anything fails). 1 when every byte was written and published, else 0 (no log line).
int SFFWrite(const char* path, const Bmp* pages, int count);
