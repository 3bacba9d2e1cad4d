// Environment lookup with the contract the request programs rely on for their form fields.
#pragma once

#include <cstdint>

namespace platform {

// Looks up the environment variable `name`: the exact name first, then a name that matches when
// the letters A-Z are folded (so "query_string" finds QUERY_STRING). Returns the length copied
// into buf (without the terminator); 0 when the variable is absent or empty; when the value does
// not fit into `size` characters with its terminator, the size it needs (terminator included),
// and buf is left untouched.
uint32_t GetEnv(const char* name, char* buf, uint32_t size);

}  // namespace platform
