/*
 * Drives start-up from main to the client thread. ClientMain records the command line and the run
 * request and installs the console handlers; Initialise then parses options, enters the work
 * directory, opens the log, loads or configures the settings, checks the instance, clears
 * leftovers and loads the queue. In run mode, or in configure mode without -configonly, the
 * conditions, the benchmark and the control channel start before the client thread. runRequest is
 * the state shared by option parsing, configuration and the client thread. Fatal failures end
 * through ClientExit(-1).
 */
#include "client/startup.h"

#include "client/client_thread.h"
#include "client/conditions.h"
#include "client/control_channel.h"
#include "client/instance_check.h"
#include "client/option_parser.h"
#include "client/queue_upkeep.h"
#include "client/result_return.h"
#include "client/settings_load.h"
#include "client/shutdown.h"
#include "config/configure.h"
#include "config/settings_file.h"
#include "cores/core_install.h"
#include "facts/benchmark.h"
#include "facts/exit_gate.h"
#include "facts/options.h"
#include "facts/settings.h"
#include "output/log.h"
#include "output/status_page.h"
#include "platform/console_events.h"
#include "protocol/network_limits.h"
#include "queue/queue.h"
#include "runtime/console.h"
#include "runtime/file.h"
#include "runtime/file_replace.h"
#include "runtime/format.h"
#include "runtime/process.h"

int ProgramArgCount = 0;
char** ProgramArgs = nullptr;

namespace {

// Handed to the client thread by reference; lives as long as the process.
RunRequest runRequest;

constexpr uint32_t kSleepPeriodMs = 268435455;

// Ends in order with status 0 through the signal path once a key is read; ClientEndPark follows,
// so the function never returns even when the handler does.
[[noreturn]] void RefuseArguments() {
  ConsolePrint("Bad Argument(s) received\n\n");
  PrintUsage();
  ConsolePrint("Please note the above recognized flags and try again.\n");
  ConsolePrint("Press any key to exit.\n");
  char key = 0;
  ConsoleRead(&key, 1, 1);
  ClientSignalHandler(2);
  ClientEndPark();
}

// The program name in argument 0 is skipped, and the blank lines are written even when there are
// no arguments.
void EchoArguments() {
  if (ProgramArgCount > 1) {
    LogWrite("Arguments: ");
    for (int i = 1; i < ProgramArgCount; ++i) LogWrite("%s ", ProgramArgs[i]);
  }
  LogWrite("\n\n");
}

void WarnAboutForcedOptions() {
  if (Options.forceSse) {
    LogWrite("Warning:\n");
    LogWrite(" By using the -forceSSE flag, you are overriding program\n");
    LogWrite(" safeguards that monitor the stability of SSE\n");
    LogWrite(" instructions on your system. If you did not intend\n");
    LogWrite(" to do this, please restart the program without\n");
    LogWrite(" -forceSSE. If work units are not completing fully,\n");
    LogWrite(" then please discontinue use of the flag.\n\n");
  }
  if (Options.forceAsm) {
    LogWrite("Warning:\n");
    LogWrite(" By using the -forceasm flag, you are overriding\n");
    LogWrite(" safeguards in the program. If you did not intend to\n");
    LogWrite(" do this, please restart the program without -forceasm.\n");
    LogWrite(" If work units are not completing fully (and particularly\n");
    LogWrite(" if your machine is overclocked), then please discontinue\n");
    LogWrite(" use of the flag.\n\n");
  }
}

// Runs the configuration dialogue until the settings it wrote load.
void ConfigureUntilLoaded() {
  for (;;) {
    LogPrintf("Configuring Tarvex...\n\n");
    // A non-zero result from the dialogue is taken to mean the input has ended; the settings
    // written so far still get one load attempt before that ends start-up.
    const bool inputEnded = ConfigureInteractive() != 0;
    LogWrite("\n");
    if (SettingsLoad() == 0) return;
    // Asking again could only read the same end of input, for ever.
    if (inputEnded) {
      LogPrintf("Configuration cannot be completed: the input has ended.\n");
      ClientExit(-1);
    }
  }
}

// Loads the settings, or has the user configure them; "-configonly" ends
// here.
void LoadOrConfigure() {
  // When SettingsWriteDefaults reports the file left as it was, start-up stops with -1; otherwise
  // configuration is forced, whatever mode the options asked for.
  if (SettingsLoad() != 0) {
    if (SettingsWriteDefaults() == SETTINGS_FILE_LEFT) {
      LogAt(LEVEL_ALERT, "+ The settings cannot be loaded, exiting.\n");
      ClientExit(-1);
    }
    runRequest.mode = RUN_MODE_CONFIGURE;
  }
  if (runRequest.mode == RUN_MODE_CONFIGURE) ConfigureUntilLoaded();
  // Called after any configuration, so it sees the settings that finally loaded.
  InstanceCheckMachineIdKnown();
  // -configonly ends start-up only when configuration actually ran; with settings that load and no
  // request to configure, the flag has no effect and the client runs.
  if (runRequest.mode == RUN_MODE_CONFIGURE && Options.configOnly) {
    LogAt(LEVEL_PROGRESS, "-configonly flag given, so exiting.\n");
    ClientShutdown();
  }
}

// A save killed half-way leaves its temporary beside the file it was to
// replace; the file itself is whole. No other save of ours can be under way
// yet, and no other instance runs on this folder and machine ID.
void RemoveSaveLeftovers() {
  FileReplaceRemoveLeftovers(QUEUE_FILE_NAME);
  FileReplaceRemoveLeftovers(SETTINGS_FILE_NAME);
  FileReplaceRemoveLeftovers(NETWORK_DAY_FILE_NAME);
  FileReplaceRemoveLeftovers(PAUSE_FILE_NAME);
}

void EnsureStatusPage() {
  FileInfo info = {};
  // A page that is missing or empty is written anew, and a non-empty one is kept.
  if (FileStat(&info, STATUS_PAGE_NAME) != 0 || info.size == 0) WriteStatusPage();
}

void EnsureWorkDirectory() {
  DirHandle dir = {};
  // DIR_TEST only checks that work/ exists, and creation is tried only when it does not.
  if (DirOpen(&dir, "work/", DIR_TEST) == 0) return;
  LogAt(LEVEL_PROGRESS, "Work directory not found. Creating...\n");
  DirHandle created = {};
  if (DirOpen(&created, "work/", DIR_CREATE) != 0) {
    LogAt(LEVEL_ALERT, "+ Could not access or create work directory, exiting.\n");
    ClientExit(-1);
  }
}

void Initialise(int argc, char** argv) {
  // Cleared before parsing, so the registry directory is skipped only when ParseOptions sets the
  // flag.
  Options.local = false;
  ClientSubtype = CLIENT_SUBTYPE_CONSOLE;
  if (ParseOptions(argc, argv, &runRequest) != 0) RefuseArguments();
  // A missing or unusable registry entry is not fatal: the client stays in the current directory,
  // and it is entered before the log is opened.
  if (!Options.local && WorkDirectoryFromRegistry() != 0) {
    ConsolePrint("No directory settings found in registry. Using current directory...\n");
  }
  OpenLog();
  PrintBanner();
  EchoArguments();
  WarnAboutForcedOptions();
  LoadOrConfigure();
  // Leftovers are removed only after this check, from which point no other instance shares the
  // folder.
  InstanceCheck(INSTANCE_CHECK);
  RemoveSaveLeftovers();
  EnsureStatusPage();
  EnsureWorkDirectory();
  CoreTemporariesRemove();
  int queueFailure = 0;
  ClientQueue = QueueLoad(&queueFailure);
  // When the queue cannot be loaded, a new one is created, and the failure code QueueLoad reported
  // is passed on to QueueCreate.
  if (ClientQueue == nullptr) ClientQueue = QueueCreate(queueFailure);
  ResultsKeepWaiting(ClientQueue);
  QueueCheck(ClientQueue);
}

void MeasureMachine() {
  LogAt(LEVEL_PROGRESS, "+ Benchmarking ...\n");
  // The stored figure is four times the raw result, so a raw 250 is kept as 1000; the log shows it
  // cut to 32 bits.
  BenchmarkFigure = RunBenchmark() * 4;
  LogAt(LEVEL_DETAIL, "The benchmark result is %u\n",
        static_cast<uint32_t>(BenchmarkFigure));
}

}  // namespace

