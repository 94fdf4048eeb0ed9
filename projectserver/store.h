// The project's store: its units, the results volunteers return, and the
// user IDs issued, in one database (see sql.h) under one schema.
//
// A unit goes to `quorum` hosts of as many different users. Each hand-out
// of a ticketed unit carries a ticket (unit_ticket.h) that its result must
// bring back; a result without one is matched to the host's one open
// hand-out of its core, and refused when more than one could match. Results
// of a unit that agree (byte for byte, or by the lab's comparison program)
// form a group; once a group reaches the quorum, its first result is the
// unit's canonical result, its members are valid and earn the unit's credit,
// every other result is invalid. While no group reaches it, further copies
// go out until the unit holds `maxCopies` results; then the unit is failed.
// An adaptive unit goes first to one host; when that host is trusted (it
// returned kTrustAfter results in a row that others' results confirmed) its
// result stands alone, unless a random spot check, at a rate falling as its
// record grows, asks for the full quorum. An invalid result ends a host's
// record. A hand-out past its deadline lapses and another copy goes out in its
// place; its late result gets 440. Every change runs in one transaction, so
// two servers sharing the database never hand one copy to two hosts, and a
// crash leaves each change whole or absent. Times are the caller's clock in
// whole seconds.
//
// Every fallible call returns "" or the reason it failed (then nothing
// changed). One Store is one connection: use it from one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "projectserver/sql.h"

// A unit's deadline: every copy handed out comes back once it passes, so
// there is always one, and it is short enough that a copy held by a host
// gone silent goes out again while the lab still waits for it.
inline constexpr int32_t kShortestDeadline = 1;
inline constexpr int32_t kLongestDeadline = 365 * 86400;
inline constexpr int32_t kDefaultDeadline = 3 * 86400;

struct NewUnit {
  uint32_t core;
  std::string payload;
  int32_t deadlineSeconds;  // kShortestDeadline to kLongestDeadline
  std::string name;
  int32_t quorum = 1;       // agreeing results that settle the unit
  int32_t maxCopies = 1;    // results taken at most before it fails
  int64_t credit = 1;       // granted to each valid result
  std::string compare = {};  // the lab's comparison program; "": byte for byte
  bool ticketed = true;     // false: for cores that cannot echo a ticket
  bool adaptive = false;    // a trusted host's result may stand alone
};

struct HandedUnit {
  uint64_t number;
  uint32_t core;
  std::string payload;  // the ticket in front, when the unit is ticketed
  int32_t deadlineSeconds;
  std::string name;
};

// A host asking for work: its user ID and machine ID, and the name and team
// its request carries, which become the user's.
struct WorkHost {
  uint64_t user;
  uint32_t machine;
  std::string_view userName;
  std::string_view team;
};

// HostFull: the host holds as many open hand-outs as it may; UserFull: the
// hosts of its user ID together do; HostSlowed: the latest judged result of
// a host of its user ID was invalid and this host had a unit within the
// last day.
enum class HandOutcome { Handed, NoneFree, UnknownUser, HostFull, HostSlowed, UserFull };

struct ResultUpload {
  uint64_t user;
  uint32_t machine;
  uint32_t core;
  uint32_t declaredSize;   // the header's payload size
  std::string_view bytes;  // what arrived behind the header
  std::string_view userName;
  std::string_view team;
};

// An upload's reply code: 400 taken and committed; 404 an unknown ticket, no
// hand-out of this host fits, or more than one could; 430 the hand-out (or
// the host's only ones) are of another core; 434 returned before, or the
// ticket of another host; 440 past its deadline; 450 a declared size of 0;
// 454 fewer or more bytes than declared.
struct UploadVerdict {
  uint32_t code;
  uint64_t unit;       // 0 when none was found
  std::string detail;  // for the log
};

struct StoreCounts {
  int64_t queued, out, done, failed;               // units
  int64_t pending, valid, invalid, inconclusive;   // results
  int64_t creditGranted, creditPending;
  int64_t users;
};

struct VolunteerTally {
  std::string label;  // a volunteer's name and tag, or a team's name
  int64_t results;    // valid ones
  int64_t credit;     // granted
  int64_t pending;    // credit its results earn if found valid
};

struct StoredResult {
  uint64_t unit;
  uint64_t id;
  uint64_t user;
  uint32_t machine;
  std::string verdict;
  bool canonical;
  std::string bytes;
};

