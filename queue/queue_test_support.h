// Test support for the queue tests: a scratch folder that each test runs
// in (the queue file is relative to the current folder), the log's
// writes captured without time stamps, and little-endian access to
// raw file bytes written independently of the queue's own encoder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "output/log.h"
#include "output/log_test_support.h"
#include "queue/queue.h"
#include "runtime/memory.h"
#include "testsupport/files.h"
#include "testsupport/scratch_folder.h"

namespace queue_test {

using testsupport::ReadWholeFile;
using testsupport::WriteWholeFile;

// Each test runs in a scratch folder of its own, with the log at its usual
// verbosity and no queue of the process's left behind.
class ScratchDirTest : public testsupport::ScratchFolderTest {
 protected:
  ScratchDirTest() { LogVerbosity = 3; }
  void TearDown() override {
    ClientQueue = nullptr;
    LogVerbosity = 3;
  }
};

// The little-endian number of size bytes at offset of bytes.
inline uint64_t GetLE(const std::string& bytes, size_t offset, size_t size) {
  uint64_t value = 0;
  for (size_t i = size; i-- > 0;) {
    value = value << 8 | static_cast<uint8_t>(bytes.at(offset + i));
  }
  return value;
}

inline void PutLE(std::string* bytes, size_t offset, uint64_t value, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    bytes->at(offset + i) = static_cast<char>(value >> (8 * i));
  }
}

// What the log wrote while body ran, time stamps removed.
inline std::string CaptureLog(const std::function<void()>& body) {
  return log_test::WithoutStamps(log_test::CaptureLog(body));
}

// A zero-filled record from MemAlloc, released by the caller with MemFree.
inline WorkQueue* NewQueue() {
  auto* queue = static_cast<WorkQueue*>(MemAlloc(sizeof(WorkQueue), MEM_NORMAL));
  queue->version = QUEUE_VERSION;
  return queue;
}

struct QueueDeleter {
  void operator()(WorkQueue* queue) const { MemFree(queue); }
};
using QueuePtr = std::unique_ptr<WorkQueue, QueueDeleter>;

// A fresh record whose listed slots hold the given states.
inline QueuePtr QueueWith(
    std::initializer_list<std::pair<uint32_t, uint32_t>> slotStates) {
  QueuePtr queue(NewQueue());
  for (const auto& [index, state] : slotStates) queue->slots[index].state = state;
  return queue;
}

// The calendar text of the platform's own calendar for seconds since 2000:
// month name, day, and the time with or without seconds.
inline std::string PlatformCalendar(int64_t seconds, bool withSeconds) {
  const time_t unix = static_cast<time_t>(seconds + 946684800);
  struct tm fields {};
  gmtime_r(&unix, &fields);
  char text[64];
  strftime(text, sizeof text, withSeconds ? "%B %H:%M:%S" : "%B %H:%M", &fields);
  std::string shown = text;
  // strftime has no unpadded day: put it in after the month name.
  const size_t blank = shown.find(' ');
  return shown.substr(0, blank) + " " + std::to_string(fields.tm_mday) +
         shown.substr(blank);
}

}  // namespace queue_test
