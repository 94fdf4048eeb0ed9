// Talking to the project's servers.
//
// Every conversation is one HTTP POST of a fixed-layout packet
// (protocol/packets.h) whose reply has a length known in advance. Two
// transports carry it: the library's own HTTP client (netlib/http.h), with
// the client's proxy settings, or the system transport (libcurl speaking
// HTTP/1.0, with the system's proxy configuration from the usual proxy
// environment variables), each one table of operations (protocol/transport.h).
// The "usereg" setting chooses between them for the whole run. Either
// transport accepts a reply body preceded by CR LF.
//
// Statuses are 0 for success and -1 for failure unless an operation says
// otherwise; every failure has printed its message to the log before the
// call returns. Nothing here retries: callers decide (RetryWait). Replies are
// read into buffers of the exact expected size; a shorter reply fails.
//
// Threads: the client thread runs work requests and user-ID requests, the
// client thread or the autosend thread runs uploads, possibly at the same
// time; each exchange owns its own connection. Changes of the WorkQueue made
// here (transfer rates, a filled slot) are made under the queue lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "protocol/packets.h"
#include "queue/queue.h"
#include "runtime/time.h"

// --- Framing ---

// Fills the 512-byte header for a work request (type 100) or a result
// upload (type 300). The caller zero-fills header and sets the host-order
// word at SH_VALUE (request kind for 100, core number for 300) and, for
// 100, the words at SH_DONE_COUNT, SH_ASSIGN_WORD1 and SH_ASSIGN_WORD2;
// they are converted to network order here. value is the payload size of
// an upload. serverAddress is the IPv4 address the packet goes to. 0, or -1
// for another type (or a missing header).
int BuildServerHeader(uint32_t type, uint32_t value, uint32_t serverAddress,
                      ServerHeader* header);

// --- Conversations ---

// Connection::kind
inline constexpr int32_t CONNECTION_LIBRARY = 0;  // state is an RkHTTP
inline constexpr int32_t CONNECTION_SYSTEM = 1;   // state is a libcurl transfer

// An open server conversation handed from an exchange to a later reader. A
// zero-filled Connection holds nothing. state is owned by the Connection
// and released by the doReadBytes call that closes it.
struct Connection {
  int32_t kind;
  void* state;
};

// Posts requestLength bytes of request to "/" on host (a name or dotted
// address; control characters, blanks and "/" are refused) and port, and
// reads exactly replyLength reply bytes into reply. With keepOpen 1 the
// conversation stays open in *connection for doReadBytes, else it is
// closed. 0 when the request was sent, the status was 200 or 100 and
// replyLength bytes arrived; -1 otherwise (nothing is left open then).
int ServerExchange(const char* host, uint16_t port, const void* request,
                   uint32_t requestLength, void* reply, uint32_t replyLength,
                   int keepOpen, Connection* connection);

// Reads exactly count bytes of an open conversation into buffer. Unless
// keepOpen is 1 the conversation is closed afterwards, whatever the result,
// and connection is zero-filled. count 0 only closes (or does nothing with
// keepOpen). 0, or -1 when the connection is missing, unknown or empty, or
// the read failed or came short.
int doReadBytes(Connection* connection, void* buffer, uint32_t count, int keepOpen);

// Opens a conversation over the system transport whatever "usereg" says:
// sends verb ("GET" or "POST") for path on host and port with length body
// bytes, and accepts a status of 200 or 100. The conversation stays open in
// *connection; read it with SystemRead and close it with doReadBytes(
// connection, nullptr, 0, 0). 0, or -1 with nothing left open.
int SystemRequest(const char* verb, const char* host, uint16_t port, const char* path,
                  const void* body, uint32_t length, Connection* connection);

// One read of up to capacity bytes of a system-transport conversation;
// *delivered counts them, 0 at the end of the body. 0, or -1 on a failure
// (a lost connection or 30 minutes without data). The conversation stays
// open either way.
int SystemRead(Connection* connection, void* buffer, uint32_t capacity,
               uint32_t* delivered);

// The body bytes an open conversation still holds, when the server announced
// the body's length: 0 with *left set, or -1 when it is not known (a body
// that ends only with the connection, or a chunked one on the system
// transport).
int ConnectionBodyLeft(const Connection* connection, uint64_t* left);

