// Standard streams of a request program: the request body it throws away and the answer it writes.
#pragma once

#include <cstddef>

namespace platform {

// Process start-up for a request program: a closed peer on standard output must end in a failed
// write, not in SIGPIPE.
void InitRequestProcess();

// Reads the request body from standard input in blocks of 4096 bytes and discards it: exactly
// CONTENT_LENGTH bytes when that is a decimal number (fewer when the input ends first); nothing
// when REQUEST_METHOD is set without such a length (a CGI request without a body); else, for a
// program started by hand, until a read delivers no bytes or fails. A read interrupted by a
// signal is retried. Returns the number of bytes discarded.
size_t DrainStandardInput();

// Appends text to the answer on standard output. Like a text-mode stream, every "\n" leaves the
// process as "\r\n". The answer is buffered until FlushAnswer, the buffer fills or the process
// exits (exit or a return from main; not _exit).
void WriteAnswer(const char* text);

// Writes the buffered answer to standard output. Returns false when standard output refused it.
bool FlushAnswer();

}  // namespace platform
