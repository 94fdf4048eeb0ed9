// Result return, autosend and work fetching against loopback project
// servers, on a real "queue.dat" in a scratch directory.
#include "client/result_return.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "client/queue_upkeep.h"
#include "protocol/protocol.h"
#include "protocol/protocol_internal.h"
#include "protocol/protocol_test_support.h"
#include "runtime/memory.h"
#include "runtime/process.h"

namespace {

using ptest::PacketServer;
using ptest::Request;
using ptest::UploadReply;
namespace fs = std::filesystem;

constexpr uint32_t kLoopback = 0x7F000001;

// 2003-02-05 12:00 UTC, worked out by the platform's calendar.
TimeValue February5() {
  std::tm tm{};
  tm.tm_year = 103;
  tm.tm_mon = 1;
  tm.tm_mday = 5;
  tm.tm_hour = 12;
  // timegm reads the fields as UTC. tm_year counts from 1900 and tm_mon from 0, so 103 and 1 mean
  // 2003 and February; the transmit error later shows this as "February 5".
  return TimeFromUnixSeconds(timegm(&tm));
}

// For example, Name("wudata", 3) gives "work/wudata_03.dat": the index is two digits with a
// leading zero.
std::string Name(const char* stem, uint32_t index) {
  char name[64];
  std::snprintf(name, sizeof name, "work/%s_%02u.dat", stem, index);
  return name;
}

// The client's kept copy of a unit's result.
std::string Kept(uint32_t index) {
  char name[64];
  std::snprintf(name, sizeof name, "results/wuresults_%02u.dat", index);
  return name;
}

class ResultReturnTest : public ptest::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    // The results folder must exist before any kept result is written into it.
    ASSERT_EQ(ResultsFolderPrepare(), 0);
    queue_ = QueueCreate();
    ASSERT_NE(queue_, nullptr);
  }
  void TearDown() override {
    MemFree(queue_);
    ScratchTest::TearDown();
  }

  // A finished unit in slot index whose results go to port, with its files
  // as the client leaves them.
  void MakeDone(uint32_t index, uint16_t port) {
    // The whole slot is rebuilt, so MakeDone can be called again on the same index between cases.
    QueueSlot& slot = queue_->slots[index];
    slot = QueueSlot{};
    slot.state = DONE;
    slot.finishedNormally = 1;
    // Each slot gets a different received time, 100 + index.
    slot.receivedTime = TimeValue{100 + index, 0};
    slot.completedTime = February5();
    WorkHeaderSet32(&slot, WORK_HEADER_CORE_NUMBER, 0x7A);
    // The result address and port in the unit's work header route its upload to the loopback
    // server on port.
    WorkHeaderSet32(&slot, WORK_HEADER_RESULT_ADDRESS, kLoopback);
    WorkHeaderSet32(&slot, WORK_HEADER_RESULT_PORT, port);
    ptest::WriteWholeFile(Kept(index),
                          "results of " + std::to_string(index));
    ptest::WriteWholeFile(Name("wudata", index), "data");
  }

  // Reloads "queue.dat" on each call, replacing the previous copy, so a test checks what was saved
  // as well as the memory.
  WorkQueue* Saved() {
    saved_.reset(QueueLoad());
    return saved_.get();
  }

  struct Freer {
    void operator()(WorkQueue* q) const { MemFree(q); }
  };
  WorkQueue* queue_ = nullptr;
  std::unique_ptr<WorkQueue, Freer> saved_;
};

