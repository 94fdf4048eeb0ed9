// Network (big-endian) byte order.
//
// Destination first. Each operation does nothing when a pointer is missing.
// The 16-bit forms work byte by byte; the 32- and 64-bit forms copy on a
// big-endian host and reverse the bytes elsewhere, as HostIsBigEndian tells.
#pragma once

#include <cstdint>

// True when the bytes "ABCD" read as one 32-bit integer give 0x41424344.
bool HostIsBigEndian();

void LoadBE16(uint16_t* dst, const void* src);
void StoreBE16(void* dst, const uint16_t* src);
void LoadBE32(uint32_t* dst, const void* src);
void StoreBE32(void* dst, const uint32_t* src);
void LoadBE64(uint64_t* dst, const void* src);
void StoreBE64(void* dst, const uint64_t* src);
