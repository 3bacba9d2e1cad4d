// Event-log reporting under the source "KALDERO": one entry per report, sent as a datagram to the
// local syslog socket. The text log reports here when it cannot write its file; a failure of the
// event log itself goes into the text log once per process.
#pragma once

#include <cstdint>

// Event types (the entry's severity) and the values the text log reports with.
inline constexpr uint16_t EVENT_TYPE_ERROR = 0x0001;
inline constexpr uint16_t EVENT_TYPE_WARNING = 0x0002;
inline constexpr uint16_t EVENT_TYPE_INFORMATION = 0x0004;
inline constexpr uint16_t EVENT_CATEGORY_LOG = 4;
inline constexpr uint32_t EVENT_ID_LOG_WRITE_ERROR = 0xC00203F5;

// Writes one entry of type with text as its one insertion string ("?" for NULL); category and
// eventId belong to the installation's message texts and do not travel with the entry. 1 when the
// entry was handed to the receiver without blocking, else 0 (the first failure of the process is
// written to the text log).
int EventReport(uint16_t type, uint16_t category, uint32_t eventId, const char* text);

// EventReport with the text "<code> <the system's text for code>".
int EventReportError(uint16_t type, uint16_t category, uint32_t eventId, unsigned code);

// The process user's security identifier as text ("S-1-22-1-<uid>", the identifier of a Unix
// account), a heap copy that the caller frees with free(); NULL when it cannot be made.
char* GetProcessUserSid();
