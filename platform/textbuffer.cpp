// The shared fill rule of the layer's text results.
#include "platform/textbuffer.h"

#include <cstring>

#include "platform/lasterror.h"

namespace platform {

uint32_t FillTextBuffer(const char* text, size_t len, char* buf, uint32_t size) {
  if (len >= UINT32_MAX) {
    SetLastError(kErrorFilenameTooLong);
    return 0;
  }
  if (!buf || len + 1 > size) {
    SetLastError(kErrorInsufficientBuffer);
    return static_cast<uint32_t>(len + 1);
  }
  std::memcpy(buf, text, len);
  buf[len] = '\0';
  return static_cast<uint32_t>(len);
}

}  // namespace platform
