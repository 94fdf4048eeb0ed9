/*
 * Defines the library and system operation tables and selects between them. The usereg setting
 * picks the table for new work, and a connection's stored kind picks the table for later calls.
 */
#include "protocol/transport.h"

#include "facts/settings.h"
#include "protocol/protocol_internal.h"

const Transport LibraryTransport = {CONNECTION_LIBRARY, LibraryExchange, LibraryReadBytes,
                                    LibraryBodyLeft, LibraryDownload};

const Transport SystemTransport = {CONNECTION_SYSTEM, SystemExchange, SystemReadBytes,
                                   SystemBodyLeft, SystemDownload};

const Transport& TransportInUse() {
  return Settings.useSystemSettings ? SystemTransport : LibraryTransport;
}

// Searches the two tables in turn, and a kind that matches neither yields null.
const Transport* TransportOf(int32_t kind) {
  for (const Transport* transport : {&LibraryTransport, &SystemTransport}) {
    if (transport->kind == kind) return transport;
  }
  return nullptr;
}
