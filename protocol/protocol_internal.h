// What the protocol's sources share among themselves; not for other folders.
#pragma once

#include <cstdint>

#include "netlib/http.h"
#include "protocol/protocol.h"
#include "protocol/system_conversation.h"
#include "protocol/transport.h"

// Time-out of each request and each read: 30 minutes.
inline constexpr uint32_t TRANSPORT_TIMEOUT_MS = 1800000;

// The two bytes some servers put in front of a reply body.
inline constexpr uint8_t REPLY_PREFIX[2] = {'\r', '\n'};

// Whether host may be put into a URL as a host: not empty, no control
// character, blank or "/".
bool HostTextUsable(const char* host);

// The dotted form "%u.%u.%u.%u" of an address, first octet most
// significant, into text (at least 16 bytes).
void DottedAddress(char* text, uint32_t address);

// Copies text into a fixed field of size bytes (already zero) only when it
// is shorter than size; a missing text leaves the field alone.
void CopyTextField(uint8_t* field, const char* text, uint32_t size);

// The [settings] username and team values, or nothing.
const char* SettingsUserName();
const char* SettingsTeam();

// Opens record for url (http://host[:port]/) through the client's proxy
// settings and under the client's caps (protocol/network_limits.h), the
// set-up every library-transport request shares. 0, or
// RkHTTPOpen's failure code (not logged: each caller words that itself).
int LibraryOpen(RkHTTP* record, const char* url);

// The operations of the two transport tables (protocol/transport.h).
int LibraryExchange(const char* host, uint16_t port, const void* request,
                    uint32_t requestLength, void* reply, uint32_t replyLength,
                    int keepOpen, Connection* connection);
int SystemExchange(const char* host, uint16_t port, const void* request,
                   uint32_t requestLength, void* reply, uint32_t replyLength,
                   int keepOpen, Connection* connection);
int LibraryBodyLeft(const Connection* connection, uint64_t* left);
int SystemBodyLeft(const Connection* connection, uint64_t* left);
int LibraryDownload(const char* host, const char* path, uint32_t stallMs,
                    DownloadSink* sink);
int SystemDownload(const char* host, const char* path, uint32_t stallMs,
                   DownloadSink* sink);

// SystemRequest and SystemRead (protocol.h) within waits, for the core
// download's stall limit and deadline; the public ones wait as every
// exchange does, TRANSPORT_TIMEOUT_MS without progress and no deadline.
int SystemRequestWithin(const char* verb, const char* host, uint16_t port,
                        const char* path, const void* body, uint32_t length,
                        const SystemWaits& waits, Connection* connection);
int SystemReadWithin(Connection* connection, void* buffer, uint32_t capacity,
                     uint32_t* delivered, const SystemWaits& waits);

// Reads a reply of length bytes from record into buffer, dropping a CR LF
// in front of it; *received counts the reply bytes that arrived. 0 (the
// caller compares *received with length), or -1 when the first read fails.
int CliHTTPRecv(void* buffer, uint32_t* received, RkHTTP* record, uint32_t length,
                uint32_t timeout);

// doReadBytes for each kind: reads exactly count bytes (count may be 0),
// then closes and releases the state unless keepOpen is 1. 0 or -1.
int LibraryReadBytes(Connection* connection, void* buffer, uint32_t count, int keepOpen);
int SystemReadBytes(Connection* connection, void* buffer, uint32_t count, int keepOpen);

// How RetryWait sleeps: SleepMs unless a test puts a recorder in its place;
// nullptr puts SleepMs back.
using RetrySleep = int (*)(uint32_t ms);
void RetryWaitSetSleep(RetrySleep sleep);

// One exchange of a 432-byte request with the primary (secondary 0) or the
// secondary assignment server; *port receives the server's port. 0, or -1
// when the setting is malformed or the exchange failed.
int AssignmentExchange(int secondary, const void* request, void* reply,
                       uint32_t replyLength, uint16_t* port);

// The fields the assignment and user-ID requests share, into a zero-filled
// 432-byte packet: type, version text, the ones, processor and
// operating-system codes, user name and team (each only when shorter than
// 64 characters).
void FillRequestIdentity(uint8_t* packet, uint32_t type);

// The clock the daily limit reads, in seconds since 1970: the system's
// unless a test puts its own in place; nullptr puts the system's back.
using NetworkClock = int64_t (*)();
void NetworkLimitsSetClock(NetworkClock now);
