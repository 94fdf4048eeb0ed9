// The core's system call filter: what Landlock does not govern. Modes,
// owners, times and extended attributes of files, truncation below Landlock
// version 3, signals below version 6, other processes, SysV IPC, message
// queues and keys all reach past the unit's files whatever the ruleset says;
// the filter refuses them. A core needs no socket of any family: refusing
// socket() also closes the named UNIX sockets (a session bus, a container
// daemon) that Landlock does not guard, and refusing io_uring closes the way
// around the filter that its operations would be.
//
// The program is built in the child, on its stack, because the signal rules
// name the core's own process id. Numbers come from <sys/syscall.h>, which
// holds the machine's own table; a call a table lacks is left out.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "cores/core_sandbox.h"

namespace {

#if defined(__x86_64__)
constexpr uint32_t kArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
constexpr uint32_t kArchitecture = AUDIT_ARCH_I386;
#elif defined(__aarch64__) && defined(__AARCH64EL__)
constexpr uint32_t kArchitecture = AUDIT_ARCH_AARCH64;
#elif defined(__arm__) && defined(__ARMEL__)
constexpr uint32_t kArchitecture = AUDIT_ARCH_ARM;
#elif defined(__arm__) && defined(__ARMEB__)
constexpr uint32_t kArchitecture = AUDIT_ARCH_ARMEB;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr uint32_t kArchitecture = AUDIT_ARCH_RISCV64;
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr uint32_t kArchitecture = AUDIT_ARCH_PPC64LE;
#elif defined(__powerpc64__)
constexpr uint32_t kArchitecture = AUDIT_ARCH_PPC64;
#elif defined(__powerpc__)
constexpr uint32_t kArchitecture = AUDIT_ARCH_PPC;
#elif defined(__s390x__)
constexpr uint32_t kArchitecture = AUDIT_ARCH_S390X;
#elif defined(__loongarch64) && defined(AUDIT_ARCH_LOONGARCH64)
constexpr uint32_t kArchitecture = AUDIT_ARCH_LOONGARCH64;
#elif defined(__mips__) && _MIPS_SIM == _ABI64
constexpr uint32_t kArchitecture =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? AUDIT_ARCH_MIPSEL64 : AUDIT_ARCH_MIPS64;
#elif defined(__mips__) && _MIPS_SIM == _ABIN32
constexpr uint32_t kArchitecture = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
                                       ? AUDIT_ARCH_MIPSEL64N32
                                       : AUDIT_ARCH_MIPS64N32;
#elif defined(__mips__) && _MIPS_SIM == _ABIO32
constexpr uint32_t kArchitecture =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? AUDIT_ARCH_MIPSEL : AUDIT_ARCH_MIPS;
#else
constexpr uint32_t kArchitecture = 0;  // unknown: no filter, and the client says so
#endif

// On x86-64 the kernel also serves the x32 table: its numbers carry this bit.
// An x32 build's own numbers carry it, so there the 64-bit table is foreign.
#if defined(__x86_64__)
constexpr uint32_t kX32Bit = 0x40000000;
#if defined(__ILP32__)
constexpr bool kOwnTableHasX32Bit = true;
#else
constexpr bool kOwnTableHasX32Bit = false;
#endif
#endif

// clone() takes its flags first everywhere but on s390, where the stack
// comes first.
#if defined(__s390__)
constexpr int kCloneFlagsArgument = 1;
#else
constexpr int kCloneFlagsArgument = 0;
#endif

constexpr uint32_t kNewNamespaces =
    0x7E020000;                               // CLONE_NEW{NS,CGROUP,UTS,IPC,USER,PID,NET}
constexpr uint32_t kNewTimeNamespace = 0x80;  // unshare and clone3 only
constexpr uint32_t kPrioUser = 2;             // setpriority: every process of a user
constexpr uint32_t kIoprioWhoUser = 3;        // ioprio_set: the same
constexpr uint32_t kSocketCallSocket = 1;     // socketcall: socket()

constexpr uint32_t Refuse(int error) {
  return SECCOMP_RET_ERRNO | (static_cast<uint32_t>(error) & SECCOMP_RET_DATA);
}

// A call refused outright, below Landlock version belowAbi (0: always).
struct Refusal {
  long number;
  int error;
  int belowAbi;
};

constexpr Refusal kRefusals[] = {
// Modes and owners: Landlock has no right for them.
#ifdef SYS_chmod
    {SYS_chmod, EPERM, 0},
#endif
    {SYS_fchmod, EPERM, 0},
    {SYS_fchmodat, EPERM, 0},
#ifdef SYS_fchmodat2
    {SYS_fchmodat2, EPERM, 0},
#endif
#ifdef SYS_chown
    {SYS_chown, EPERM, 0},
#endif
#ifdef SYS_lchown
    {SYS_lchown, EPERM, 0},
#endif
    {SYS_fchown, EPERM, 0},
    {SYS_fchownat, EPERM, 0},
#ifdef SYS_chown32
    {SYS_chown32, EPERM, 0},
#endif
#ifdef SYS_lchown32
    {SYS_lchown32, EPERM, 0},
#endif
#ifdef SYS_fchown32
    {SYS_fchown32, EPERM, 0},
#endif
// Times set through a path (utimensat is ruled on below).
#ifdef SYS_utime
    {SYS_utime, EPERM, 0},
#endif
#ifdef SYS_utimes
    {SYS_utimes, EPERM, 0},
#endif
#ifdef SYS_futimesat
    {SYS_futimesat, EPERM, 0},
#endif
    // Extended attributes; reading them stays allowed.
    {SYS_setxattr, EPERM, 0},
    {SYS_lsetxattr, EPERM, 0},
    {SYS_fsetxattr, EPERM, 0},
    {SYS_removexattr, EPERM, 0},
    {SYS_lremovexattr, EPERM, 0},
    {SYS_fremovexattr, EPERM, 0},
#ifdef SYS_setxattrat
    {SYS_setxattrat, EPERM, 0},
#endif
#ifdef SYS_removexattrat
    {SYS_removexattrat, EPERM, 0},
#endif
    // Truncation by path, until Landlock has a right for it.
    {SYS_truncate, EPERM, 3},
#ifdef SYS_truncate64
    {SYS_truncate64, EPERM, 3},
#endif
    // Other processes. ptrace itself stays: Landlock lets a core trace only
    // the processes of its own domain at every version, and LeakSanitizer
    // and debuggers trace their own process.
    {SYS_process_vm_readv, EPERM, 0},
    {SYS_process_vm_writev, EPERM, 0},
#ifdef SYS_process_madvise
    {SYS_process_madvise, EPERM, 0},
#endif
#ifdef SYS_pidfd_getfd
    {SYS_pidfd_getfd, EPERM, 0},
#endif
    {SYS_kcmp, EPERM, 0},
    // File handles open any file of the file system past every path rule.
    {SYS_open_by_handle_at, EPERM, 0},
    // Mounts and namespaces.
    {SYS_mount, EPERM, 0},
#ifdef SYS_umount2
    {SYS_umount2, EPERM, 0},
#endif
    {SYS_pivot_root, EPERM, 0},
    {SYS_setns, EPERM, 0},
#ifdef SYS_fsopen
    {SYS_fsopen, EPERM, 0},
    {SYS_fsconfig, EPERM, 0},
    {SYS_fsmount, EPERM, 0},
    {SYS_fspick, EPERM, 0},
    {SYS_move_mount, EPERM, 0},
    {SYS_open_tree, EPERM, 0},
#endif
#ifdef SYS_mount_setattr
    {SYS_mount_setattr, EPERM, 0},
#endif
    // Facilities a kernel may be built without: ENOSYS, which programs
    // already handle, for shared objects of every process of the user.
    {SYS_io_uring_setup, ENOSYS, 0},
#ifdef SYS_ipc
    {SYS_ipc, ENOSYS, 0},
#endif
#ifdef SYS_shmget
    {SYS_shmget, ENOSYS, 0},
    {SYS_shmat, ENOSYS, 0},
    {SYS_shmctl, ENOSYS, 0},
    {SYS_shmdt, ENOSYS, 0},
#endif
#ifdef SYS_semget
    {SYS_semget, ENOSYS, 0},
    {SYS_semctl, ENOSYS, 0},
#endif
#ifdef SYS_semop
    {SYS_semop, ENOSYS, 0},
#endif
#ifdef SYS_semtimedop
    {SYS_semtimedop, ENOSYS, 0},
#endif
#ifdef SYS_semtimedop_time64
    {SYS_semtimedop_time64, ENOSYS, 0},
#endif
#ifdef SYS_msgget
    {SYS_msgget, ENOSYS, 0},
    {SYS_msgsnd, ENOSYS, 0},
    {SYS_msgrcv, ENOSYS, 0},
    {SYS_msgctl, ENOSYS, 0},
#endif
    {SYS_mq_open, ENOSYS, 0},
    {SYS_mq_unlink, ENOSYS, 0},
#ifdef SYS_mq_timedsend
    {SYS_mq_timedsend, ENOSYS, 0},
    {SYS_mq_timedreceive, ENOSYS, 0},
#endif
#ifdef SYS_mq_timedsend_time64
    {SYS_mq_timedsend_time64, ENOSYS, 0},
    {SYS_mq_timedreceive_time64, ENOSYS, 0},
#endif
    {SYS_mq_notify, ENOSYS, 0},
    {SYS_mq_getsetattr, ENOSYS, 0},
    {SYS_add_key, ENOSYS, 0},
    {SYS_request_key, ENOSYS, 0},
    {SYS_keyctl, ENOSYS, 0},
    {SYS_perf_event_open, ENOSYS, 0},
    {SYS_bpf, ENOSYS, 0},
    {SYS_userfaultfd, ENOSYS, 0},
#ifdef SYS_clone3
    {SYS_clone3, ENOSYS, 0},
#endif
};

// --- Calls allowed only with some arguments ---

// Where a step leads: the next step, or the block's ALLOW or its refusal.
enum Target : uint8_t { kNext, kAllow, kRefuse };

// One step of a block: a load of an argument's low or high 32 bits, or a
// test of the loaded word (equal to k, or any bit of k set).
struct Step {
  enum Kind : uint8_t { kLoadLow, kLoadHigh, kEqual, kAnyBit } kind;
  uint32_t k;  // the argument's index for a load
  Target onTrue;
  Target onFalse;
};

constexpr Step LoadLow(int argument) {
  return {Step::kLoadLow, static_cast<uint32_t>(argument), kNext, kNext};
}
constexpr Step LoadHigh(int argument) {
  return {Step::kLoadHigh, static_cast<uint32_t>(argument), kNext, kNext};
}
constexpr Step IfEqual(uint32_t k, Target onTrue, Target onFalse) {
  return {Step::kEqual, k, onTrue, onFalse};
}
constexpr Step IfAnyBit(uint32_t k, Target onTrue, Target onFalse) {
  return {Step::kAnyBit, k, onTrue, onFalse};
}

// The kernel reads int arguments from the low 32 bits of their slot.
constexpr uint32_t ArgumentOffset(uint32_t argument, bool high) {
  const bool littleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
  return static_cast<uint32_t>(offsetof(seccomp_data, args)) + 8 * argument +
         (high == littleEndian ? 4 : 0);
}

constexpr int kMaxProgram = 256;

class Program {
 public:
  void Add(sock_filter statement) {
    if (length_ < kMaxProgram) code_[length_] = statement;
    ++length_;
  }
  void Load(uint32_t offset) { Add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
  void Return(uint32_t action) { Add(BPF_STMT(BPF_RET | BPF_K, action)); }
  // Goes on with the next statement when the loaded word is k, else skips
  // skip statements.
  void UnlessEqualSkip(uint32_t k, uint8_t skip) {
    Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k, 0, skip));
  }

