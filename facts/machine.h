// What the server requests say about the machine: an operating-system code
// and a processor code. Both are worked out afresh on every call, from the
// platform's version information and the processor identification
// instruction; 0 stands for everything the tables do not cover (Linux
// itself, processors without the instruction, unknown vendors).
#pragma once

#include <cstdint>

#include "platform/os_info.h"

uint32_t OperatingSystemCode();
uint32_t ProcessorCode();

// The decision tables behind the two codes, for given facts. The vendor is
// the 12 bytes of leaf 0 (EBX, EDX, ECX); signature and features are EAX and
// EDX of leaf 1. A 9x-family version 4.10 prints "Microsoft Windows 98 " on
// the console as its code is decided.
uint32_t OperatingSystemCodeFrom(const OsVersionInfo& info);
uint32_t ProcessorCodeFrom(const char (&vendor)[12], uint32_t signature,
                           uint32_t features);
