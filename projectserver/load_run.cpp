#include "projectserver/load_run.h"

#include <httplib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "projectserver/load_packets.h"
#include "projectserver/unit_ticket.h"
#include "protocol/packets.h"
#include "runtime/time.h"
#include "serverwire/wire.h"

namespace {

using Clock = std::chrono::steady_clock;

enum Kind { kId, kAssign, kWork, kUpload, kKinds };
constexpr const char* kKindNames[kKinds] = {"user-id", "assignment", "work", "upload"};

struct Tally {
  std::array<std::vector<double>, kKinds> ms;  // latency of each answered request
  uint64_t cycles = 0, failures = 0, noWork = 0;
  std::vector<std::string> accepted;
};

// Posts body to host:port, timing it; the reply body, or nothing.
bool Exchange(const std::string& host, int port, const std::string& body, Kind kind,
              Tally* tally, std::string* reply) {
  httplib::Client client(host, port);
  client.set_connection_timeout(10);
  client.set_read_timeout(30);
  const auto start = Clock::now();
  httplib::Result r = client.Post("/", body, "application/octet-stream");
  const double ms =
      std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!r || r->status != 200) {
    if (r && r->status == 503 && kind == kWork) {
      ++tally->noWork;
    } else {
      ++tally->failures;
    }
    return false;
  }
  tally->ms[kind].push_back(ms);
  *reply = std::move(r->body);
  return true;
}

uint32_t Challenge() {
  TimeValue now{};
  TimeNow(&now);
  return static_cast<uint32_t>(now.seconds);
}

bool Failed(Tally* t) {
  ++t->failures;
  return false;
}

// One whole cycle; true when its result was taken.
bool Cycle(const LoadSetup& s, int client, uint64_t n, Tally* t) {
  LoadIdentity who{0, static_cast<uint32_t>(client % 8 + 1),
                   "load" + std::to_string(client), "team" + std::to_string(client % 10)};
  std::string reply;
  if (!Exchange(s.host, s.port, LoadUserIdRequest(who), kId, t, &reply)) return false;
  if (reply.size() != USER_ID_REPLY_SIZE) return Failed(t);
  who.userId = WireBE64(reply, 0);
  const uint32_t challenge = Challenge();
  if (!Exchange(s.host, s.port, LoadAssignmentRequest(who, challenge), kAssign, t,
                &reply))
    return false;
  if (reply.size() != ASSIGNMENT_REPLY_SIZE ||
      !ChallengeAnswerGenuine(challenge, WireBE32(reply, ASR_ANSWER))) {
    return Failed(t);
  }
  const uint32_t server = WireBE32(reply, ASR_WORK_SERVER);
  const std::string work = LoadWorkRequest(who, server, WireBE32(reply, ASR_WORD1),
                                           WireBE32(reply, ASR_WORD2));
  if (!Exchange(WireDotted(server), s.port, work, kWork, t, &reply)) return false;
  if (reply.size() < WORK_REPLY_HEADER_SIZE ||
      WireBE32(reply, WR_TYPE) != PACKET_WORK_ASSIGNMENT) {
    return Failed(t);
  }
  const uint32_t core = WireBE32(reply, WR_CORE_NUMBER);
  const uint32_t resultAddress = WireLE32(reply, WR_RESULT_ADDRESS);
  // A result port of 0 means the work server's.
  const int sentPort = static_cast<int>(WireLE32(reply, WR_RESULT_PORT));
  const int resultPort = sentPort != 0 ? sentPort : s.port;
  // A result no other cycle sends, so that each is told apart in the store.
  std::string token = "load client " + std::to_string(client) + " cycle " +
                      std::to_string(n) + " user " + std::to_string(who.userId) + "\n";
  std::string result = token;
  result.resize(std::max(s.resultBytes, token.size()), '.');
  // A core copies its hand-out's ticket to the front of its result.
  Ticket ticket{};
  const std::string_view payload = std::string_view(reply).substr(WORK_REPLY_HEADER_SIZE);
  if (ReadTicket(payload, &ticket)) result.insert(0, payload.substr(0, kTicketSize));
  if (!Exchange(WireDotted(resultAddress), resultPort,
                LoadUpload(who, resultAddress, core, result), kUpload, t, &reply)) {
    return false;
  }
  if (reply.size() != UPLOAD_REPLY_SIZE || WireBE32(reply, UR_CODE) != UPLOAD_ACCEPTED)
    return Failed(t);
  if (!s.acceptedPath.empty()) t->accepted.push_back(token);
  return true;
}

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const size_t at = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(at), v.end());
  return v[at];
}

}  // namespace

LoadReport RunLoad(const LoadSetup& s) {
  std::vector<Tally> tallies(static_cast<size_t>(s.clients));
  const auto end = Clock::now() + std::chrono::seconds(s.seconds);
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < s.clients; ++c) {
    threads.emplace_back([&, c] {
      Tally& t = tallies[static_cast<size_t>(c)];
      for (uint64_t n = 0; Clock::now() < end; ++n) {
        const uint64_t failedBefore = t.failures + t.noWork;
        if (Cycle(s, c, n, &t)) {
          ++t.cycles;
        } else if (t.failures + t.noWork != failedBefore) {
          // A server that refuses or is down is not hammered.
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  Tally all;
  for (Tally& t : tallies) {
    for (int k = 0; k < kKinds; ++k)
      all.ms[k].insert(all.ms[k].end(), t.ms[k].begin(), t.ms[k].end());
    all.cycles += t.cycles;
    all.failures += t.failures;
    all.noWork += t.noWork;
    all.accepted.insert(all.accepted.end(), t.accepted.begin(), t.accepted.end());
  }
  if (!s.acceptedPath.empty()) {
    std::ofstream out(s.acceptedPath);
    for (const std::string& token : all.accepted) out << token;
  }
  size_t requests = 0;
  for (auto& v : all.ms) requests += v.size();
  char line[200];
  std::string text;
  std::snprintf(line, sizeof line,
                "%d clients, %.1f s: %" PRIu64
                " cycles (%.1f/s), %zu requests (%.1f/s), "
                "%" PRIu64 " failed, %" PRIu64 " found no work\n",
                s.clients, seconds, all.cycles, all.cycles / seconds, requests,
                requests / seconds, all.failures, all.noWork);
  text += line;
  for (int k = 0; k < kKinds; ++k) {
    std::vector<double>& v = all.ms[k];
    const size_t count = v.size();
    const double median = Percentile(v, 0.5);
    const double p99 = Percentile(v, 0.99);
    std::snprintf(line, sizeof line,
                  "  %-10s %8zu answered  median %7.2f ms  p99 %7.2f ms\n", kKindNames[k],
                  count, median, p99);
    text += line;
  }
  return {text, all.cycles, all.failures};
}
