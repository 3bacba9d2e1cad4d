// The fax module's start-up and the fax job table: the binding of the PDF rasteriser plug-in, and
// 256 slots in which a caller collects a fax that arrives in pieces, from its SFF header on.
#pragma once

#include <cstdint>

#include "fax/convert.h"

// One slot of the job table.
struct FaxJob {
  int inUse;       // 0 free, 1 reserved
  uint8_t* data;   // the collected bytes, beginning with "Sfff"; NULL while none are held; owned
  int used;        // bytes held
  int capacity;    // bytes allocated, a multiple of 16384
  // Until the header is found: the last bytes seen (at most three) that could begin "Sfff", so a
  // header split across two chunks is still found. They are not part of data.
  uint8_t pending[3];
  int pendingCount;
};

inline constexpr int kFaxJobSlots = 256;
inline constexpr int kFaxJobGrowth = 16384;

// The plug-in's file names below the program's folder, tried in this order, and its entry.
inline constexpr char kFaxPluginPath[] = "tools/docraster.so";
inline constexpr char kFaxPluginFallback[] = "docraster.so";
inline constexpr char kFaxPluginEntry[] = "docraster";

// Clears the free slots (a slot in use keeps its bytes, so a second call loses nothing), binds
// the plug-in and logs "PDF support enabled" when this binding found its entry (not for an entry
// that an earlier binding left while no plug-in loads now). Always 1.
int FaxInit();

// Does nothing: the table, the buffers and the plug-in stay until the process ends.
void FaxExit();

// Binds the plug-in: <program folder>/tools/docraster.so, else <program folder>/docraster.so,
// each by its absolute path through the trusted-library rule (platform::LoadTrustedLibrary: the
// file and every folder above it root's or the running account's, writable by nobody else). When
// one loads, the entry becomes its "docraster" (NULL when it has none); when none loads, the entry
// keeps its value (one an earlier binding set stays in use). 1 when this binding found the entry,
// else 0. No
// log line. A loaded plug-in is never unloaded.
int FaxLoadPdfPlugin();

// The bound rasteriser entry (g_faxPdfRasteriser of fax/convert.h), NULL while none is bound.
FaxPdfRasteriser FaxGetPdfRasteriser();

// Reserves the free slot with the lowest index and returns it, or -1: all slots reserved (logs
// "fax error: no resources available") or the table's lock not had within 30 s (its own warning).
int FaxAllocJob();

// Releases a reserved slot and frees its buffer. The slot is checked again under the lock, so two
// calls for one slot free it once. An index outside 0-255 or a free slot is ignored.
void FaxFreeJob(int slot);

// Appends count bytes to a reserved slot. Until the slot holds bytes, everything before the first
// "Sfff" is dropped (1 with nothing stored when none is found); afterwards chunks are appended
// whole. The buffer grows in steps of 16384 bytes (for used + count, also when the chunk is then
// dropped) and keeps its bytes when it cannot grow. 1 on success; 0 for an index outside 0-255, a
// free slot, a count below 0, NULL bytes with a count, a size beyond an int, or no memory.
int FaxAddJobData(int slot, const uint8_t* bytes, int count);

// FaxConvert of the slot's bytes. 0, *pagesOut untouched, for an index outside
// 0-255, a free slot or a slot without bytes.
int FaxConvertJob(int slot, const char* destPath, int flags, int* pagesOut);

// The slot for reading (its bytes for a caller that prints or converts them), or NULL for an
// index outside 0-255. Only the thread that reserved a slot may use it.
const FaxJob* FaxGetJob(int slot);
