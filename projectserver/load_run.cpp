/*
 * Runs the load test. RunLoad first registers a user ID for each client, then starts one thread
 * per client, and each thread repeats Round until the deadline. Round calls Fetch (assignment,
 * then work) and Return (upload), and every request goes through Exchange, which times it and
 * counts the outcome. Each thread writes only its own Tally, and the tallies are merged only after
 * every thread is joined, so no lock is needed. The report is built from the merged figures and
 * per persona.
 */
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
#include <random>
#include <thread>
#include <vector>

#include "projectserver/load_packets.h"
#include "projectserver/load_persona.h"
#include "projectserver/unit_ticket.h"
#include "protocol/packets.h"
#include "runtime/time.h"
#include "serverwire/wire.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each Kind indexes both Tally::ms and kKindNames; kKinds is the number of kinds.
enum Kind { kId, kAssign, kWork, kUpload, kKinds };
constexpr const char* kKindNames[kKinds] = {"user-id", "assignment", "work", "upload"};

// One per client, written only by that client's thread until the merge in RunLoad.
struct Tally {
  std::array<std::vector<double>, kKinds> ms;  // latency of each answered request
  uint64_t cycles = 0, failures = 0, noWork = 0;
  uint64_t refused = 0, lost = 0;  // uploads answered other than 400; units dropped
  std::vector<std::string> accepted;
};

