// What the fuzz targets share: a scratch folder to work in, whole-file
// reads and writes, and a loud stop when a property a target checks fails.
//
// Every target runs inside its own scratch folder (EnterScratchFolder, from
// LLVMFuzzerInitialize), because the readers under test take fixed relative
// names ("queue.dat", "client.cfg"). Nothing here uses the project's
// libraries, so a fault in them cannot hide a fault in the harness.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// Makes a fresh folder the current directory, under TVX_FUZZ_SCRATCH when
// that is set, else under /dev/shm (or /tmp). It is removed with everything
// in it when the process exits normally; after a crash it stays for a look
// (fuzz/run removes it with the run's own scratch folder).
void EnterScratchFolder();

// Points standard output at /dev/null. Targets that switch the log's echo
// on call it, so that every message is still formatted from what the
// reader took in, without flooding the terminal.
void SilenceStandardOutput();

// Replaces path with exactly size bytes; stops the run when it cannot.
void WriteWholeFile(const char* path, const uint8_t* data, size_t size);

// The whole content of path; empty when it is missing.
std::string ReadWholeFile(const char* path);

// Reports a broken property and aborts, so that libFuzzer keeps the input.
[[noreturn]] void Fail(const char* file, int line, const char* what);

}  // namespace fuzz

// Checks a property of the code under test (not an assertion about the
// harness): a failure is a finding, saved as a crash.
#define FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : fuzz::Fail(__FILE__, __LINE__, #condition))
