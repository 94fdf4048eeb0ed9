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

// timeoutMs, cut to what is left of the record's deadline (0 once it has
// passed, which still takes what has already arrived).
uint32_t HttpWaitMs(const RkHTTP* record, uint32_t timeoutMs);

// The record's inbox (RkHTTP::inbox): what the connection delivered ahead
// of its use. Every read of a response goes through it, so that bytes
// received with a head or a chunk-size line reach the body in order.

// Makes sure something is held, receiving what has arrived (waiting up to
// timeoutMs for the first byte) when nothing is. False when nothing came;
// a lost connection is then closed by the socket layer.
bool HttpInboxFill(RkHTTP* record, uint32_t timeoutMs);

// Moves up to capacity held bytes to destination; returns how many.
uint32_t HttpInboxTake(RkHTTP* record, uint8_t* destination, uint32_t capacity);

// Exactly count bytes into destination, held ones first. False when the
// connection ended or timed out before all came (those that did are used).
bool HttpInboxTakeExactly(RkHTTP* record, uint8_t* destination, uint32_t count,
                          uint32_t timeoutMs);

// Reads the response head of the request just sent and classifies its body
// (see RkHTTP's fields). 0; RK_HTTP_EXCHANGE the connection was lost, ended
// inside the head, or the head outgrew RK_HTTP_MAX_HEAD (the record is then
// RK_HTTP_OPENED); RK_HTTP_NO_MEMORY.
int HttpReadHead(RkHTTP* record, uint32_t timeoutMs);

// Reads the next chunk-size line into record->remaining, and after the last
// chunk (size 0) the final line end. 0, or -1 for a missing, malformed or
// unreadable line.
int HttpReadChunkSize(RkHTTP* record, uint32_t timeoutMs);
