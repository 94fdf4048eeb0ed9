// What the two transports of FetchToFile share; not for other folders.
#pragma once

#include <cstdint>

#include "runtime/file.h"

// Fetches over the library's HTTP client or over the system transport into
// the open file. 0 or -1, with the transport's messages.
int FetchLibrary(const char* host, const char* path, FileHandle* file);
int FetchSystem(const char* host, const char* path, FileHandle* file);

// Writes count bytes of block whole. false on a failed or short write.
bool WriteBlock(FileHandle* file, const uint8_t* block, uint32_t count);

// "+ %u bytes downloaded\n" with the running total.
void ReportDownloaded(uint64_t total);