  // Refuses number with error.
  void RefuseCall(long number, int error) {
    UnlessEqualSkip(static_cast<uint32_t>(number), 1);
    Return(Refuse(error));
  }

  // For number, runs the steps, which end in ALLOW or in refusal; other
  // calls skip the block. Block layout: steps, refusal, ALLOW.
  template <size_t kCount>
  void RuleCall(long number, const Step (&steps)[kCount], uint32_t refusal) {
    UnlessEqualSkip(static_cast<uint32_t>(number), static_cast<uint8_t>(kCount + 2));
    for (size_t i = 0; i < kCount; ++i) Add(Compile(steps[i], i, kCount));
    Return(refusal);
    Return(SECCOMP_RET_ALLOW);
  }

  bool fits() const { return length_ <= kMaxProgram; }
  unsigned short length() const { return static_cast<unsigned short>(length_); }
  sock_filter* code() { return code_; }

 private:
  static uint8_t Jump(Target target, size_t at, size_t count) {
    const size_t to = target == kNext ? at + 1 : target == kRefuse ? count : count + 1;
    return static_cast<uint8_t>(to - at - 1);
  }
  static sock_filter Compile(const Step& step, size_t at, size_t count) {
    switch (step.kind) {
      case Step::kLoadLow:
        return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ArgumentOffset(step.k, false));
      case Step::kLoadHigh:
        return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ArgumentOffset(step.k, true));
      case Step::kEqual:
        return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, step.k, Jump(step.onTrue, at, count),
                        Jump(step.onFalse, at, count));
      case Step::kAnyBit:
        break;
    }
    return BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, step.k, Jump(step.onTrue, at, count),
                    Jump(step.onFalse, at, count));
  }

  sock_filter code_[kMaxProgram];
  int length_ = 0;
};

