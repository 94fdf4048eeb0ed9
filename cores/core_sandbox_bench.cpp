// What confinement adds to a core start.
//   BM_CoreStart     the whole start (fork, the child's steps, exec, the
//                    program's own start under the rules, its end) of a
//                    stand-in core, the system's "true" copied into a
//                    scratch client folder, unconfined (/0) and confined
//                    (/1). The core runs at idle priority, so on a busy
//                    machine its wall time is mostly waiting for a CPU.
//   BM_SandboxSteps  only what confinement adds, without the exec, in
//                    processor time of the client and the child: a child
//                    forked and reaped (/0), against the ruleset made, the
//                    child's semaphores made and admitted, a child that
//                    confines itself (capabilities, Landlock, the system call
//                    filter), and the ruleset closed (/1).
//   BM_RulesetMake   the client's part alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>

#include "cores/core_sandbox.h"
#include "cores/cores_internal.h"
#include "facts/settings.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kCore = "TvxCore_7.exe";

// A client folder with "work/" and the stand-in core, current while it lives.
class ScratchClient {
 public:
  ScratchClient() {
    char pattern[] = "/tmp/tvx-sandbox-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    fs::create_directories(dir_ / "work");
    for (const char* candidate : {"/usr/bin/true", "/bin/true"}) {
      if (fs::exists(candidate)) {
        fs::copy_file(candidate, dir_ / kCore);
        break;
      }
    }
    previous_ = fs::current_path();
    fs::current_path(dir_);
  }
  ~ScratchClient() {
    if (dir_.empty()) return;
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }
  bool ready() const { return fs::exists(dir_ / kCore); }

 private:
  fs::path dir_;
  fs::path previous_;
};

void BM_CoreStart(benchmark::State& state) {
  ScratchClient client;
  if (!client.ready()) {
    state.SkipWithError("no program to stand in for a core");
    return;
  }
  const bool confined = state.range(0) != 0;
  if (confined && LandlockVersion() < 0) {
    state.SkipWithError("this kernel offers no Landlock");
    return;
  }
  Settings.coreSandbox = confined;
  for (auto _ : state) {
    pid_t pid = -1;
    if (CoreProcessStart("TvxCore_7.exe -dir work/ -suffix 00", &pid) != 0) {
      state.SkipWithError("the core did not start");
      break;
    }
    // The semaphores made for a confined core go before it is reaped.
    siginfo_t ended = {};
    waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT);
    CoreSemaphoresRemove(pid);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the core did not end well");
      break;
    }
  }
  Settings.coreSandbox = true;
}
BENCHMARK(BM_CoreStart)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

double ThreadCpuSeconds() {
  timespec now = {};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Counts processor time, the client's and the child's, rather than wall
// time: on a shared machine the wall time is mostly waiting for a CPU.
void BM_SandboxSteps(benchmark::State& state) {
  ScratchClient client;
  if (!client.ready() || LandlockVersion() < 0) {
    state.SkipWithError("no Landlock or no stand-in core");
    return;
  }
  const bool confined = state.range(0) != 0;
  Settings.coreSandbox = true;
  for (auto _ : state) {
    const double start = ThreadCpuSeconds();
    CoreSandbox box;
    if (confined && CoreSandboxPrepare(&box, kCore, "work/") != 0) {
      state.SkipWithError("the sandbox could not be prepared");
      break;
    }
    int go[2];
    if (pipe2(go, O_CLOEXEC) != 0) {
      state.SkipWithError("no pipe");
      break;
    }
    const pid_t pid = fork();
    if (pid == 0) {
      close(go[1]);
      char byte = 0;
      if (read(go[0], &byte, 1) != 1) _exit(1);
      _exit(CoreSandboxEnter(&box));
    }
    close(go[0]);
    CoreSandboxAdmit(&box, pid);
    if (write(go[1], "g", 1) != 1) state.SkipWithError("the child was not admitted");
    close(go[1]);
    CoreSandboxRelease(&box);
    siginfo_t ended = {};
    waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT);
    CoreSemaphoresRemove(pid);
    int status = 0;
    rusage child = {};
    wait4(pid, &status, 0, &child);
    state.SetIterationTime(ThreadCpuSeconds() - start + Seconds(child.ru_utime) +
                           Seconds(child.ru_stime));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the child could not confine itself");
      break;
    }
  }
}
BENCHMARK(BM_SandboxSteps)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_RulesetMake(benchmark::State& state) {
  ScratchClient client;
  const int abi = LandlockVersion();
  if (!client.ready() || abi < 0) {
    state.SkipWithError("no Landlock or no stand-in core");
    return;
  }
  for (auto _ : state) {
    const int ruleset = CoreRulesetMake(abi, kCore, "work/");
    if (ruleset < 0) {
      state.SkipWithError("the ruleset could not be made");
      break;
    }
    close(ruleset);
  }
}
BENCHMARK(BM_RulesetMake)->Unit(benchmark::kMicrosecond);

}  // namespace
