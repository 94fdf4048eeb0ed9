// What the instance check's sources share; not for other files.
//
// A marker file and the folder lock file hold the same record: the owning
// process's ID on the first line and its current directory on the second.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t MARKER_DIRECTORY_LIMIT = 256;
inline constexpr size_t MARKER_TEXT_SIZE = 32 + MARKER_DIRECTORY_LIMIT + 2;

// What a record says: the owner's process ID (0 when it names none) and its
// directory line.
struct Marker {
  int64_t pid;
  char directory[MARKER_DIRECTORY_LIMIT + 1];
};

// Reads the record at path, never through a symbolic link; false when there
// is none to read.
bool MarkerRead(const char* path, Marker* marker);

// This process's record into text (MARKER_TEXT_SIZE bytes); its length.
size_t MarkerText(char* text, size_t size);

// The first two lines of a conflict report, unstamped, naming the process
// of marker and machineId.
void ReportConflictHead(const Marker& marker, uint32_t machineId);

// Holds the lock on this client's folder for the life of the process, so
// that no second client ever works in it, whatever becomes of the markers.
// When another process holds it, reports the conflict and ends the process
// with status 1.
void FolderLockCheck(uint32_t machineId);