// Posts body to host:port from the address source ("": any), timing it;
// the reply body, or nothing.
bool Exchange(const std::string& source, const std::string& host, int port,
              const std::string& body, Kind kind, Tally* tally, std::string* reply) {
  // A fresh client object for each request, so every exchange makes its own connection and the
  // timed latency includes connecting.
  httplib::Client client(host, port);
  if (!source.empty()) client.set_interface(source);
  client.set_connection_timeout(10);
  client.set_read_timeout(30);
  const auto start = Clock::now();
  httplib::Result r = client.Post("/", body, "application/octet-stream");
  const double ms =
      std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // Only answered requests add to the latency figures. A 503 on a work request counts as no work;
  // any other status, or no answer at all, counts as a failure.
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

// Counts a malformed answer as a failure and returns false, so callers can write return Failed(t).
bool Failed(Tally* t) {
  ++t->failures;
  return false;
}

// A unit a client holds: what its upload needs.
struct Held {
  uint32_t core = 0;
  uint32_t resultAddress = 0;
  int resultPort = 0;
  std::string ticket;   // "" when the unit has none
  std::string payload;  // without the ticket
};

// A user ID from the server for who; false when none came.
bool Register(const LoadSetup& s, LoadIdentity* who, Tally* t) {
  std::string reply;
  if (!Exchange(who->source, s.host, s.port, LoadUserIdRequest(*who), kId, t, &reply))
    return false;
  // The reply must be exactly USER_ID_REPLY_SIZE bytes; the ID is read big-endian from its first 8
  // bytes.
  if (reply.size() != USER_ID_REPLY_SIZE) return Failed(t);
  who->userId = WireBE64(reply, 0);
  return true;
}

// An assignment and a work request; true with *unit filled when a unit came.
bool Fetch(const LoadSetup& s, const LoadIdentity& who, Tally* t, Held* unit) {
  std::string reply;
  const uint32_t challenge = Challenge();
  if (!Exchange(who.source, s.host, s.port, LoadAssignmentRequest(who, challenge), kAssign,
                t, &reply))
    return false;
  // A reply of the wrong size, or an answer that is not genuine for this challenge, counts as a
  // failure.
  if (reply.size() != ASSIGNMENT_REPLY_SIZE ||
      !ChallengeAnswerGenuine(challenge, WireBE32(reply, ASR_ANSWER))) {
    return Failed(t);
  }
  const uint32_t server = WireBE32(reply, ASR_WORK_SERVER);
  // No work server named: the server's "not now".
  if (server == 0) {
    ++t->noWork;
    return false;
  }
  const std::string work = LoadWorkRequest(who, server, WireBE32(reply, ASR_WORD1),
                                           WireBE32(reply, ASR_WORD2));
  // The work request goes to the address the assignment named, but on the assignment server's
  // port.
  if (!Exchange(who.source, WireDotted(server), s.port, work, kWork, t, &reply))
    return false;
  if (reply.size() < WORK_REPLY_HEADER_SIZE ||
      WireBE32(reply, WR_TYPE) != PACKET_WORK_ASSIGNMENT) {
    return Failed(t);
  }
  unit->core = WireBE32(reply, WR_CORE_NUMBER);
  // The result address and port are read little-endian, unlike the other reply fields.
  unit->resultAddress = WireLE32(reply, WR_RESULT_ADDRESS);
  // A result port of 0 means the work server's.
  const int sentPort = static_cast<int>(WireLE32(reply, WR_RESULT_PORT));
  unit->resultPort = sentPort != 0 ? sentPort : s.port;
  unit->payload = reply.substr(WORK_REPLY_HEADER_SIZE);
  // A core copies its hand-out's ticket to the front of its result.
  Ticket ticket{};
  unit->ticket.clear();
  // When a ticket leads the payload it is split off. The persona's result is then built from the
  // bare payload, and Return puts the ticket back in front.
  if (ReadTicket(unit->payload, &ticket)) {
    unit->ticket = unit->payload.substr(0, kTicketSize);
    unit->payload.erase(0, kTicketSize);
  }
  return true;
}

// Uploads the persona's result for unit; true when it was answered 400.
bool Return(const LoadSetup& s, const LoadIdentity& who, Persona persona,
            const Held& unit, std::mt19937_64& random, Tally* t) {
  const std::string result =
      unit.ticket + PersonaResult(persona, unit.payload, s.resultBytes, random);
  std::string reply;
  if (!Exchange(who.source, WireDotted(unit.resultAddress), unit.resultPort,
                LoadUpload(who, unit.resultAddress, unit.core, result), kUpload, t,
                &reply)) {
    return false;
  }
  if (reply.size() != UPLOAD_REPLY_SIZE) return Failed(t);
  // An answered upload whose code is not UPLOAD_ACCEPTED counts as refused.
  if (WireBE32(reply, UR_CODE) != UPLOAD_ACCEPTED) {
    ++t->refused;
    return false;
  }
  if (!s.acceptedPath.empty() && PersonaIsHonest(persona)) {
    const std::string_view body = std::string_view(result).substr(unit.ticket.size());
    // Records the result's first line, with its newline, after the ticket is skipped.
    t->accepted.emplace_back(body.substr(0, body.find('\n') + 1));
  }
  return true;
}

// One round of a client: fetch a unit and do with it what the persona does.
// The number of results answered 400.
int Round(const LoadSetup& s, const LoadIdentity& who, Persona persona,
          std::vector<Held>* held, std::mt19937_64& random, Tally* t) {
  Held unit;
  if (persona == Persona::Hoard) {
    LoadIdentity stranger = who;
    // Setting the low bit keeps the random ID from ever being 0. The unit fetched under it counts
    // as lost, and the fetch below overwrites it.
    stranger.userId = random() | 1;
    if (Fetch(s, stranger, t, &unit)) ++t->lost;
  }
  if (!Fetch(s, who, t, &unit)) return 0;
  switch (persona) {
    case Persona::Silent:
      ++t->lost;
      // The one-second pause makes a silent client take units only now and then.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      return 0;
    case Persona::Hoard:
      ++t->lost;
      return 0;
    case Persona::Flaky:
      // Draws in 0..9, so values 0, 1 and 2 drop roughly 3 units in 10.
      if (random() % 10 < 3) {
        ++t->lost;
        return 0;
      }
      break;
    case Persona::Reorder: {
      // The first unit waits. Once two are held, reverse iteration uploads the newer one first. A
      // unit still held when the run ends is never uploaded and is not counted as lost.
      held->push_back(std::move(unit));
      if (held->size() < 2) return 0;
      int taken = 0;
      for (auto u = held->rbegin(); u != held->rend(); ++u)
        taken += Return(s, who, persona, *u, random, t) ? 1 : 0;
      held->clear();
      return taken;
    }
    default:
      break;
  }
  // Honest, Random and Collude clients, and Flaky units that were kept, are uploaded here.
  return Return(s, who, persona, unit, random, t) ? 1 : 0;
}

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  // Rounded rank. For example, n=100 and p=0.99 give 98.51, cut to index 98; n=4 and p=0.5 give
  // index 2. nth_element only partly reorders v.
  const size_t at = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(at), v.end());
  return v[at];
}

}  // namespace

