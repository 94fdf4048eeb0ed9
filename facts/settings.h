// The client's settings: the process-wide settings that "client.cfg" is read
// into, with the client's identity (user ID and machine ID; see
// config/identity.h for the stores behind them). This is data only: the
// loader is client/settings_load.h, the file's helpers and the default file
// are config/settings_file.h, the dialogue is config/configure.h.
//
// Sections and keys of "client.cfg" (every value is text):
//   [settings] username, team, asknet, machineid, userid, local, sandbox,
//              idleonly, mainsonly, computehours, nethours, holdseconds,
//              downloadcap, uploadcap, dailylimit
//   [http]     usereg, active, host, port, usepasswd, proxy_name, proxy_passwd
//   [core]     priority, cpuusage, disableassembly, checkpoint, ignoredeadlines
//   [clienttype] type, nonet
// Two yes tests are kept apart: asknet, usereg, active and usepasswd are yes
// only when they begin with "yes" exactly; disableassembly, ignoredeadlines
// and nonet when they begin with "Y" or "y". sandbox is on unless it begins
// with "N" or "n": cores run confined (cores/core_sandbox.h) by default.
// idleonly and mainsonly are yes when they begin with "Y" or "y" (after any
// blanks); computehours and nethours are weekly hours (platform/hours.h);
// all four are off when missing (client/conditions.h follows them).
// downloadcap and uploadcap are bytes a second, dailylimit bytes a day, each
// a byte count (config/byte_count.h) and off when missing or 0
// (protocol/network_limits.h follows them).
//
// SettingsLoad runs on the main thread during start-up, before any other
// thread exists; afterwards Settings is read-only except connectionPermitted
// and unitsCompleted. SettingsFile is the one settings object of the process;
// its engine serialises every operation on it.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/hours.h"
#include "runtime/config.h"

inline constexpr const char* SETTINGS_FILE_NAME = "client.cfg";

// Machine IDs tell apart several clients of one user on one machine.
inline constexpr uint32_t MACHINE_ID_MIN = 1;
inline constexpr uint32_t MACHINE_ID_MAX = 8;

// Minutes between the core's checkpoints; a value outside the range is
// replaced by the default.
inline constexpr int32_t CHECKPOINT_MIN = 3;
inline constexpr int32_t CHECKPOINT_MAX = 30;
inline constexpr int32_t CHECKPOINT_DEFAULT = 15;

inline constexpr int32_t CPU_USAGE_FULL = 100;

// Seconds that a new idle or power state must last before it pauses or
// resumes computing ([settings] holdseconds, at most the maximum).
inline constexpr uint32_t CONDITION_HOLD_DEFAULT = 10;
inline constexpr uint32_t CONDITION_HOLD_MAX = 3600;

// The least cap on either direction, in bytes a second: below it a unit's
// transfer would last longer than servers wait.
inline constexpr uint64_t NETWORK_CAP_LEAST = 1024;

// [clienttype] type: no preference, "tvx", "mdn".
inline constexpr uint16_t CLIENT_TYPE_ANY = 0;
inline constexpr uint16_t CLIENT_TYPE_TVX = 1;
inline constexpr uint16_t CLIENT_TYPE_MDN = 2;

// Room for the proxy user name and password, terminator included.
inline constexpr uint64_t PROXY_TEXT_SIZE = 64;

struct ClientSettings {
  bool askBeforeConnecting = false;
  // Whether the client may go on line now; cleared by asknet, set again by
  // the connect prompt and the main loop.
  std::atomic<bool> connectionPermitted{true};

  // Core options.
  int32_t corePriority = 0;                        // " -priority" when not 0
  int32_t cpuUsage = CPU_USAGE_FULL;               // " -cpu" when not 100
  bool assemblyEnabled = true;                     // off gives " -noassembly"
  int32_t checkpointMinutes = CHECKPOINT_DEFAULT;  // " -checkpoint"
  bool deadlinesHonoured = true;
  bool coreSandbox = true;  // cores run confined

  // When the machine is the volunteer's to lend (client/conditions.h).
  // Hours given but not understood have no spans: never inside them.
  bool idleOnly = false;          // compute only while logind calls it idle
  bool mainsOnly = false;         // compute only while not on battery
  bool computeHoursSet = false;   // computeHours restricts computing
  Hours computeHours = {};
  bool netHoursSet = false;       // netHours restricts transfers
  Hours netHours = {};
  uint32_t conditionHoldSeconds = CONDITION_HOLD_DEFAULT;  // before a change acts

  uint16_t clientType = CLIENT_TYPE_ANY;  // what the server requests carry
  bool batchMode = false;                 // mdn mode with [clienttype] nonet

  // Transport: the system's connection settings, or the client's own proxy.
  bool useSystemSettings = false;
  uint32_t proxyAddress = 0;  // IPv4 in host order; 0 = no proxy
  uint16_t proxyPort = 0;
  char proxyUserName[PROXY_TEXT_SIZE] = {};
  char proxyPassword[PROXY_TEXT_SIZE] = {};  // plain text, in memory only

  // Network limits: bytes a second of each direction (0: no cap), and bytes
  // a day of both together when dailyLimitOn (0 then: nothing new starts).
  uint64_t downloadCap = 0;
  uint64_t uploadCap = 0;
  bool dailyLimitOn = false;
  uint64_t dailyLimit = 0;

  uint64_t userId = 0;
  uint32_t machineId = MACHINE_ID_MIN;
  uint32_t unitsCompleted = 0;  // 0 until counted once in this run
};

extern ClientSettings Settings;
extern Config SettingsFile;
