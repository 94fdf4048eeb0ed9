// The registry store: named string and binary values under keys, kept as
// plain files because Linux has no registry.
//
// There are two roots: one for the machine, from TVX_REGISTRY_MACHINE
// (default /var/lib/tarvex/registry), and one for the user, from
// TVX_REGISTRY_USER (default $HOME/.tarvex/registry; without HOME the user
// root does not exist). A key path such as "Software\Quellwerk\Tarvex" is a
// directory path under a root, one directory per "\"-separated step. A
// string value is the file "<name>.sz" holding the text without terminator;
// a binary value is the file "<name>.bin" holding the raw bytes. A value has
// one kind at a time: writing one kind removes the other.
//
// Key paths and value names never leave their root: a key path that is
// empty, starts or ends with "\", has an empty step, a step "." or "..", or
// holds "/" is refused, and so is a value name that is empty, "." or "..",
// or holds "/" or "\". Values are written whole (temporary file, flush,
// rename, folder flush), so a crash leaves the old value or the new one.
// Nothing here logs or prints; descriptors are close-on-exec.
//
// A RegistryKey is owned by the caller, zero-filled before first use (a
// zero-filled one is closed) and zero-filled again by RegistryClose.
//
// Status codes: 0 success; -1 refused (a missing argument, a bad name, a
// key that cannot be created or written, a read or write error); -2 the key
// or value does not exist; -3 the value is larger than the caller's buffer.
#pragma once

#include <cstdint>

// Roots.
inline constexpr int REGISTRY_MACHINE = 1;
inline constexpr int REGISTRY_USER = 2;

// Value kinds, numbered as the Windows registry numbers them.
inline constexpr int REGISTRY_STRING = 1;
inline constexpr int REGISTRY_BINARY = 3;

inline constexpr int REGISTRY_REFUSED = -1;
inline constexpr int REGISTRY_MISSING = -2;
inline constexpr int REGISTRY_TOO_LARGE = -3;

struct RegistryKey {
  int32_t isOpen;      // 1 while a key is open
  int32_t descriptor;  // the key's directory, valid while open
};

// Opens the key at path under root into a closed key record. Without create
// the key must exist (-2 if not). With create, the root and every missing
// step are created first, and the key must then be writable by this
// process: a root or key that cannot be created or written is refused (-1),
// so that a value saved under a key opened this way can be read back from
// the same root.
int RegistryOpen(RegistryKey* key, int root, const char* path, bool create);

// Reads the value name of an open key. *size holds the room of data on entry
// and receives the value's stored size: for a string, its length plus one,
// and data receives the text with a terminating zero; for binary, the byte
// count. *kind receives REGISTRY_STRING or REGISTRY_BINARY. -3 when the
// value does not fit (*size and *kind are then still set, data is left
// alone); -2 when there is no such value.
int RegistryRead(RegistryKey* key, const char* name, int* kind, void* data,
                 uint64_t* size);

// Writes the value name of an open key, replacing it whole. A string is the
// text in data up to its first zero byte or size bytes, whichever comes
// first; binary is exactly size bytes.
int RegistryWrite(RegistryKey* key, const char* name, int kind, const void* data,
                  uint64_t size);

// Closes an open key and zero-fills the record; a closed one is left alone.
void RegistryClose(RegistryKey* key);
