// The commands of the bundle tool and what they share.
//
//   tvx-bundle keygen [--name NAME] [--days N] [--key-id HEX] [KEY SOURCE]
//                     PUBLIC-FILE PRIVATE-FILE
//   tvx-bundle sign [KEY SOURCE] [--output-dir DIR] PRIVATE-FILE EXECUTABLE CORE
//   tvx-bundle verify PUBLIC-FILE BUNDLE
//
// KEY SOURCE is --key-file FILE or --passphrase-file FILE (see secret.h).
// Exit statuses: 0 done (verify: the bundle is genuine), 1 failed (verify:
// it is not), 2 a usage error.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

struct CommandLine {
  std::map<std::string, std::string> options;  // "--name" to its value
  std::vector<std::string> arguments;
};

int RunKeygen(const CommandLine& line);
int RunSign(const CommandLine& line);
int RunVerify(const CommandLine& line);

// Prints "tvx-bundle: " and message on standard error; returns kExitFailed.
int Fail(const std::string& message);

// "2025-06-01 12:00:00 UTC" for seconds since 2000-01-01 UTC.
std::string DateText(int64_t seconds);

// The current time in whole seconds since 2000-01-01 UTC.
int64_t NowSeconds();

// Reads text as a whole number in base 10 or 16 (16 allows a leading "0x")
// of at most max; false for anything else.
bool ParseNumber(const std::string& text, int base, uint64_t max, uint64_t* out);

// The value of option name, or fallback.
std::string OptionOr(const CommandLine& line, const char* name, const char* fallback);
