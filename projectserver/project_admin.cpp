#include "projectserver/project_admin.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "projectserver/stats_page.h"
#include "projectserver/store.h"
#include "serverwire/state_file.h"

namespace {

constexpr const char* kUsage =
    "Usage: tvx-project COMMAND --db DB [options]\n"
    "  init --db DB                       create the store, or upgrade it\n"
    "  add-units --db DB --core HEX [--deadline SECONDS] [--name TEXT] FILE...\n"
    "                                     one unit per payload file; prints their "
    "numbers\n"
    "  status --db DB [--json]            units queued, out, done and expired,\n"
    "                                     results and volunteers\n"
    "  export-results --db DB --out DIR   each accepted result as DIR/unit_<number>.dat\n"
    "  stats --db DB [--html FILE]        results per volunteer and per team\n"
    "DB is an SQLite file or a postgresql://user@host:port/database URL.\n"
    "The deadline defaults to 259200 seconds (three days); 0 means none.\n";

struct Command {
  std::string name;
  std::map<std::string, std::string> options;  // "--db" -> value
  std::vector<std::string> files;
};

// Options that take no value.
bool IsFlag(const std::string& option) {
  return option == "--json";
}

std::string Parse(int argc, char** argv, Command* c) {
  if (argc < 2) return "no command given";
  c->name = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string word = argv[i];
    if (!word.starts_with("--")) {
      c->files.push_back(word);
    } else if (IsFlag(word)) {
      c->options[word] = "";
    } else if (i + 1 < argc) {
      c->options[word] = argv[++i];
    } else {
      return word + " needs a value";
    }
  }
  if (c->options.count("--db") == 0) return "--db is needed";
  return "";
}

int Fail(const std::string& error) {
  std::fprintf(stderr, "tvx-project: %s\n", error.c_str());
  return 1;
}

// A volunteer's name as terminal text: control characters (which could
// move the cursor or retitle the terminal) become "?".
std::string Printable(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return text;
}

int64_t Now() {
  return static_cast<int64_t>(std::time(nullptr));
}

int AddUnits(Store& store, const Command& c) {
  auto core = c.options.find("--core");
  if (core == c.options.end() || c.files.empty())
    return Fail("add-units needs --core HEX and at least one payload file");
  char* end = nullptr;
  const unsigned long long number = std::strtoull(core->second.c_str(), &end, 16);
  if (core->second.empty() || *end != '\0' || number > 0xFFFFFFFFull)
    return Fail("--core wants a 32-bit hexadecimal number, not " + core->second);
  int64_t deadline = 259200;
  if (auto d = c.options.find("--deadline"); d != c.options.end()) {
    deadline = std::strtoll(d->second.c_str(), &end, 10);
    if (d->second.empty() || *end != '\0' || deadline < 0 || deadline > 0x7FFFFFFF)
      return Fail("--deadline wants seconds from 0 to 2147483647");
  }
  const auto name = c.options.find("--name");
  for (const std::string& file : c.files) {
    NewUnit unit{static_cast<uint32_t>(number),
                 {},
                 static_cast<int32_t>(deadline),
                 name == c.options.end() ? file : name->second};
    std::string error = ReadWholeFile(file, &unit.payload, false);
    if (error.empty() && unit.payload.size() > 5242880)
      error = file + " holds more than 5242880 bytes, the most a unit may";
    uint64_t added = 0;
    if (error.empty()) error = store.AddUnit(unit, Now(), &added);
    if (!error.empty()) return Fail(error);
    std::printf("%" PRIu64 "\n", added);
  }
  return 0;
}

int Status(Store& store, const Command& c) {
  StoreCounts n{};
  std::string error = store.Counts(Now(), &n);
  if (!error.empty()) return Fail(error);
  if (c.options.count("--json") != 0) {
    std::printf("{\"units\": {\"queued\": %" PRId64 ", \"out\": %" PRId64
                ", \"done\": %" PRId64 ", \"expired\": %" PRId64
                "}, \"results\": %" PRId64 ", \"users\": %" PRId64 "}\n",
                n.queued, n.out, n.done, n.expired, n.results, n.users);
  } else {
    std::printf("units: %" PRId64 " queued, %" PRId64 " out, %" PRId64 " done, %" PRId64
                " expired\nresults: %" PRId64 "\nvolunteers: %" PRId64 "\n",
                n.queued, n.out, n.done, n.expired, n.results, n.users);
  }
  return 0;
}

int ExportResults(Store& store, const Command& c) {
  auto out = c.options.find("--out");
  if (out == c.options.end()) return Fail("export-results needs --out DIR");
  std::error_code made;
  std::filesystem::create_directories(out->second, made);
  if (made) return Fail("cannot create " + out->second + ": " + made.message());
  int count = 0;
  std::string error = store.EachResult([&](const StoredResult& r) {
    ++count;
    return WriteWholeFile(out->second + "/unit_" + std::to_string(r.unit) + ".dat",
                          r.bytes);
  });
  if (!error.empty()) return Fail(error);
  std::printf("%d results written to %s\n", count, out->second.c_str());
  return 0;
}

int Stats(Store& store, const Command& c) {
  std::vector<VolunteerTally> volunteers, teams;
  std::string error = store.Tallies(&volunteers, &teams);
  if (!error.empty()) return Fail(error);
  if (auto html = c.options.find("--html"); html != c.options.end()) {
    error = WriteWholeFile(html->second, StatsPage(volunteers, teams));
    if (!error.empty()) return Fail(error);
  }
  std::printf("Results per volunteer:\n");
  for (const VolunteerTally& v : volunteers)
    std::printf("%8" PRId64 "  %s\n", v.results, Printable(v.label).c_str());
  std::printf("Results per team:\n");
  for (const VolunteerTally& t : teams)
    std::printf("%8" PRId64 "  %s\n", t.results, Printable(t.label).c_str());
  return 0;
}

}  // namespace

int RunProjectCommand(int argc, char** argv) {
  if (argc >= 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  Command c;
  std::string error = Parse(argc, argv, &c);
  if (!error.empty()) {
    std::fprintf(stderr, "tvx-project: %s\n%s", error.c_str(), kUsage);
    return 2;
  }
  const std::string& db = c.options["--db"];
  const bool init = c.name == "init";
  std::unique_ptr<Store> store =
      init ? Store::OpenAndMigrate(db, &error) : Store::Open(db, &error);
  if (!store) return Fail(error);
  if (init) {
    // The URL is not echoed: it may hold a password.
    std::printf("the store holds schema %d\n", Store::LatestSchema());
    return 0;
  }
  if (c.name == "add-units") return AddUnits(*store, c);
  if (c.name == "status") return Status(*store, c);
  if (c.name == "export-results") return ExportResults(*store, c);
  if (c.name == "stats") return Stats(*store, c);
  std::fprintf(stderr, "tvx-project: unknown command %s\n%s", c.name.c_str(), kUsage);
  return 2;
}
