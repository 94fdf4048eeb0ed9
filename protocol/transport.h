// The two ways to reach a server, each one table of operations.
//
// The library transport is the library's own HTTP client (netlib/http.h)
// with the client's proxy settings; the system transport is libcurl with
// the proxy configuration of the environment (protocol/system_conversation.h).
// "usereg" picks one table for each conversation or download when it
// starts (TransportInUse); a Connection keeps the kind of the table that
// opened it, and every later call on it goes to that table (TransportOf).
// The operations keep the contracts and messages of the calls that use
// them: ServerExchange, doReadBytes and ConnectionBodyLeft (protocol.h),
// and the core download's GET.
#pragma once

#include <chrono>
#include <cstdint>

#include "protocol/protocol.h"

// Size of a download block: a body is read in blocks of at most this many
// bytes.
inline constexpr uint32_t DOWNLOAD_BLOCK = 10240;

// Where a download's body goes, block by block. Owned by the caller.
class DownloadSink {
 public:
  enum class Take {
    kTaken,
    kRefused,      // the sink takes no more and has logged why (a size limit)
    kWriteFailed,  // the block could not be stored; nothing logged
  };

  // Takes count bytes of block (count may be 0).
  virtual Take Block(const uint8_t* block, uint32_t count) = 0;

  // The moment by which the download must have ended. The transports never
  // wait past it, however slowly the server sends, and fail a download that
  // has not ended by then; they ask again before every wait, so the sink may
  // move it as bytes come.
  virtual std::chrono::steady_clock::time_point Deadline() const = 0;

  // Whether the deadline has passed.
  bool Overdue() const { return std::chrono::steady_clock::now() >= Deadline(); }

  // Whether the bytes taken, followed by count bytes of pending not yet
  // taken (pending may be missing when count is 0), are the whole of what
  // was asked for. A body that ends only with its connection has no end of
  // its own, so an early close looks like its end: only the sink can tell.
  virtual bool Whole(const uint8_t* pending, uint32_t count) const = 0;

 protected:
  ~DownloadSink() = default;
};

struct Transport {
  int32_t kind;  // the Connection::kind of the conversations it opens

  // ServerExchange once host has been found usable.
  int (*exchange)(const char* host, uint16_t port, const void* request,
                  uint32_t requestLength, void* reply, uint32_t replyLength, int keepOpen,
                  Connection* connection);

  // doReadBytes on a connection of this kind whose state is present.
  int (*readBytes)(Connection* connection, void* buffer, uint32_t count, int keepOpen);

  // ConnectionBodyLeft on a connection of this kind whose state is present.
  int (*bodyLeft)(const Connection* connection, uint64_t* left);

  // GET of path from host ("name" or "name:port") into sink, in blocks of
  // DOWNLOAD_BLOCK. stallMs bounds every wait for the response head and for
  // body bytes, and the sink's deadline the whole transfer. 0 once the body
  // has come whole, else -1 with the transport's messages logged (a passed
  // deadline is the sink's to tell).
  int (*download)(const char* host, const char* path, uint32_t stallMs,
                  DownloadSink* sink);
};

extern const Transport LibraryTransport;
extern const Transport SystemTransport;

// The table "usereg" chooses now: the system transport when it is set.
const Transport& TransportInUse();

// The table that opens conversations of kind, or nothing for an unknown
// kind.
const Transport* TransportOf(int32_t kind);
