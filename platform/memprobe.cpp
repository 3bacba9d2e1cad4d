// Reads our own memory through the kernel, which reports an unmapped range instead of faulting.
#include "platform/memprobe.h"

#include <sys/uio.h>
#include <unistd.h>

namespace platform {

bool CopyIfReadable(uintptr_t address, void* out, size_t n) {
  iovec local{out, n};
  iovec remote{reinterpret_cast<void*>(address), n};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(n);
}

}  // namespace platform
