// Modified Huffman line codec (one-dimensional T.4 coding) of the SFF line records: one page row
// into one coded line and back. Bits are used least significant bit first: bit k of a line is bit
// (k mod 8) of byte (k div 8), and a code is stored with its first bit in bit 0.
#pragma once

#include <cstdint>
#include <cstdio>

#include "fax/bmp.h"

// One code of the T.4 list: runLength 0-63 (terminating), 64-2560 (make-up) or 4095 (end of
// line); code holds the code's bits, first bit in bit 0; length is its number of bits (0 marks an
// empty entry of the decoding table).
struct MHCode {
  uint16_t runLength;
  uint16_t code;
  uint16_t length;
};

inline constexpr int MH_LINE_PIXELS = 1728;  // every coded line is this long
inline constexpr int MH_RUN_EOL = 4095;      // runLength of the end-of-line code

// Clears the process-wide decoding table (2 x 8192 entries, white first, indexed by code value)
// and enters every code of both colours. MHLookup reads it; the line decoder does not need it.
void MHInitTables();

// The run length of the table entry for code (its bits, first bit in bit 0) of colour (0 white,
// 1 black) when the entry holds a code of exactly length bits; -1 otherwise, also for a code,
// colour or length outside the table or before MHInitTables.
int MHLookup(int code, int colour, int length);

// Bit k (k >= 0) of bytes, least significant bit of each byte first.
int MHGetBit(const uint8_t* bytes, int k);

// Decodes count bytes of one coded line into row line of page (counted from the top), or into
// rows 2 x line and 2 x line + 1 when doubled is nonzero. Black runs are painted 0xFF000000 as far
// as they lie within the row; white runs write nothing, so the row is expected to be white. A row
// outside the page, or no page, is not drawn. The line ends at an end-of-line code, when the
// bytes are used up, or at 13 bits that match no code, which are reported to the report stream
// (MHSetReportStream). Always 1.
int MHDecodeLine(Bmp* page, int line, const uint8_t* bytes, int count, int doubled);

// Clears the outLength bytes of out, then codes count pixels as one line of 1728 pixels into it:
// a pixel is black when blue, green and red are 0 (alpha is not looked at); pixels at or beyond
// count are white, pixels beyond 1728 are not coded. The last byte is padded with zero bits.
// Returns the bytes used (at most 973), 0 for an all-white line (no code is written), -1 when the
// line does not fit into outLength bytes or out is NULL for a line that is not white; nothing is
// ever written at or beyond outLength.
int MHEncodeLine(const uint32_t* pixels, int count, uint8_t* out, int outLength);

// ORs the codes of one run of colour (0 white, anything else black) into out at bitPosition:
// make-up code (when run >= 64), then terminating code. run is clamped to 0-1728. Returns the bit
// position behind the codes; out must hold (bitPosition + 26 + 7) / 8 bytes. A negative
// bitPosition writes nothing and is returned as it is.
int MHPutRun(uint8_t* out, int bitPosition, int colour, int run);

// The stream that receives the decoder's report of bits that match no code: standard output until
// a program chooses another (NULL goes back to standard output). Process-wide.
void MHSetReportStream(std::FILE* stream);