LoadReport RunLoad(const LoadSetup& s) {
  std::vector<Persona> personas = s.personas;
  // Without a persona list there are s.clients honest clients.
  if (personas.empty()) personas.assign(static_cast<size_t>(s.clients), Persona::Honest);
  const size_t clients = personas.size();
  std::vector<Tally> tallies(clients);
  // Each client is a host with a user ID of its own; two colluders share
  // one, on machines 1 and 2. A server that is down (or being restarted)
  // is asked again until the run's time is up.
  const auto end = Clock::now() + std::chrono::seconds(s.seconds);
  std::vector<LoadIdentity> hosts(clients);
  for (size_t c = 0; c < clients; ++c) {
    // Machine IDs cycle 1..8, with name "load"+c and team "team"+c%10. With firstSource set,
    // client c connects from firstSource+c.
    hosts[c] = {0, static_cast<uint32_t>(c % 8 + 1), "load" + std::to_string(c),
                "team" + std::to_string(c % 10),
                s.firstSource != 0 ? WireDotted(s.firstSource + static_cast<uint32_t>(c))
                                   : std::string()};
    // A colluder is the second of a pair only when the one before it is a colluder on machine 1. A
    // run of four colluders therefore gets machines 1, 2, 1, 2.
    const bool second = personas[c] == Persona::Collude && c > 0 &&
                        personas[c - 1] == Persona::Collude && hosts[c - 1].machineId == 1;
    if (personas[c] == Persona::Collude) hosts[c].machineId = second ? 2 : 1;
    if (second) {
      // The second colluder shares the user ID and name but keeps its own team and source address.
      hosts[c].userId = hosts[c - 1].userId;
      hosts[c].userName = hosts[c - 1].userName;
    } else {
      // Retries every 50 ms. If the run's time passes first, the report has 0 cycles and 1
      // failure, so tvx-load exits with 1.
      while (!Register(s, &hosts[c], &tallies[c])) {
        if (Clock::now() >= end) return {"the server issued no user ID\n", 0, 1};
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (size_t c = 0; c < clients; ++c) {
    // Captures by reference. The thread writes only tallies[c], and it only reads s, hosts and
    // personas.
    threads.emplace_back([&, c] {
      Tally& t = tallies[c];
      // Seeded with c+1, so each client draws the same random sequence on every run.
      std::mt19937_64 random(c + 1);
      std::vector<Held> held;
      while (Clock::now() < end) {
        const uint64_t failedBefore = t.failures + t.noWork;
        t.cycles += static_cast<uint64_t>(Round(s, hosts[c], personas[c], &held, random, &t));
        // A server that refuses or is down is not hammered, but by a hoarder.
        if (t.failures + t.noWork != failedBefore && personas[c] != Persona::Hoard)
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  // Joining before the merge ensures no thread is still writing a tally.
  for (std::thread& th : threads) th.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  Tally all;
  for (Tally& t : tallies) {
    for (int k = 0; k < kKinds; ++k)
      all.ms[k].insert(all.ms[k].end(), t.ms[k].begin(), t.ms[k].end());
    all.cycles += t.cycles;
    all.failures += t.failures;
    all.noWork += t.noWork;
    all.refused += t.refused;
    all.lost += t.lost;
    all.accepted.insert(all.accepted.end(), t.accepted.begin(), t.accepted.end());
  }
  if (!s.acceptedPath.empty()) {
    std::ofstream out(s.acceptedPath);
    // Writes one entry per accepted honest result, back to back; each carries its own newline.
    for (const std::string& token : all.accepted) out << token;
  }
  size_t requests = 0;
  for (auto& v : all.ms) requests += v.size();
  char line[200];
  std::string text;
  // The rates are measured from the threads' start, so registration time is left out.
  std::snprintf(line, sizeof line,
                "%zu clients, %.1f s: %" PRIu64
                " cycles (%.1f/s), %zu requests (%.1f/s), "
                "%" PRIu64 " failed, %" PRIu64 " found no work\n",
                clients, seconds, all.cycles, all.cycles / seconds, requests,
                requests / seconds, all.failures, all.noWork);
  text += line;
  for (int p = 0; p < kPersonaCount; ++p) {
    uint64_t count = 0, taken = 0, refused = 0, lost = 0;
    for (size_t c = 0; c < clients; ++c) {
      if (static_cast<int>(personas[c]) != p) continue;
      ++count;
      // A persona's results taken is the sum of its clients' cycles, that is, its accepted
      // uploads.
      taken += tallies[c].cycles;
      refused += tallies[c].refused;
      lost += tallies[c].lost;
    }
    if (count == 0) continue;
    std::snprintf(line, sizeof line,
                  "  %-8s %4" PRIu64 " clients: %" PRIu64 " results taken, %" PRIu64
                  " refused, %" PRIu64 " units dropped\n",
                  PersonaName(static_cast<Persona>(p)), count, taken, refused, lost);
    text += line;
  }
  for (int k = 0; k < kKinds; ++k) {
    std::vector<double>& v = all.ms[k];
    // The count is taken before Percentile partly reorders v. The median is then found before the
    // 99th percentile on the same vector.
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
