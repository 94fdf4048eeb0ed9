// Reading answers and key presses from the console.
//
// Mode 0 reads characters from standard input. Mode 1 reads single key
// presses without echo when standard input is a terminal, except that Enter
// is not stored: in its place the next character is taken from standard
// input. When standard input is not a terminal (a pipe, a file, closed), mode
// 1 reads it as mode 0 does. Input is read from the descriptor a byte at a
// time, never through a buffer, so nothing past what was asked for is taken
// from a pipe or a file. The terminal is always put back as it was, also
// when the process exits while a key is awaited. The console must not be
// read by two threads at once.
#pragma once

#include <cstdint>

// What the readers return when input ended before the first character.
inline constexpr uint64_t CONSOLE_END = UINT64_MAX;

// Reads one line into buf, zero-terminated, without its line feed. Keeps the
// first size - 1 characters; the rest of a longer line is read and dropped.
// Returns the number of bytes stored, or CONSOLE_END (buf empty) if input
// ended before any character. Missing buf, size 0 or a mode other than 0 and
// 1: 0, nothing read.
uint64_t ConsoleReadLine(char* buf, uint64_t size, int mode);

// Reads exactly count characters unless input ends; no line handling and no
// terminating zero. Standard input is read unbuffered. Returns
// the number read, or CONSOLE_END if input ended before the first. Missing
// buf, count 0 or a mode other than 0 and 1: 0, nothing read.
uint64_t ConsoleRead(void* buf, uint64_t count, int mode);
