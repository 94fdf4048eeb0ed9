// Pieces shared by the file and directory operations; not for callers
// outside the runtime library.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

// Applies the path rules of runtime/file.h: writes path, less every "|", to
// out (256 bytes). False, out empty, if path is missing or 256 characters or
// longer.
bool FilePathConvert(char* out, const char* path);
// The same into out of size bytes: paths up to size - 1 characters.
bool FilePathConvert(char* out, size_t size, const char* path);

// Overwrites descriptor fd with zero bytes from offset to its end and pushes
// them to the disk. Stops early, still succeeding, when a write moves no
// byte: the wipe is a best effort before a cut or a removal that happens
// anyway. 0; -16 if the size cannot be had; -11 if the offset is refused.
int FileWipe(int fd, uint64_t offset);

// Copies text into out (size bytes, cut to fit, zero-terminated); nothing
// when out is missing or size is 0. FileReasonSetError writes the system's
// text for an errno value, for callers that hand a reason to the log.
void FileReasonSet(char* out, size_t size, const char* text);
void FileReasonSetError(char* out, size_t size, int error);

// Repeats a system call interrupted by a signal before it did anything.
template <typename Call>
auto RetryOnInterrupt(Call call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}