// What the public pages show of a volunteer: its public number (never its
// user ID), the name and team its own latest request carried, and the
// totals of its hosts, which the store keeps current as results are judged.
// Only volunteers with at least one result judged valid or invalid have one.
struct VolunteerStanding {
  int64_t number;
  std::string name;
  std::string team;
  int64_t valid;   // valid results
  int64_t credit;  // granted
  int64_t hosts;   // its machines with a judged result
};

// Results that came in one hour (hours since 1970, UTC) from the members
// of one team ("" for volunteers of none).
struct HourTally {
  int64_t hour;
  std::string team;
  int64_t results;
};

struct FailedUnit {
  int64_t number;
  std::string name;
  uint32_t core;
  int64_t results;  // the results it holds, none of which a quorum agreed on
};

// A result not yet compared with the others of its unit, which the lab's
// program judges (see RecordAgreement).
struct UncheckedResult {
  uint64_t id;
  uint64_t unit;
  std::string compare;  // the program
  std::string bytes;
  // The first result of each group of the unit, oldest first: id and bytes.
  std::vector<std::pair<uint64_t, std::string>> groups;
};

// Confirmed results in a row that make a host trusted, and the least rate
// of spot checks of a trusted host: kTrustAfter / record, at least this.
inline constexpr int64_t kTrustAfter = 10;
inline constexpr double kLeastSpotChecks = 0.05;

// Open hand-outs a host may hold by default: the slots of a client's queue,
// which is all an honest client ever asks for at once. A host whose latest
// judged result was invalid gets one unit in this many seconds until one of
// its results is judged valid.
inline constexpr int64_t kOpenPerHost = 10;
inline constexpr int64_t kSlowedSeconds = 86400;
// Open hand-outs one user ID may hold on all its machines together by
// default: four hosts' full queues, more than a volunteer's few machines
// ever ask for at once, and half of what a user ID's eight machine IDs
// could otherwise hold.
inline constexpr int64_t kOpenPerUser = 40;

// A host slowed down by an invalid result.
struct SlowedHost {
  std::string label;  // its volunteer's name and tag (see VolunteerTally)
  uint32_t machine;
  int64_t valid, invalid;  // its results so judged
  int64_t lastInvalidAt;
  int64_t lastHandedAt;  // 0: none
};

// A server's limits and the requests it refused since it started, as it
// last published them.
struct ServerLimits {
  std::string name;  // its public address and first assignment port
  int64_t startedAt = 0, updatedAt = 0;
  int64_t openPerHost = 0, openPerUser = 0;
  int64_t requestRate = 0, requestBurst = 0;  // a minute, per address
  int64_t idRate = 0, idBurst = 0;
  int64_t refusedAssignments = 0, refusedWork = 0, refusedIds = 0;  // by rate
  int64_t refusedFull = 0, refusedSlowed = 0;  // work requests of such hosts
};

class Store {
 public:
  // Opens db (see OpenDatabase). Open requires the schema to be current;
  // OpenAndMigrate creates or upgrades it first.
  static std::unique_ptr<Store> Open(const std::string& db, std::string* error);
  static std::unique_ptr<Store> OpenAndMigrate(const std::string& db, std::string* error);

  // The number of the newest migration, which a current store has applied.
  static int LatestSchema();

  std::string AddUnit(const NewUnit& unit, int64_t now, uint64_t* number);

  // A new user ID: random, never 0, never one issued before.
  std::string IssueUserId(std::string_view name, std::string_view team, int64_t now,
                          uint64_t* id);

  // Hands the host a copy of the oldest unit that wants one and that its
  // user has not had; first lets hand-outs past their deadline lapse. Only
  // issued user IDs get work, a host holding its limit of open hand-outs
  // (or whose user's hosts together hold theirs) none, and a host of a
  // user with a slowed host one a day, so that a new machine number gains
  // nothing.
  std::string HandOut(const WorkHost& host, int64_t now, HandedUnit* unit,
                      HandOutcome* outcome);

  // Judges an upload and, for 400, keeps it. A code of 0: the store failed.
  UploadVerdict TakeResult(const ResultUpload& upload, int64_t now);

  // The oldest result after `after` (an id) that the lab's program must
  // compare; *found is false when there is none.
  std::string NextUnchecked(uint64_t after, UncheckedResult* result, bool* found);

