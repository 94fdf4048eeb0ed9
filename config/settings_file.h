// Reading and writing "client.cfg" through the settings object: the section
// names, the two yes tests, numbers, saving, the transport section and the
// default file. Shared by the settings loader (client/settings_load.h), the
// identity stores and the configuration dialogue.
#pragma once

#include <cstdint>

// Section names of "client.cfg".
inline constexpr const char* SECTION_SETTINGS = "settings";
inline constexpr const char* SECTION_HTTP = "http";
inline constexpr const char* SECTION_CORE = "core";
inline constexpr const char* SECTION_CLIENT_TYPE = "clienttype";

// The strict yes of asknet, usereg, active and usepasswd: the value begins
// with "yes" exactly, so "Yes" is no. A missing value is no.
bool ValueIsYes(const char* value);

// The lenient yes of disableassembly, ignoredeadlines and nonet: the value
// begins with "Y" or "y". A missing value is no.
bool ValueIsYesLetter(const char* value);

// The decimal number at the start of text (leading blanks and a sign
// allowed, anything after the digits ignored); 0 when text is missing, holds
// no number or one beyond 32 bits.
int32_t DecimalValue(const char* text);

// Saves the settings object to "client.cfg"; the engine's status.
int SettingsFileSave();

// Sets [section] key to value and saves the file; the first failing status.
int SettingsFileSetAndSave(const char* section, const char* key, const char* value);

// Reads the [http] section into the transport settings, writing back the
// keys usereg, active and usepasswd when they are missing. 0, or -1 when the
// proxy is switched on without a host or a port.
int LoadTransportSettings();

// Loads "client.cfg" (or starts empty), fills a missing user name and team
// from the registry or with "Anonymous" and "0", and saves. The connection
// settings asknet "no", [http] active "no", host "localhost", port "8080"
// and usereg "no" are set where missing; stored ones are kept when they
// would load, and all five are reset when they would not (a proxy switched
// on without a host or a port). A file that is there but does not load is
// first moved aside by SettingsFileSetAside. Returns the result of the save,
// or SETTINGS_FILE_LEFT when the file had to stay and nothing was written.
inline constexpr int SETTINGS_FILE_LEFT = 1;
int SettingsWriteDefaults();

// For a "client.cfg" that did not load, before a new one is written: 0 when
// nothing is lost by writing it, because there is no file, an empty one, or
// one that could not be read and is now kept aside as
// "client.cfg.unreadable-<time>" (runtime/file_keep.h). -1 when it must stay
// where it is: it could not be read for a passing cause, could not be
// renamed, or reads well now (its load failed for want of memory). Each
// case but the first two is logged.
int SettingsFileSetAside();
