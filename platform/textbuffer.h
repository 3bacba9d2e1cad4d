// Handing a text to a caller's buffer under the rule that the layer's folder and path functions
// share (the one the system uses for environment values and the temporary folder).
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Copies text (len characters) with a terminator into buf when it fits into size characters and
// returns len. When it does not fit (or buf is NULL), leaves buf untouched, sets the last error
// 122 and returns the size needed, terminator included. A text of 2^32 - 1 characters or more
// gives 0 with the last error 206.
uint32_t FillTextBuffer(const char* text, size_t len, char* buf, uint32_t size);

}  // namespace platform