TEST_F(ResultReturnTest, SendAllVisitsEachFinishedUnitOnceInOrder) {
  // Answer 400 leaves the unit accepted and emptied; 454 leaves it DONE with its result kept.
  PacketServer accepting([](int, const Request&) { return UploadReply(400); });
  PacketServer damaging([](int, const Request&) { return UploadReply(454); });
  MakeDone(0, accepting.port());
  MakeDone(4, damaging.port());
  MakeDone(9, accepting.port());
  ASSERT_EQ(QueueSave(queue_), 0);
  int status = 0;
  const std::string log = ptest::CaptureLog([&] { status = SendAllUnits(queue_); });
  accepting.Stop();
  damaging.Stop();
  EXPECT_EQ(status, -1);
  ASSERT_EQ(accepting.requests().size(), 2u);
  // The kept result follows the first 512 bytes of the upload body.
  EXPECT_EQ(accepting.requests()[0].body.substr(512), "results of 0");
  EXPECT_EQ(accepting.requests()[1].body.substr(512), "results of 9");
  EXPECT_EQ(damaging.requests().size(), 1u);
  // Slot 4 failed, so the status is -1. Its unit stays DONE and still counts among the three in
  // "Sent 2 of 3".
  EXPECT_EQ(Saved()->slots[0].state, EMPTY);
  EXPECT_EQ(Saved()->slots[4].state, DONE);
  EXPECT_EQ(Saved()->slots[9].state, EMPTY);
  EXPECT_FALSE(fs::exists(Kept(0)));
  EXPECT_TRUE(fs::exists(Kept(4)));
  EXPECT_FALSE(fs::exists(Kept(9)));
  EXPECT_NE(log.find("Trying to send all finished work units\n"), std::string::npos);
  EXPECT_NE(
      log.find("- Error: Could not transmit unit 04 (completed February 5). Keeping "
               "unit in queue.\n"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("+ Sent 2 of 3 completed units to the server\n"), std::string::npos);
}

TEST_F(ResultReturnTest, NothingToSend) {
  int status = -1;
  const std::string log = ptest::CaptureLog([&] { status = SendAllUnits(queue_); });
  EXPECT_EQ(status, 0);
  EXPECT_NE(log.find("+ No unsent completed units remaining.\n"), std::string::npos);
}

// Answers 440 and 434 free the slot but keep the result file. Answer 444, or a closed connection,
// leaves the unit DONE. An empty result file with answer 400 takes the unreadable branch. The data
// file stays in every case.
TEST_F(ResultReturnTest, WhatBecomesOfTheUnitForEachAnswer) {
  const struct {
    std::string reply;  // empty: the connection closes without one
    bool emptyResults;
    int status;
    uint32_t state;
    bool resultsKept;
    const char* message;
  } cases[] = {
      {UploadReply(400), false, 0, EMPTY, false, "+ Results successfully sent\n"},
      {UploadReply(440), false, -1, EMPTY, true, "deadline for unit has passed"},
      {UploadReply(434), false, -1, EMPTY, true, "already received unit"},
      {UploadReply(444), false, -1, DONE, true, "Keeping unit in queue"},
      {"", false, -1, DONE, true, "Keeping unit in queue"},
      {UploadReply(400), true, -1, EMPTY, true,
       "- Error: Could not read unit 03 file. Removing from queue.\n"},
  };
  for (const auto& c : cases) {
    // A new server on a new port for each case. MakeDone then rewrites slot 3 and its files, so
    // the cases do not depend on each other.
    PacketServer server([&](int, const Request&) { return c.reply; });
    MakeDone(3, server.port());
    // An empty kept result is what the upload reports as unreadable here.
    if (c.emptyResults) ptest::WriteWholeFile(Kept(3), "");
    ASSERT_EQ(QueueSave(queue_), 0);
    int status = 0;
    const std::string log = ptest::CaptureLog([&] { status = SendUnit(queue_, 3); });
    EXPECT_EQ(status, c.status) << c.message;
    EXPECT_EQ(queue_->slots[3].state, c.state) << c.message;
    EXPECT_EQ(Saved()->slots[3].state, c.state) << c.message;
    EXPECT_EQ(fs::exists(Kept(3)), c.resultsKept) << c.message;
    EXPECT_TRUE(fs::exists(Name("wudata", 3))) << c.message;
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
  }
}

TEST_F(ResultReturnTest, OnlyFinishedUnitsAtKnownPlacesAreSent) {
  PacketServer server([](int, const Request&) { return UploadReply(400); });
  MakeDone(2, server.port());
  queue_->slots[2].state = READY;
  ASSERT_EQ(QueueSave(queue_), 0);
  // A byte copy of the whole queue, so the check after both refusals shows that neither touched
  // any slot.
  const WorkQueue before = *queue_;
  std::string log = ptest::CaptureLog([&] { EXPECT_EQ(SendUnit(queue_, 2), -1); });
  EXPECT_EQ(log, "- Warning: Asked to send unfinished unit to server\n");
  // Index 10 is one past the last of the ten slots.
  log = ptest::CaptureLog([&] { EXPECT_EQ(SendUnit(queue_, 10), -1); });
  EXPECT_EQ(log, "- Error: Bad queue index while trying to send finished unit\n");
  EXPECT_EQ(std::memcmp(&before, queue_, sizeof before), 0);
  server.Stop();
  EXPECT_TRUE(server.requests().empty());
}

// A result server that holds its answer until released, so that a second
// send can be tried while the first one is on the wire.
class HeldServer {
 public:
  // The handler signals the first arrival, then blocks until Release, or for at most 60 seconds,
  // before accepting. A test that fails before releasing therefore cannot hang for ever.
  HeldServer()
      : server_([this](int, const Request&) {
          // The exchange lets only the first request fulfil the promise; a second set_value on it
          // would throw std::future_error.
          if (!arrivedOnce_.exchange(true)) arrived_.set_value();
          std::unique_lock<std::mutex> lock(lock_);
          released_.wait_for(lock, std::chrono::seconds(60), [this] { return open_; });
          return UploadReply(400);
        }) {}
  uint16_t port() const { return server_.port(); }
  // Waits until the first upload has reached the server.
  bool WaitForUpload() {
    return arrived_future_.wait_for(std::chrono::seconds(60)) ==
           std::future_status::ready;
  }
  void Release() {
    {
      const std::lock_guard<std::mutex> guard(lock_);
      open_ = true;
    }
    released_.notify_all();
  }
  PacketServer& server() { return server_; }

 private:
  std::atomic<bool> arrivedOnce_{false};
  std::promise<void> arrived_;
  // Members are built in declaration order, so arrived_ exists before get_future is called on it.
  // server_ comes last, so it is built after the members its handler uses and destroyed before
  // them.
  std::future<void> arrived_future_ = arrived_.get_future();
  std::mutex lock_;
  std::condition_variable released_;
  bool open_ = false;
  PacketServer server_;
};

// The first send is held on the wire while the second is tried. The second fails at once and
// leaves its unit DONE; after the release, the same unit goes through, so the server sees exactly
// two uploads.
TEST_F(ResultReturnTest, TwoThreadsNeverUploadAtOnce) {
  HeldServer held;
  MakeDone(0, held.port());
  MakeDone(1, held.port());
  ASSERT_EQ(QueueSave(queue_), 0);
  std::future<int> first =
      std::async(std::launch::async, [&] { return SendUnit(queue_, 0); });
  ASSERT_TRUE(held.WaitForUpload());
  std::string log = ptest::CaptureLog([&] { EXPECT_EQ(SendUnit(queue_, 1), -1); });
  EXPECT_EQ(log, "- Already sending work\n");
  EXPECT_EQ(queue_->slots[1].state, DONE);
  held.Release();
  EXPECT_EQ(first.get(), 0);
  // The flag is free again afterwards.
  EXPECT_EQ(SendUnit(queue_, 1), 0);
  held.server().Stop();
  EXPECT_EQ(held.server().requests().size(), 2u);
}

TEST_F(ResultReturnTest, TheAutosendThreadYieldsToASendInProgress) {
  HeldServer held;
  // The autosend thread outlives the test (it sleeps six hours), so it
  // gets a queue of its own that is never released.
  auto* shared = static_cast<WorkQueue*>(MemAlloc(sizeof(WorkQueue), MEM_NORMAL));
  ASSERT_NE(shared, nullptr);
  *shared = *queue_;
  // After the swap, queue_ is the new copy handed to the thread, and shared holds the fixture's
  // queue.
  std::swap(shared, queue_);
  MakeDone(0, held.port());
  MakeDone(5, held.port());
  ASSERT_EQ(QueueSave(queue_), 0);
  std::future<int> client =
      std::async(std::launch::async, [&] { return SendUnit(queue_, 0); });
  ASSERT_TRUE(held.WaitForUpload());
  // Raised by hand so that the wait below sees the thread's own clear at the end of its first
  // pass.
  SendThreadBusy = 1;
  ThreadId thread = 0;
  ASSERT_EQ(ThreadStart(&thread, AutosendThread, queue_, AUTOSEND_STACK), 0);
  // Polls every 100 ms for at most 600 rounds, about a minute.
  for (int waited = 0; SendThreadBusy != 0 && waited < 600; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(SendThreadBusy, 0);
  EXPECT_EQ(queue_->slots[5].state, DONE);  // refused: a send was in progress
  held.Release();
  EXPECT_EQ(client.get(), 0);
  held.server().Stop();
  // Only the client's upload arrived. The autosend pass found the send in progress, so slot 5 was
  // never sent.
  EXPECT_EQ(held.server().requests().size(), 1u);
  // Restoring the fixture's queue lets TearDown free it; the copy given to the thread is never
  // freed.
  queue_ = shared;  // released by TearDown; the thread keeps the other
}

// While the upload is held, slot 6 is zeroed and marked FETCHING. SendUnit then finds the slot no
// longer matches its copy and leaves it alone; it returns 0 because the server accepted, and the
// kept result file is not deleted.
TEST_F(ResultReturnTest, AUnitDroppedDuringItsUploadIsLeftToItsNewOwner) {
  HeldServer held;
  MakeDone(6, held.port());
  ASSERT_EQ(QueueSave(queue_), 0);
  std::future<int> send =
      std::async(std::launch::async, [&] { return SendUnit(queue_, 6); });
  ASSERT_TRUE(held.WaitForUpload());
  {
    // What a fetch into a full queue does to the oldest unit.
    QueueChangeGuard guard;
    std::memset(&queue_->slots[6], 0, sizeof(QueueSlot));
    queue_->slots[6].state = FETCHING;
  }
  held.Release();
  EXPECT_EQ(send.get(), 0);
  EXPECT_EQ(queue_->slots[6].state, FETCHING);
  EXPECT_TRUE(fs::exists(Kept(6)));
}

class WorkFetchTest : public ResultReturnTest {
 protected:
  void SetUp() override {
    ResultReturnTest::SetUp();
    waits.clear();
    // Back-off waits go to RecordWait instead of sleeping, so a test can check each requested
    // length at once; TearDown restores the default.
    RetryWaitSetSleep(RecordWait);
  }
  void TearDown() override {
    RetryWaitSetSleep(nullptr);
    ResultReturnTest::TearDown();
  }

  // A project server on one port: assignment and work requests.
  void Serve(std::function<ptest::WorkAnswer(int workRequest)> answer) {
    // The request type is the first four big-endian bytes of the body. Type 10 gets an assignment
    // reply pointing back at loopback; anything else gets a work reply, and answer sees a count of
    // earlier work requests.
    server_ = std::make_unique<PacketServer>([this, answer](int, const Request& r) {
      if (ptest::GetBE(r.body, 0, 4) == 10) return ptest::AssignmentReplyTo(r, kLoopback);
      return ptest::WorkReply(answer(workRequests_++));
    });
    // Points the "assign1" server setting at this server's port.
    ConfigSet(&SettingsFile, "servers", "assign1",
              ("127.0.0.1:" + std::to_string(server_->port())).c_str());
  }

  static int RecordWait(uint32_t ms) {
    waits.push_back(ms);
    return 0;
  }
  // Static, because RecordWait is a plain function with no fixture object.
  static std::vector<uint32_t> waits;
  std::atomic<int> workRequests_{0};
  std::unique_ptr<PacketServer> server_;
};
std::vector<uint32_t> WorkFetchTest::waits;

// From position 4 the choice is slot 7, the next READY slot after the position, not the
// lowest-numbered one; the server gets no request at all.
TEST_F(WorkFetchTest, ANextReadyUnitNeedsNoNetwork) {
  Serve([](int) { return ptest::WorkAnswer{}; });
  queue_->slots[7].state = READY;
  queue_->slots[2].state = READY;
  uint32_t position = 4;
  ASSERT_EQ(GetNewWork(queue_, &position, 0, 0), 0);
  EXPECT_EQ(position, 7u);
  EXPECT_EQ(Saved()->currentSlot, 7u);
  server_->Stop();
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(WorkFetchTest, WithNothingReadyAUnitIsFetchedAndSaved) {
  Serve([](int) { return ptest::WorkAnswer{}; });
  // What an earlier unit in the slot left must never go out as the new one's.
  ptest::WriteWholeFile(Kept(4), "an earlier unit's result");
  ptest::WriteWholeFile(Kept(5), "another slot's result");
  uint32_t position = 3;
  ASSERT_EQ(QueueNextUnit(queue_, &position), 0);
  EXPECT_EQ(position, 4u);
  EXPECT_EQ(Saved()->currentSlot, 4u);
  EXPECT_EQ(Saved()->slots[4].state, READY);
  // The data file holds the payload of a default work answer.
  EXPECT_EQ(ptest::ReadWholeFile(Name("wudata", 4)), ptest::Pattern(1000));
  EXPECT_FALSE(fs::exists(Kept(4)));
  EXPECT_EQ(ptest::ReadWholeFile(Kept(5)), "another slot's result");
}

TEST_F(WorkFetchTest, AFetchThatMustSucceedRetriesWithTheBackOff) {
  // The first two work requests get answer 460, which fails them; the third gets a default answer,
  // which succeeds.
  Serve([](int n) {
    ptest::WorkAnswer answer;
    if (n < 2) answer.type = 460;
    return answer;
  });
  uint32_t position = 0;
  std::string log;
  log = ptest::CaptureLog([&] { ASSERT_EQ(FetchUnit(queue_, 1, &position), 0); });
  // From position 0, the slot filled is 1, the first EMPTY slot after it.
  EXPECT_EQ(position, 1u);
  EXPECT_EQ(queue_->slots[1].state, READY);
  // One wait per failed attempt, the second longer: at least 5000 ms, then at least 10000 ms.
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_GE(waits[0], 5000u);
  EXPECT_GE(waits[1], 10000u);
  EXPECT_NE(log.find("- Error: Attempt #1  to get work failed, and no other work to do.\n"
                     "             Waiting before retry.\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Attempt #2  to get work failed"), std::string::npos);
}

TEST_F(WorkFetchTest, ASingleFailedFetchLeavesTheSlotFetching) {
  Serve([](int) {
    ptest::WorkAnswer answer;
    answer.type = 460;
    return answer;
  });
  uint32_t position = 5;
  // A single attempt leaves position unchanged and the slot it took (6, the first EMPTY after 5)
  // FETCHING, with no back-off.
  EXPECT_EQ(FetchUnit(queue_, 0, &position), -1);
  EXPECT_EQ(position, 5u);
  EXPECT_EQ(queue_->slots[6].state, FETCHING);
  EXPECT_TRUE(waits.empty());
}

TEST_F(WorkFetchTest, AFullQueueDropsItsOldestUnitButNeverAFinishedOne) {
  Serve([](int) { return ptest::WorkAnswer{}; });
  // Every slot is READY, with received times from 1000 to 1009.
  for (uint32_t i = 0; i < QUEUE_SLOT_COUNT; ++i) {
    queue_->slots[i].state = READY;
    queue_->slots[i].receivedTime = TimeValue{1000 + i, 0};
  }
  // The DONE slot 6 (time 5) and the ACTIVE slot 3 (time 6) are older than every READY slot but
  // may not be dropped. The oldest slot that may be dropped is 0, at 1000. Port 1 is never used,
  // because nothing is sent.
  MakeDone(6, 1);
  queue_->slots[6].receivedTime = TimeValue{5, 0};
  queue_->slots[3].state = ACTIVE;
  queue_->slots[3].receivedTime = TimeValue{6, 0};
  uint32_t position = 0;
  std::string log;
  log = ptest::CaptureLog([&] { ASSERT_EQ(FetchUnit(queue_, 1, &position), 0); });
  // The oldest READY unit went; the older finished one and the one in work
  // stay.
  EXPECT_EQ(position, 0u);
  EXPECT_EQ(queue_->slots[0].state, READY);
  // A received time above 1000 shows that slot 0 now holds a newly fetched unit.
  EXPECT_GT(queue_->slots[0].receivedTime.seconds, 1000);
  EXPECT_EQ(queue_->slots[6].state, DONE);
  EXPECT_EQ(queue_->slots[3].state, ACTIVE);
  EXPECT_TRUE(fs::exists(Kept(6)));
  EXPECT_NE(log.find("- Work queue full. Deleting oldest item\n"), std::string::npos);
  // Without mustSucceed a full queue is simply full.
  EXPECT_EQ(FetchUnit(queue_, 0, &position), -1);
}

TEST_F(WorkFetchTest, AQueueFullOfResultsSendsThemBeforeAskingForWork) {
  // One server for everything: it refuses the first round of uploads (not
  // delivered, the units stay) and accepts the second.
  std::atomic<int> uploads{0};
  PacketServer server([&](int, const Request& r) {
    const uint64_t type = ptest::GetBE(r.body, 0, 4);
    if (type == 10) return ptest::AssignmentReplyTo(r, kLoopback);
    if (type == 100) return ptest::WorkReply(ptest::WorkAnswer{});
    // Uploads 0 to 9 get 444, which leaves each unit DONE; the next ten get 400 and empty every
    // slot.
    return UploadReply(uploads++ < 10 ? 444 : 400);
  });
  ConfigSet(&SettingsFile, "servers", "assign1",
            ("127.0.0.1:" + std::to_string(server.port())).c_str());
  for (uint32_t i = 0; i < QUEUE_SLOT_COUNT; ++i) MakeDone(i, server.port());
  ASSERT_EQ(QueueSave(queue_), 0);

  uint32_t position = 0;
  std::string log;
  log = ptest::CaptureLog([&] { ASSERT_EQ(FetchUnit(queue_, 1, &position), 0); });
  server.Stop();
  const std::vector<Request> requests = server.requests();
  ASSERT_EQ(requests.size(), 22u);
  // Twenty uploads, every unit in each round, and only then the fetch.
  for (size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(ptest::GetBE(requests[i].body, 0, 4), 300u) << i;
    // Each round sends slots 0 to 9 in order, hence i % 10.
    EXPECT_EQ(requests[i].body.substr(512), "results of " + std::to_string(i % 10)) << i;
  }
  EXPECT_EQ(ptest::GetBE(requests[20].body, 0, 4), 10u);
  EXPECT_EQ(ptest::GetBE(requests[21].body, 0, 4), 100u);
  // Once the second round has emptied every slot, the first EMPTY slot after position 0 is 1.
  EXPECT_EQ(position, 1u);
  EXPECT_EQ(queue_->slots[1].state, READY);
  // The rounds wait on the back-off; the fetch that followed needed none.
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_GE(waits[0], 5000u);
  const std::string warning =
      "- Warning: Work queue full of results not yet returned. Sending them before "
      "getting new work.\n";
  size_t said = 0;
  for (size_t at = log.find(warning); at != std::string::npos;
       at = log.find(warning, at + 1)) {
    ++said;
  }
  // The warning is logged once per upload round, and no unit is dropped to make room.
  EXPECT_EQ(said, 2u) << log;
  EXPECT_EQ(log.find("Deleting oldest item"), std::string::npos) << log;
}

TEST_F(WorkFetchTest, BatchModeFetchesIntoEveryFreeSlot) {
  Serve([](int) { return ptest::WorkAnswer{}; });
  // Every slot is DONE except EMPTY slots 1, 4 and 8 and READY slot 2.
  Settings.batchMode = true;
  for (uint32_t i = 0; i < QUEUE_SLOT_COUNT; ++i) queue_->slots[i].state = DONE;
  for (const uint32_t i : {1u, 4u, 8u}) queue_->slots[i].state = EMPTY;
  queue_->slots[2].state = READY;
  uint32_t position = 2;
  std::string log;
  // With fetchMore set, work is fetched even though slot 2 is READY. keepPosition leaves position
  // at 2 while slots 1, 4 and 8 are each filled by one work request.
  log = ptest::CaptureLog([&] { ASSERT_EQ(GetNewWork(queue_, &position, 1, 1), 0); });
  EXPECT_EQ(position, 2u);
  for (const uint32_t i : {1u, 4u, 8u}) EXPECT_EQ(Saved()->slots[i].state, READY) << i;
  EXPECT_NE(log.find("- Preparing to get new work units...\n"), std::string::npos);
  EXPECT_NE(log.find("Got 3 more work units.\n"), std::string::npos) << log;
  EXPECT_EQ(workRequests_, 3);
}

}  // namespace
