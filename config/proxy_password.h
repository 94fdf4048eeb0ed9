// The stored form of the proxy password in "client.cfg" ([http]
// proxy_passwd): every byte shifted up by PROXY_PASSWORD_OFFSET (modulo 256),
// then PROXY_PASSWORD_MARKER appended. A value that does not end with the
// marker is a password written by hand in plain text.
//
// The form only keeps the password from being read at a glance; what
// protects it is the file's mode (0600). It must be reversible, because the
// password is sent to the proxy.
#pragma once

#include <cstdint>

// The offset maps printable ASCII and the bytes of UTF-8 text onto bytes
// that are neither zero nor a line feed, which the settings file could not
// hold; the marker occurs in no UTF-8 text.
inline constexpr unsigned char PROXY_PASSWORD_OFFSET = 5;
inline constexpr unsigned char PROXY_PASSWORD_MARKER = 0xFF;

// Writes the stored form of plain into stored (size bytes, terminator
// included). 0; -1 with stored empty when it does not fit or a byte of plain
// would become a zero byte or a line feed.
int ProxyPasswordScramble(const char* plain, char* stored, uint64_t size);

// Turns a stored value into the password, in place: a final marker is
// dropped and every other byte shifted back; a value without the marker is
// left as it is.
void ProxyPasswordUnscramble(char* text);
