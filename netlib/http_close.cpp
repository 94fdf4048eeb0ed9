#include <cstring>

#include "netlib/http.h"
#include "runtime/memory.h"

namespace {

// The lines carry credentials: they are wiped before the memory goes back.
char* ReleaseLine(char* line) {
  if (line != nullptr) explicit_bzero(line, std::strlen(line));
  return static_cast<char*>(MemFree(line));
}

}  // namespace

int RkHTTPClose(RkHTTP* record) {
  if (record == nullptr) return RK_HTTP_ARGUMENT;
  RkSocketClose(&record->socket);
  if (record->headValid != 0) RkBufferFree(&record->head);
  record->proxyAuthorization = ReleaseLine(record->proxyAuthorization);
  record->authorization = ReleaseLine(record->authorization);
  std::memset(record, 0, sizeof *record);
  return 0;
}