// Before going on line: when asknet is on and the user has not yet been
// asked, shows "Ready to connect to network." and waits for Enter when a
// terminal is attached (logs it and goes on when none is). Always sets the
// connection-permitted flag. Client thread only.
void ConnectPrompt();

// Folds one transfer of bytes that started at startTime into the running
// mean rate of its direction (upload 1, download 0) in queue. The change
// reaches "queue.dat" with the next save.
void BandwidthUpdate(TimeValue startTime, uint64_t bytes, int upload, WorkQueue* queue);

// The randomised doubling back-off. RetryWait(first, ceiling, jitter) with
// 0 < first <= ceiling resets it and returns 0 at once. RetryWait(0, 0, 0)
// sleeps the current wait plus up to jitter milliseconds, doubles the wait
// up to the ceiling and returns the number of waits since the reset.
uint32_t RetryWait(uint32_t first, uint32_t ceiling, uint32_t jitter);

// Every caller of RetryWait resets it with these.
inline constexpr uint32_t RETRY_FIRST_MS = 5000;
inline constexpr uint32_t RETRY_CEILING_MS = 2880000;
inline constexpr uint32_t RETRY_JITTER_MS = 15000;

// --- Assignment servers and user ID ---

// The port of the assignment server that answered last; the work server is
// contacted on it, and it is a unit's result port when the work server
// names none. ASSIGN_PRIMARY_PORT until an exchange succeeds.
extern std::atomic<uint16_t> WorkServerPort;

// The assignment reply with its numbers in host order.
struct AssignmentReply {
  uint32_t workServer;  // IPv4, first octet most significant; 0: none
  char coreLocation[ASR_CORE_LOCATION_SIZE];  // not terminated when full
  uint8_t locationFlags;
  char news[ASR_NEWS_SIZE + 1];  // always terminated
  uint32_t answer;
  uint32_t word1;
  uint32_t word2;
};

// Asks the primary, then the secondary assignment server which work server
// to use, and checks the challenge answer. Fills *reply (zero-filled first)
// and sets WorkServerPort. 0, or -1 when neither answered or the answer
// failed the check (the secondary is not tried after a failed check).
int ContactAssignmentServer(AssignmentReply* reply, WorkQueue* queue);

// One user-ID exchange, primary then secondary: 0 with the new ID in
// *userId (and WorkServerPort set), or -1.
int RequestUserId(uint64_t* userId);

// The assignment server endpoints: [servers] assign1 and assign2 of
// "client.cfg" ("host" or "host:port"), else the built-in hosts on ports
// ASSIGN_PRIMARY_PORT and ASSIGN_SECONDARY_PORT. secondary 0 or 1. host
// receives at most hostSize - 1 characters. 0, or -1 (with a message) when
// the setting is malformed.
int AssignmentEndpoint(int secondary, char* host, uint32_t hostSize, uint16_t* port);

// --- Work and results ---

// One attempt to fill slot (already cleared by the caller; its state is
// left alone) with a new unit and write its payload to dataPath. 0; -1 on
// any failure before the payload file is written (the day's transfer limit
// reached among them, protocol/network_limits.h); -2 when the payload file
// cannot be written whole (an empty payload included).
int RequestWork(QueueSlot* slot, const char* dataPath, WorkQueue* queue);

// Results of UploadResults.
inline constexpr int UPLOAD_RESULT_ACCEPTED = 0;
inline constexpr int UPLOAD_RESULT_REFUSED = 22;     // never take it
inline constexpr int UPLOAD_RESULT_NOT_SENT = -1;    // keep it for later
inline constexpr int UPLOAD_RESULT_UNREADABLE = -2;  // no results or no address

// One upload of the results file resultsPath of the DONE unit in slot,
// through the process-wide upload buffer (one upload at a time). One of the
// UPLOAD_RESULT_* values; UPLOAD_RESULT_NOT_SENT also when the day's
// transfer limit holds the result back (protocol/network_limits.h). An accepted unit that finished normally is
// counted in the completed-units count.
int UploadResults(const QueueSlot* slot, const char* resultsPath, WorkQueue* queue);