  // Puts result into the group that begins with result `group`, or into a
  // group of its own (group 0), then settles its unit. A result checked
  // meanwhile, or a group gone, changes nothing.
  std::string RecordAgreement(uint64_t result, uint64_t group, int64_t now);

  std::string Counts(StoreCounts* counts);

  // Hosts whose latest judged result was invalid, most invalid first.
  std::string SlowedHosts(std::vector<SlowedHost>* hosts);

  // Records a server's limits and refusals under its name, replacing what
  // it published before; ServerLimitsAll reads every server's, by name.
  std::string PublishLimits(const ServerLimits& limits);
  std::string ServerLimitsAll(std::vector<ServerLimits>* servers);

  // Valid results and credit per volunteer and per team, most credit first.
  std::string Tallies(std::vector<VolunteerTally>* volunteers,
                      std::vector<VolunteerTally>* teams);

  // What the public pages read (store_web.cpp). None of these walks every
  // result: they read the hosts' kept totals, count units by state, and
  // reach results through their times.
  std::string UnitCounts(int64_t* queued, int64_t* out, int64_t* done, int64_t* failed);
  std::string Standings(std::vector<VolunteerStanding>* volunteers);
  // Results that came at or after since, per hour and team.
  std::string HourTallies(int64_t since, std::vector<HourTally>* tallies);
  // Hosts (user ID and machine) with a result that came at or after since.
  std::string ActiveHosts(int64_t since, int64_t* hosts);
  // Results per day (days since 1970, UTC) of the volunteer numbered
  // number that came at or after since, oldest first.
  std::string VolunteerDays(int64_t number, int64_t since,
                            std::vector<std::pair<int64_t, int64_t>>* days);
  // The most recently added failed units, at most limit of them.
  std::string FailedUnits(int limit, std::vector<FailedUnit>* units);

  // Calls each with every unit's canonical result in unit order (or, with
  // all, every result kept, with its verdict); stops at the first error it
  // returns.
  std::string EachResult(bool all,
                         const std::function<std::string(const StoredResult&)>& each);

  // One transaction around the changes made until EndBatch, which commits
  // it (commit set) or rolls it back; each change inside is a savepoint.
  std::string BeginBatch();
  std::string EndBatch(bool commit);

  // Replaces the draw, uniform in [0, 1), that decides a spot check (for
  // runs that must repeat).
  void SetDraw(std::function<double()> draw) { draw_ = std::move(draw); }

  // The open hand-outs a host may hold (at least 1; kOpenPerHost unless set).
  void SetOpenPerHost(int64_t most) { openPerHost_ = most < 1 ? 1 : most; }
  // The open hand-outs a user ID's hosts may hold together (at least 1;
  // kOpenPerUser unless set).
  void SetOpenPerUser(int64_t most) { openPerUser_ = most < 1 ? 1 : most; }

  explicit Store(std::unique_ptr<SqlConnection> db);

 private:
  std::string Migrate();
  std::string SchemaVersion(int* version);
  std::string NoteUser(uint64_t user, std::string_view name, std::string_view team,
                       bool* issued);
  std::string LapseOverdue(int64_t now);
  std::string HostMayTake(const WorkHost& host, int64_t now, HandOutcome* outcome);
  UploadVerdict JudgeTicketed(const ResultUpload& upload, int64_t now);
  UploadVerdict JudgeUnticketed(const ResultUpload& upload, int64_t now);
  UploadVerdict Late(int64_t handout, uint64_t unit, bool lapsed, int64_t now);
  UploadVerdict Accept(int64_t handout, uint64_t unit, const ResultUpload& upload,
                       std::string_view bytes, int64_t now);
  std::string Group(int64_t result, int64_t unit, std::string_view bytes, int64_t hash);
  std::string Settle(int64_t unit, int64_t now);
  std::string Judge(int64_t result, int64_t user, int64_t machine, const char* verdict,
                    int64_t credit, bool confirmed, int64_t now);
  std::string DecideQuorum(int64_t unit, int64_t adaptive, const WorkHost& host,
                           int64_t* wanted);

  std::unique_ptr<SqlConnection> db_;
  std::function<double()> draw_;
  int64_t openPerHost_ = kOpenPerHost;
  int64_t openPerUser_ = kOpenPerUser;
};
