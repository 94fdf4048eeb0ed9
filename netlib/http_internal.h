// Steps shared by the HTTP operations; not part of the library's interface.
#pragma once

#include <cstdint>

#include "netlib/http.h"

// Gives up the connection: closes the socket and puts the record back to
// RK_HTTP_OPENED, so that the next request connects afresh.
void HttpDropConnection(RkHTTP* record);

// True when text (its first length bytes) may stand in a request line: no
// control characters, no blanks, nothing that would end the line or the
// field.
bool HttpTextIsSafe(const char* text, uint64_t length);

// Reads the response head of the request just sent and classifies its body
// (see RkHTTP's fields). 0; RK_HTTP_EXCHANGE the connection was lost, ended
// inside the head, or the head outgrew RK_HTTP_MAX_HEAD (the record is then
// RK_HTTP_OPENED); RK_HTTP_NO_MEMORY.
int HttpReadHead(RkHTTP* record, uint32_t timeoutMs);

// Reads the next chunk-size line into record->remaining, and after the last
// chunk (size 0) the final line end. 0, or -1 for a missing, malformed or
// unreadable line.
int HttpReadChunkSize(RkHTTP* record, uint32_t timeoutMs);
