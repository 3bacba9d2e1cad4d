// The renderers' system call filter, built with libseccomp and exported as the BPF program that
// bubblewrap loads into the sandbox just before it starts the renderer.
#include "platform/seccomp_filter.h"

#include <cerrno>
#include <cstring>
#include <linux/sched.h>
#include <memory>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace platform {
namespace {

// Refused outright with EPERM. A name the architecture does not have (iopl and ioperm exist on
// x86 only) is left out.
constexpr const char* kRefused[] = {
    "ptrace",          "process_vm_readv", "process_vm_writev", "keyctl",
    "add_key",         "request_key",      "bpf",               "perf_event_open",
    "userfaultfd",     "mount",            "umount",            "umount2",
    "fsopen",          "fsconfig",         "fsmount",           "fspick",
    "move_mount",      "open_tree",        "mount_setattr",     "pivot_root",
    "chroot",          "setns",            "unshare",           "kexec_load",
    "kexec_file_load", "init_module",      "finit_module",      "delete_module",
    "iopl",            "ioperm",           "swapon",            "swapoff",
    "reboot",          "acct",             "syslog",            "quotactl",
    "quotactl_fd",     "open_by_handle_at", "name_to_handle_at", "io_uring_setup",
};

// The namespace flags of clone. CLONE_NEWTIME is not among them: clone reads that bit as part of
// the exit signal, and only clone3 and unshare take it.
constexpr uint64_t kNamespaceFlags[] = {CLONE_NEWNS,  CLONE_NEWCGROUP, CLONE_NEWUTS, CLONE_NEWIPC,
                                        CLONE_NEWUSER, CLONE_NEWPID,   CLONE_NEWNET};

struct ContextFree {
  void operator()(scmp_filter_ctx ctx) const { seccomp_release(ctx); }
};

std::string Failed(const char* what, int rc) {
  return std::string(what) + ": " + std::strerror(rc < 0 ? -rc : EINVAL);
}

}  // namespace

UniqueFd BuildRendererFilter(std::string* error) {
  std::unique_ptr<void, ContextFree> ctx(seccomp_init(SCMP_ACT_ALLOW));
  if (!ctx) {
    *error = "can't set up the system call filter (libseccomp)";
    return UniqueFd();
  }
  const uint32_t refuse = SCMP_ACT_ERRNO(EPERM);
  int rc = 0;
  for (const char* name : kRefused) {
    const int call = seccomp_syscall_resolve_name(name);
    if (call == __NR_SCMP_ERROR) continue;
    if ((rc = seccomp_rule_add(ctx.get(), refuse, call, 0)) != 0) {
      *error = Failed(name, rc);
      return UniqueFd();
    }
  }
  // Rules of one call are alternatives: any namespace flag set refuses the clone.
  for (const uint64_t flag : kNamespaceFlags) {
    if ((rc = seccomp_rule_add(ctx.get(), refuse, SCMP_SYS(clone), 1,
                               SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag))) != 0) {
      *error = Failed("clone", rc);
      return UniqueFd();
    }
  }
  // personality may query (0xffffffff) or keep the default persona (0); anything else is refused.
  // libseccomp takes one comparison of an argument per rule, and a rule cannot allow what the
  // default allows, so the refusal is spelt as alternatives: a 32-bit value that is neither all
  // zeros nor all ones has, read cyclically, a set bit followed by a clear one. The kernel reads
  // the argument as an unsigned int, and so do the masks.
  for (unsigned bit = 0; bit < 32; ++bit) {
    const uint64_t set = uint64_t{1} << bit;
    const uint64_t clear = uint64_t{1} << ((bit + 1) % 32);
    if ((rc = seccomp_rule_add(ctx.get(), refuse, SCMP_SYS(personality), 1,
                               SCMP_A0(SCMP_CMP_MASKED_EQ, set | clear, set))) != 0) {
      *error = Failed("personality", rc);
      return UniqueFd();
    }
  }
  // The kernel takes the ioctl command as an int: the upper half of the register must not hide it.
  if ((rc = seccomp_rule_add(ctx.get(), refuse, SCMP_SYS(ioctl), 1,
                             SCMP_A1(SCMP_CMP_MASKED_EQ, 0xffffffffu, TIOCSTI))) != 0) {
    *error = Failed("ioctl", rc);
    return UniqueFd();
  }
  if ((rc = seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0)) != 0) {
    *error = Failed("clone3", rc);
    return UniqueFd();
  }
  UniqueFd out(::memfd_create("renderer-filter", MFD_CLOEXEC));
  if (!out) {
    *error = std::string("can't hold the system call filter: ") + std::strerror(errno);
    return UniqueFd();
  }
  if ((rc = seccomp_export_bpf(ctx.get(), out.get())) != 0) {
    *error = Failed("can't write the system call filter", rc);
    return UniqueFd();
  }
  if (::lseek(out.get(), 0, SEEK_SET) != 0) {
    *error = std::string("can't rewind the system call filter: ") + std::strerror(errno);
    return UniqueFd();
  }
  return out;
}

}  // namespace platform