// Signals, where Landlock cannot scope them: signal 0 (a probe) anywhere;
// any signal to the caller's own group (0), the core's group (-self) or the
// core itself.
void RuleSignals(Program* program, uint32_t self) {
  const uint32_t group = 0u - self;
  // kill and rt_sigqueueinfo: (pid, signal).
  const Step byId[] = {LoadLow(1),
                       IfEqual(0, kAllow, kNext),
                       LoadLow(0),
                       IfEqual(0, kAllow, kNext),
                       IfEqual(self, kAllow, kNext),
                       IfEqual(group, kAllow, kRefuse)};
  program->RuleCall(SYS_kill, byId, Refuse(EPERM));
  program->RuleCall(SYS_rt_sigqueueinfo, byId, Refuse(EPERM));
  // tgkill and rt_tgsigqueueinfo: (process, thread, signal).
  const Step byThread[] = {LoadLow(2), IfEqual(0, kAllow, kNext), LoadLow(0),
                           IfEqual(self, kAllow, kRefuse)};
  program->RuleCall(SYS_tgkill, byThread, Refuse(EPERM));
  program->RuleCall(SYS_rt_tgsigqueueinfo, byThread, Refuse(EPERM));
  // tkill: (thread, signal).
  const Step tkill[] = {LoadLow(1), IfEqual(0, kAllow, kNext), LoadLow(0),
                        IfEqual(self, kAllow, kRefuse)};
  program->RuleCall(SYS_tkill, tkill, Refuse(EPERM));
  // pidfd_send_signal: the descriptor does not tell whose it is.
  const Step byDescriptor[] = {LoadLow(1), IfEqual(0, kAllow, kRefuse)};
  program->RuleCall(SYS_pidfd_send_signal, byDescriptor, Refuse(EPERM));
}

