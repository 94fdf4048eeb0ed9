// Bounded operations on zero-terminated byte strings.
//
// Lengths are 64-bit. Nothing here truncates silently: an operation that
// cannot complete reports it and writes nothing. The Find operations come in
// a const and a mutable form, as the C library's do.
#pragma once

#include <cstdint>

// Bytes before the terminating zero; 0 for a missing string.
uint64_t StrLen(const char* s);

// Copies src and its zero into dst only if it fits whole (length below size).
// 0; -1 (dst untouched) if it does not fit, a pointer is missing or size is 0.
int StrCopy(char* dst, const char* src, uint64_t size);

// Compares at most max bytes as unsigned, stopping after a zero in a; the
// difference of the last compared pair, 0 when all were equal. So
// StrCompare(a, b, StrLen(a)) == 0 tests whether b begins with a. With a
// pointer missing or max 0: 0 if the pointers are equal, else -1.
int StrCompare(const char* a, const char* b, uint64_t max);

// The first c among the first max bytes of s, stopping at the zero (which is
// never found). Nothing if absent, s is missing or max is 0.
const char* StrFindChar(const char* s, int c, uint64_t max);
char* StrFindChar(char* s, int c, uint64_t max);

// The first needle that starts within the first max bytes of s (it may run
// beyond them). Nothing if either is missing or empty, or needle is longer
// than max - 1 bytes. One starting exactly at byte max - 1 counts only if s
// ends right after it.
const char* StrFindStr(const char* s, const char* needle, uint64_t max);
char* StrFindStr(char* s, const char* needle, uint64_t max);
