// Asking the assignment servers for a new user ID.
#pragma once

// Room for the user ID as text.
inline constexpr unsigned USER_ID_TEXT_SIZE = 100;

// Obtains a new user ID from the assignment servers and writes it into text
// (USER_ID_TEXT_SIZE bytes) as 64-bit upper-case hexadecimal. 0, or -1 when
// no server gave one (text is then empty).
int GetUserId(char* text);