void ClientMain(int argc, char** argv) {
  ProgramArgCount = argc;
  ProgramArgs = argv;
  ProgramNameSet(argc > 0 && argv != nullptr ? argv[0] : nullptr);
  runRequest.mode = RUN_MODE_RUN;
  LogConsoleEcho(true);
  if (ConsoleEventsInstall(ConsoleEventHandler, ClientSignalHandler) != 0) {
    LogWrite(
        "Warning: console events cannot be watched; Ctrl-C will not shut down in "
        "order.\n");
  }

  Initialise(argc, argv);

  // Modes other than run and configure skip the conditions, the benchmark and the control channel,
  // but still start the client thread with the request.
  if (runRequest.mode == RUN_MODE_RUN ||
      (runRequest.mode == RUN_MODE_CONFIGURE && !Options.configOnly)) {
    ConditionsStart();
    MeasureMachine();
    // Before the client thread, so that a saved pause holds before any core
    // could start.
    ControlChannelStart();
  }
  ThreadId thread = 0;
  // Failing to start the client thread is fatal.
  if (ThreadStart(&thread, ClientThreadMain, &runRequest, CLIENT_THREAD_STACK) != 0) {
    LogAt(LEVEL_PROGRESS, "Error starting client thread\n");
    ClientExit(-1);
  }
  // The main thread stays here for good, sleeping in long periods, while the process ends from the
  // shutdown paths on other threads.
  for (;;) SleepMs(kSleepPeriodMs);
}
