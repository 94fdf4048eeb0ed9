// The core's second line against the network: a seccomp filter. A core
// needs no socket of any family: refusing socket() also closes the named
// UNIX sockets (a session bus, a container daemon) that Landlock does not
// guard, and refusing io_uring closes the way around the filter that its
// socket operation would be.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "cores/core_sandbox.h"

namespace {

#if defined(__x86_64__)
constexpr uint32_t kArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kArchitecture = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t kArchitecture = 0;  // unknown: no filter
#endif

// System call numbers with this bit set are the x32 table on x86-64.
constexpr uint32_t kX32Bit = 0x40000000;

constexpr uint32_t Refuse(int error) {
  return SECCOMP_RET_ERRNO | (static_cast<uint32_t>(error) & SECCOMP_RET_DATA);
}

constexpr sock_filter Load(uint32_t offset) {
  return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset);
}
constexpr sock_filter Return(uint32_t action) {
  return BPF_STMT(BPF_RET | BPF_K, action);
}
// Goes on with the next statement when the value is k, else skips skip.
constexpr sock_filter UnlessEqualSkip(uint32_t k, uint8_t skip) {
  return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k, 0, skip);
}

constexpr sock_filter kProgram[] = {
    Load(offsetof(seccomp_data, arch)),
    UnlessEqualSkip(kArchitecture, 7),
    Load(offsetof(seccomp_data, nr)),
    BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kX32Bit, 5, 0),
    UnlessEqualSkip(SYS_socket, 1),
    Return(Refuse(EACCES)),
    UnlessEqualSkip(SYS_io_uring_setup, 1),
    Return(Refuse(ENOSYS)),
    Return(SECCOMP_RET_ALLOW),
    Return(Refuse(ENOSYS)),  // another architecture's table
};

}  // namespace

int CoreSocketFilterEnter() {
  if (kArchitecture == 0) return ENOSYS;
  sock_fprog program = {static_cast<unsigned short>(std::size(kProgram)),
                        const_cast<sock_filter*>(kProgram)};
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) != 0) return errno;
  return 0;
}
