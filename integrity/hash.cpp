/*
 * Generic digest calls: begin checks its arguments and runs the algorithm's begin, which allocates
 * the working state through HashStateAlloc, then stores the callbacks and marks the record begun.
 * Update and end dispatch only to a running record, and end frees the state and zeroes the record
 * so it can begin again.
 */
#include "integrity/hash.h"

#include <string.h>

#include "integrity/hash_internal.h"
#include "runtime/memory.h"

namespace {

// Requires both a live mark and a state, so a record whose allocation failed counts as not
// running.
bool IsRunning(const RkHash* hash) {
  return (hash->mark == RK_HASH_BEGUN || hash->mark == RK_HASH_FED) &&
         hash->state != nullptr;
}

}  // namespace

// Prefers secure memory and falls back to ordinary memory; when both fail it marks the record
// failed and stores null.
void* HashStateAlloc(RkHash* hash, uint64_t size) {
  void* state = MemAlloc(size, MEM_SECURE);
  if (state == nullptr) state = MemAlloc(size, MEM_NORMAL);
  if (state == nullptr) hash->mark = RK_HASH_FAILED;
  hash->state = state;
  return state;
}

void HashStateWipe(RkHash* hash, uint64_t size) {
  // explicit_bzero, because the block is freed right after and a plain
  // memset would be dropped as a dead store.
  explicit_bzero(hash->state, size);
}

int RkHashBegin(RkHash* hash, RkHashBeginFn begin, RkHashUpdateFn update,
                RkHashEndFn end) {
  if (hash == nullptr || begin == nullptr || update == nullptr || end == nullptr) {
    return -4;
  }
  int status = begin(hash);
  // On failure the callbacks are not stored and the mark is never set to begun, so later updates
  // get -1.
  if (status != 0) return status;
  hash->begin = begin;
  hash->update = update;
  hash->end = end;
  hash->mark = RK_HASH_BEGUN;
  return 0;
}

int RkHashUpdate(RkHash* hash, const void* data, uint64_t length) {
  if (hash == nullptr || data == nullptr) return -4;
  if (!IsRunning(hash)) return -1;
  hash->mark = RK_HASH_FED;
  return hash->update(hash, data, length);
}

int RkHashEnd(RkDigest* digest, RkHash* hash) {
  if (digest == nullptr || hash == nullptr) return -4;
  if (!IsRunning(hash)) return -1;
  int status = hash->end(digest, hash);
  MemFree(hash->state);
  *hash = RkHash{};
  return status;
}
