#include "client/settings_load.h"

#include <cstdlib>

#include "config/byte_count.h"
#include "config/identity.h"
#include "config/settings_file.h"
#include "facts/options.h"
#include "output/log.h"
#include "protocol/network_limits.h"
#include "protocol/user_id_request.h"
#include "runtime/config.h"
#include "runtime/format.h"
#include "runtime/number.h"
#include "runtime/strings.h"

namespace {

// Only this many characters of the two user names are compared.
constexpr uint64_t kUserNameCompared = 250;

const char* Value(const char* section, const char* key) {
  return ConfigGet(&SettingsFile, section, key);
}

void LoadConnectPolicy() {
  const bool ask = ValueIsYes(Value(SECTION_SETTINGS, "asknet"));
  Settings.askBeforeConnecting = ask;
  Settings.connectionPermitted = !ask;
  LogAt(LEVEL_PROGRESS,
        ask ? "- Ask before connecting: Yes\n" : "- Ask before connecting: No\n");
}

void LoadCoreOptions() {
  const char* priority = Value(SECTION_CORE, "priority");
  const char* cpuUsage = Value(SECTION_CORE, "cpuusage");
  const char* checkpoint = Value(SECTION_CORE, "checkpoint");
  Settings.corePriority = priority != nullptr ? DecimalValue(priority) : 0;
  Settings.cpuUsage = cpuUsage != nullptr ? DecimalValue(cpuUsage) : CPU_USAGE_FULL;
  Settings.assemblyEnabled = !ValueIsYesLetter(Value(SECTION_CORE, "disableassembly"));
  // A missing checkpoint keeps the interval held before.
  if (checkpoint != nullptr) Settings.checkpointMinutes = DecimalValue(checkpoint);
  if (Settings.checkpointMinutes < CHECKPOINT_MIN ||
      Settings.checkpointMinutes > CHECKPOINT_MAX) {
    Settings.checkpointMinutes = CHECKPOINT_DEFAULT;
  }
  Settings.deadlinesHonoured = !ValueIsYesLetter(Value(SECTION_CORE, "ignoredeadlines"));
  const char* sandbox = Value(SECTION_SETTINGS, "sandbox");
  Settings.coreSandbox = sandbox == nullptr || (sandbox[0] != 'N' && sandbox[0] != 'n');
}

// Weekly hours from [settings] key into *hours; *set when the key is there.
// Hours that cannot be read are logged and kept empty, so that nothing the
// volunteer meant to restrict runs unrestricted.
void LoadHours(const char* key, bool* set, Hours* hours) {
  const char* text = Value(SECTION_SETTINGS, key);
  *set = text != nullptr;
  if (text == nullptr || HoursParse(hours, text) == 0) return;
  LogAt(LEVEL_ALERT,
        "- Error: [settings] %s = \"%s\" is not understood (write e.g. \"mon-fri "
        "22:00-07:00, sat-sun 00:00-24:00\"); it allows no time at all until mended\n",
        key, text);
}

// A yes of the newer switches: "Y" or "y" first, blanks before it allowed,
// so that "idleonly = yes" does not silently mean no.
bool SwitchIsOn(const char* key) {
  const char* value = Value(SECTION_SETTINGS, key);
  while (value != nullptr && (*value == ' ' || *value == '\t')) ++value;
  return ValueIsYesLetter(value);
}

void LoadConditions() {
  Settings.idleOnly = SwitchIsOn("idleonly");
  Settings.mainsOnly = SwitchIsOn("mainsonly");
  LoadHours("computehours", &Settings.computeHoursSet, &Settings.computeHours);
  LoadHours("nethours", &Settings.netHoursSet, &Settings.netHours);
  const char* hold = Value(SECTION_SETTINGS, "holdseconds");
  uint32_t seconds = CONDITION_HOLD_DEFAULT;
  const char* end = nullptr;
  if (hold != nullptr &&
      (StrToInt(&seconds, sizeof seconds, 0, &end, hold, 10) != 0 || *end != '\0' ||
       seconds > CONDITION_HOLD_MAX)) {
    LogAt(LEVEL_ALERT,
          "- Error: [settings] holdseconds = \"%s\" is not a number of seconds up to "
          "%u; %u are used\n",
          hold, CONDITION_HOLD_MAX, CONDITION_HOLD_DEFAULT);
    seconds = CONDITION_HOLD_DEFAULT;
  }
  Settings.conditionHoldSeconds = seconds;
}

// A cap from [settings] key in bytes a second, 0 when missing. A value that
// is not a byte count, or lies below the least cap, is logged and the least
// cap used, so that nothing the volunteer meant to restrict runs unrestricted.
uint64_t LoadCap(const char* key, const char* label) {
  const char* text = Value(SECTION_SETTINGS, key);
  if (text == nullptr) return 0;
  uint64_t value = 0;
  if (ByteCountParse(text, &value) != 0 || (value != 0 && value < NETWORK_CAP_LEAST)) {
    LogAt(LEVEL_ALERT,
          "- Error: [settings] %s = \"%s\" is not a rate of 1k or more (write bytes a "
          "second, e.g. 65536, 64k or 2M, or 0 for none); 1k is used until mended\n",
          key, text);
    value = NETWORK_CAP_LEAST;
  }
  if (value != 0) {
    LogAt(LEVEL_PROGRESS, "- %s cap: %llu bytes a second\n", label,
          static_cast<unsigned long long>(value));
  }
  return value;
}

// The caps and the daily limit; a daily limit that is not a byte count is
// logged and lets nothing new start until mended.
void LoadNetworkLimits() {
  Settings.downloadCap = LoadCap("downloadcap", "Download");
  Settings.uploadCap = LoadCap("uploadcap", "Upload");
  const char* text = Value(SECTION_SETTINGS, "dailylimit");
  uint64_t limit = 0;
  const bool readable = text == nullptr || ByteCountParse(text, &limit) == 0;
  if (!readable) {
    LogAt(LEVEL_ALERT,
          "- Error: [settings] dailylimit = \"%s\" is not a byte count (write e.g. "
          "500M or 2G, or 0 for none); no new transfer starts until mended\n",
          text);
  } else if (limit != 0) {
    LogAt(LEVEL_PROGRESS, "- Daily transfer limit: %llu bytes\n",
          static_cast<unsigned long long>(limit));
  }
  Settings.dailyLimitOn = !readable || limit != 0;
  Settings.dailyLimit = limit;
  NetworkLimitsStart(Settings.downloadCap, Settings.uploadCap, Settings.dailyLimitOn,
                     Settings.dailyLimit);
}

// The mdn client type brings batch mode, unless an option asks for a
// special kind of work.
void LoadClientType() {
  Settings.clientType =
      static_cast<uint16_t>(DecimalValue(Value(SECTION_CLIENT_TYPE, "type")));
  Settings.batchMode = false;
  const bool specialWork = Options.advMethods || Options.internal || Options.betaTeam;
  if (Settings.clientType != CLIENT_TYPE_MDN || specialWork) return;
  LogAt(LEVEL_PROGRESS, "- Mordane mode\n");
  Settings.batchMode = ValueIsYesLetter(Value(SECTION_CLIENT_TYPE, "nonet"));
}

void LogUserName() {
  const char* name = Value(SECTION_SETTINGS, "username");
  if (name == nullptr) return;
  LogAt(LEVEL_PROGRESS, "- User name: %s", name);
  if (ClientSubtype == CLIENT_SUBTYPE_PARTNER) {
    char registryName[REGISTRY_NAME_SIZE] = {};
    int32_t registryTeam = 0;
    if (RegistryUserName(registryName, &registryTeam) == 0 &&
        StrCompare(name, registryName, kUserNameCompared) != 0) {
      LogAt(LEVEL_PROGRESS,
            "\nWarning: Username from client.cfg didn't match registry (%s vs %s)\n",
            name, registryName);
    }
  }
  const char* team = Value(SECTION_SETTINGS, "team");
  if (!LogLevelOn(LEVEL_PROGRESS)) return;
  if (team != nullptr) {
    LogPrintf(" (Team %s)\n", team);
  } else {
    LogPrintf("\n");
  }
}

// Loads the user ID, or asks the assignment server for a new one and keeps
// it. -1 only when there is none at all.
int LoadUserId() {
  char text[USER_ID_TEXT_SIZE] = {};
  if (UserIdStore(&Settings.userId, false) == 0) {
    FormatString(text, sizeof text, "%Y", Settings.userId);
    LogAt(LEVEL_PROGRESS, "- User ID = %s\n", text);
    return 0;
  }
  if (LogLevelOn(LEVEL_PROGRESS)) {
    LogPrintf("- User ID not found locally\n");
    LogPrintf("+ Requesting User ID from server\n");
  }
  if (GetUserId(text) != 0) {
    LogAt(LEVEL_DETAIL, "- Fatal: Could not get new user ID\n");
    return -1;
  }
  LogAt(LEVEL_DETAIL, "- Received User ID = %s\n", text);
  StrToInt(&Settings.userId, sizeof Settings.userId, 0, nullptr, text, 16);
  if (UserIdStore(&Settings.userId, true) != 0) {
    LogAt(LEVEL_PROGRESS, "- Warning: Could not save user ID\n");
  }
  return 0;
}

void LoadMachineId() {
  const char* text = Value(SECTION_SETTINGS, "machineid");
  uint32_t id = 0;
  if (text == nullptr || StrToInt(&id, sizeof id, 0, nullptr, text, 16) != 0 ||
      id < MACHINE_ID_MIN || id > MACHINE_ID_MAX) {
    id = MACHINE_ID_MIN;
    char repaired[16];
    FormatString(repaired, sizeof repaired, "%u", id);
    SettingsFileSetAndSave(SECTION_SETTINGS, "machineid", repaired);
  }
  Settings.machineId = id;
  if (LogLevelOn(LEVEL_PROGRESS)) {
    LogPrintf("- Machine ID: %u\n", id);
    LogPrintf("\n");
  }
}

}  // namespace

int SettingsLoad() {
  ConfigFree(&SettingsFile);
  if (ConfigLoad(&SettingsFile, SETTINGS_FILE_NAME) != 0) return -1;
  LoadConnectPolicy();
  LoadCoreOptions();
  LoadConditions();
  LoadClientType();
  if (LoadTransportSettings() != 0) return -1;
  LoadNetworkLimits();
  LogUserName();
  if (LoadUserId() != 0) return -1;
  LoadMachineId();
  srand(static_cast<unsigned>(Settings.userId));
  return 0;
}
