// The system call filter of the renderers' sandbox: the calls no renderer makes and that widen a
// renderer's reach into the kernel are refused, everything else passes.
#pragma once

#include <string>

#include "platform/fd.h"

namespace platform {

// The filter as a classic BPF program (what bubblewrap's --seccomp reads), in an unnamed file
// open for reading from its start, close-on-exec. Refused with EPERM: ptrace, process_vm_readv and
// process_vm_writev, keyctl, add_key, request_key, bpf, perf_event_open, userfaultfd, mount and
// the other mount calls, umount2, pivot_root, chroot, setns, unshare, clone with any namespace
// flag, kexec_load, kexec_file_load, init_module, finit_module, delete_module, iopl, ioperm,
// swapon, swapoff, reboot, acct, syslog, quotactl, open_by_handle_at, name_to_handle_at,
// io_uring_setup, personality with anything but the default persona or the query 0xffffffff,
// and the TIOCSTI ioctl (its command compared in its low 32 bits, as the kernel reads
// it). clone3 answers ENOSYS, so that the C library falls back to clone, whose flags the filter
// can see.
// Calls of another architecture than the caller's kill the caller. An empty descriptor, with the
// reason in *error, when the filter cannot be built.
UniqueFd BuildRendererFilter(std::string* error);

}  // namespace platform
