// The binary log: records of fixed layout, stamped to the millisecond, appended to one file per
// program ("<program>.binlog" in the common product folder's "log/"). Producers queue a copy; an
// idle-priority writer thread appends the queue every 100 ms, BinLogFlush at once. Records still
// queued when the process ends are lost unless someone calls BinLogFlush (or LogFlushAll) first.
// While the file cannot be written the queue keeps 4 MiB of records (counted by their own bytes),
// the oldest going first; their count goes to the text log in one line when the queue next
// reaches the file. A write never stops the queue: producers go on queueing while it waits.
//
// Every record is little-endian and packed, in memory as in the file:
//   offset 0, 6 bytes  stamp: milliseconds since 1970 counted in local time (low 48 bits)
//   offset 6, 2 bytes  length of the whole record, these 8 bytes included (at least 8)
//   offset 8           payload, length - 8 bytes, as the producer defines it
// The file holds the records one after the other in queue order, without a header.
#pragma once

#include <cstdint>

inline constexpr int kBinLogHeaderSize = 8;
inline constexpr int kBinLogValueRecordSize = 12;   // header, uint32 value
inline constexpr int kBinLogEventRecordSize = 534;  // header, uint32 a, b, c, text area
inline constexpr int kBinLogTextSize = 512;

// The header of a record; the payload follows it in the producer's storage.
struct BinLogRecord {
  uint8_t stamp[6];
  uint8_t length[2];
};

// The text area of an event record: the count of bytes in use, then strings one after another,
// each ended by a NUL byte.
struct BinLogTextArea {
  uint8_t length[2];
  char text[kBinLogTextSize];
};

// The record's length field, written and read little-endian.
void BinLogSetLength(BinLogRecord* record, uint16_t length);
uint16_t BinLogGetLength(const BinLogRecord* record);

// Stamps the caller's record with now (bytes 0 to 5; length kept) and queues a copy of its length
// bytes; the caller's storage must hold that many. The first record of the process fixes the
// file's path and starts the writer thread. A NULL record, a length below 8 or a copy that cannot
// be made queue nothing.
void BinLogWrite(BinLogRecord* record);

// A value record (12 bytes): value at offset 8.
void BinLogWriteValue(uint32_t value);

// An event record (534 bytes): a, b and c at offsets 8, 12 and 16, then the text area with the
// five strings of strings (NULL or empty ones as a single NUL; strings itself NULL: all five
// empty). Strings that do not fit the 512 bytes are cut, each keeping its terminator; bytes behind
// the count are 0.
void BinLogWriteEvent(uint32_t a, uint32_t b, uint32_t c, const char* const* strings);

// Appends text with its terminator at the area's count and adds its size (NULL or empty: as
// BinLogAppendEmpty). Never goes beyond the 512 bytes of text: a string that does not fit is cut
// to keep its terminator; a full area takes nothing.
void BinLogAppendString(BinLogTextArea* area, const char* text);

// Appends one NUL byte (when there is room) and adds 1 to the count.
void BinLogAppendEmpty(BinLogTextArea* area);

// Writes every queued record now, on the calling thread, as one write under the log's exclusive
// lock (platform::LogLock, a lock file beside it that only the file's writers can open; waited for
// at most platform::kLogLockWaitMs). When the file cannot be opened, is not a regular file (a FIFO
// or device at its name is never written to or waited for) or its lock stays taken, the records
// stay queued. A write that fails part way is cut back to the end of its last whole record, and
// the count of the records lost with it goes to the text log in one line.
void BinLogFlush();

// The binary log's folder, with its trailing '/', created when missing: "log/" in the common
// product folder, else "log/" in the program's folder, else the temporary folder for fixed names
// (platform/folders.h). Copied into out (cut to size) when out is given and size is not 0.
void BinLogGetFolder(char* out, int size);

// BinLogGetFolder followed by name, or (name NULL) by the program's file name with ".binlog" in
// place of its extension; copied into out like BinLogGetFolder.
void BinLogGetFilePath(char* out, int size, const char* name);

// The writer thread's routine: every 100 ms, writes what is queued. Never returns.
uint32_t BinLogWriterThread(void* parameter);