// Calls that act on another process or a whole user by id, and calls whose
// harm depends on an argument.
void RuleArguments(Program* program) {
  // setpriority(which, who, value) and ioprio_set: the caller (who 0) only,
  // never every process of the user.
  const Step priority[] = {LoadLow(1), IfEqual(0, kNext, kRefuse), LoadLow(0),
                           IfEqual(kPrioUser, kRefuse, kAllow)};
  program->RuleCall(SYS_setpriority, priority, Refuse(EPERM));
  const Step ioPriority[] = {LoadLow(1), IfEqual(0, kNext, kRefuse), LoadLow(0),
                             IfEqual(kIoprioWhoUser, kRefuse, kAllow)};
  program->RuleCall(SYS_ioprio_set, ioPriority, Refuse(EPERM));
  // prlimit64(pid, resource, new, old): another process's limits may be
  // read, not set (a CPU limit of one second would end the client).
  const Step limits[] = {LoadLow(0),  IfEqual(0, kAllow, kNext),
                         LoadLow(2),  IfEqual(0, kNext, kRefuse),
                         LoadHigh(2), IfEqual(0, kAllow, kRefuse)};
  program->RuleCall(SYS_prlimit64, limits, Refuse(EPERM));
  // utimensat(dir, path, times, flags): times on a file the core holds open
  // (path NULL, which touch uses) but not on a path.
  const Step times[] = {LoadLow(1), IfEqual(0, kNext, kRefuse), LoadHigh(1),
                        IfEqual(0, kAllow, kRefuse)};
  program->RuleCall(SYS_utimensat, times, Refuse(EPERM));
#ifdef SYS_utimensat_time64
  program->RuleCall(SYS_utimensat_time64, times, Refuse(EPERM));
#endif
  // New namespaces open the kernel's attack surface to the core.
  const Step cloneFlags[] = {LoadLow(kCloneFlagsArgument),
                             IfAnyBit(kNewNamespaces, kRefuse, kAllow)};
  program->RuleCall(SYS_clone, cloneFlags, Refuse(EPERM));
  const Step unshareFlags[] = {
      LoadLow(0), IfAnyBit(kNewNamespaces | kNewTimeNamespace, kRefuse, kAllow)};
  program->RuleCall(SYS_unshare, unshareFlags, Refuse(EPERM));
#ifdef SYS_socketcall
  // The multiplexed socket() of older 32-bit tables.
  const Step socketFirst[] = {LoadLow(0), IfEqual(kSocketCallSocket, kRefuse, kAllow)};
  program->RuleCall(SYS_socketcall, socketFirst, Refuse(EACCES));
#endif
}

// The whole program for a core of Landlock version abi with process id
// self; false when it does not fit.
bool Build(Program* program, int abi, uint32_t self) {
  program->Load(offsetof(seccomp_data, arch));
  program->Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArchitecture, 1, 0));
  program->Return(Refuse(ENOSYS));  // another architecture's table
  program->Load(offsetof(seccomp_data, nr));
#if defined(__x86_64__)
  program->Add(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kX32Bit, kOwnTableHasX32Bit ? 1 : 0,
                        kOwnTableHasX32Bit ? 0 : 1));
  program->Return(Refuse(ENOSYS));
#endif
  program->RefuseCall(SYS_socket, EACCES);
  for (const Refusal& refusal : kRefusals) {
    if (refusal.belowAbi == 0 || abi < refusal.belowAbi)
      program->RefuseCall(refusal.number, refusal.error);
  }
  // From version 6 Landlock scopes signals to the core's own processes
  // exactly; the filter's rule is coarser and is left out.
  if (abi < 6) RuleSignals(program, self);
  RuleArguments(program);
  program->Return(SECCOMP_RET_ALLOW);
  return program->fits();
}

}  // namespace

bool CoreSyscallFilterKnown() {
  return kArchitecture != 0;
}

int CoreSyscallFilterEnter(int abi, pid_t self) {
  if (kArchitecture == 0) return ENOSYS;
  Program program;
  if (!Build(&program, abi, static_cast<uint32_t>(self))) return E2BIG;
  sock_fprog fprog = {program.length(), program.code()};
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog, 0, 0) != 0) return errno;
  return 0;
}
