/*
 * Runs tvx-project. RunProjectCommand parses argv into a Command, then dispatches. backup works on
 * the SQLite file without opening a Store; init opens the store with migration; every other
 * command opens it plainly and calls AddUnits, Status, ExportResults or Stats. Errors go to stderr
 * with exit status 1, and a bad command line gives status 2 with the usage text.
 */
#include "projectserver/project_admin.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cores/core_contract.h"
#include "projectserver/limits_report.h"
#include "projectserver/store.h"
#include "projectserver/store_backup.h"
#include "projectserver/terminal_text.h"
#include "projectserver/unit_ticket.h"
#include "projectserver/web_pages.h"
#include "serverwire/state_file.h"

namespace {

constexpr const char* kUsage =
    "Usage: tvx-project COMMAND --db DB [options]\n"
    "  init --db DB                       create the store, or upgrade it\n"
    "  add-units --db DB --core HEX [--deadline SECONDS] [--name TEXT]\n"
    "            [--quorum N] [--max-copies M] [--credit C] [--compare PROGRAM]\n"
    "            [--adaptive] [--no-ticket] FILE...\n"
    "                                     one unit per payload file; prints their "
    "numbers\n"
    "  status --db DB [--json]            units, results, credit and volunteers\n"
    "  export-results --db DB --out DIR [--all]\n"
    "                                     each unit's canonical result as\n"
    "                                     DIR/unit_<number>.dat; with --all every\n"
    "                                     result, and DIR/results.tsv saying whose\n"
    "  stats --db DB [--html FILE]        credit per volunteer and per team\n"
    "  backup --db DB --out FILE [--replace]\n"
    "                                     a consistent copy of an SQLite store,\n"
    "                                     taken while servers use it\n"
    "DB is an SQLite file or a postgresql://user@host:port/database URL.\n"
    "The deadline, from 1 second to 365 days, defaults to 259200 seconds (three\n"
    "days); a copy not returned by then goes out again. Volunteers' clients show\n"
    "TEXT as the core's name; it defaults to the core's file name (TvxCore_HEX.exe).\n"
    "A unit goes to N hosts of N users (default 1) and is settled when N results\n"
    "agree, byte for byte or by PROGRAM (run as PROGRAM FILE1 FILE2, exit 0 when\n"
    "they are equivalent); without agreement more copies go out until M results\n"
    "(default 2N, 1 for N = 1) are in, then the unit fails. Each valid result\n"
    "earns C credit (default 1). With --adaptive a host trusted by its record\n"
    "may settle a unit alone, with random spot checks. --no-ticket is for cores\n"
    "that cannot copy the ticket in front of the payload to the front of their\n"
    "result.\n";

// When an option is repeated, options keeps its last value. Words that do not start with "--" are
// collected as files.
struct Command {
  std::string name;
  std::map<std::string, std::string> options;  // "--db" -> value
  std::vector<std::string> files;
};

// Options that take no value.
bool IsFlag(const std::string& option) {
  return option == "--json" || option == "--all" || option == "--no-ticket" ||
         option == "--adaptive" || option == "--replace";
}

// argv[1] is always taken as the command. Flags are stored with an empty value. Any other option
// takes the next word even if that starts with "--", so "--name --quorum" names the units
// "--quorum". Only the presence of --db is checked.
std::string Parse(int argc, char** argv, Command* c) {
  if (argc < 2) return "no command given";
  c->name = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string word = argv[i];
    if (!word.starts_with("--")) {
      // Bare words are collected for every command, but only add-units uses them.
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

// Prints the error and returns 1, so commands can write return Fail(...).
int Fail(const std::string& error) {
  std::fprintf(stderr, "tvx-project: %s\n", error.c_str());
  return 1;
}

int64_t Now() {
  return static_cast<int64_t>(std::time(nullptr));
}

// The value of option as a whole number from least to most, or fallback
// when it is not given; false (and *error set) when it is malformed.
bool Number(const Command& c, const std::string& option, int64_t least, int64_t most,
            int64_t fallback, int64_t* value, std::string* error) {
  *value = fallback;
  auto found = c.options.find(option);
  if (found == c.options.end()) return true;
  char* end = nullptr;
  // Clearing errno lets an out-of-range value (ERANGE) be caught. An empty value is rejected too,
  // since strtoll would read it as 0.
  errno = 0;
  *value = std::strtoll(found->second.c_str(), &end, 10);
  if (found->second.empty() || *end != '\0' || errno != 0 || *value < least ||
      *value > most) {
    *error = option + " wants a whole number from " + std::to_string(least) + " to " +
             std::to_string(most);
    return false;
  }
  return true;
}

int AddUnits(Store& store, const Command& c) {
  auto core = c.options.find("--core");
  if (core == c.options.end() || c.files.empty())
    return Fail("add-units needs --core HEX and at least one payload file");
  char* end = nullptr;
  // Base 16 also accepts a leading 0x. Anything above 32 bits, including an overflow that
  // saturates to the largest value, is rejected.
  const unsigned long long number = std::strtoull(core->second.c_str(), &end, 16);
  if (core->second.empty() || *end != '\0' || number > 0xFFFFFFFFull)
    return Fail("--core wants a 32-bit hexadecimal number, not " + core->second);
  int64_t deadline = 0, quorum = 0, copies = 0, credit = 0;
  std::string error;
  if (!Number(c, "--deadline", kShortestDeadline, kLongestDeadline, kDefaultDeadline,
              &deadline, &error)) {
    return Fail(error +
                ": a copy whose host goes silent goes out again once its deadline "
                "passes, so every unit needs one");
  }
  // Order matters: quorum is parsed first because it gives --max-copies both its least value and
  // its default. For example, quorum 3 allows 3..1000 copies with default 6, while quorum 1
  // defaults to 1.
  if (!Number(c, "--quorum", 1, 100, 1, &quorum, &error) ||
      !Number(c, "--max-copies", quorum, 1000, quorum == 1 ? 1 : 2 * quorum, &copies,
              &error) ||
      !Number(c, "--credit", 0, 1000000000, 1, &credit, &error)) {
    return Fail(error);
  }
  std::string compare;
  if (auto program = c.options.find("--compare"); program != c.options.end()) {
    // Kept as an absolute path: the server runs it from its own folder.
    std::error_code failed;
    // Resolved against the current directory, then it must be an executable regular file.
    compare = std::filesystem::absolute(program->second, failed).string();
    if (failed || access(compare.c_str(), X_OK) != 0 ||
        !std::filesystem::is_regular_file(compare, failed)) {
      return Fail("--compare wants an executable file, not " + program->second);
    }
  }
  // Every volunteer's client shows the name: by default the core's own file
  // name, never the payload's path on this machine.
  const auto name = c.options.find("--name");
  char coreFile[32];
  // %llx writes lowercase hex with no leading zeros, so core 0xA7 becomes CORE_PREFIX followed by
  // "a7.exe". snprintf cuts the name at 31 characters.
  std::snprintf(coreFile, sizeof coreFile, "%s%llx.exe", CORE_PREFIX, number);
  for (const std::string& file : c.files) {
    // Fields go in NewUnit's declaration order. The payload starts empty and is read in next; the
    // unit is ticketed unless --no-ticket is given.
    NewUnit unit{static_cast<uint32_t>(number),
                 {},
                 static_cast<int32_t>(deadline),
                 name == c.options.end() ? coreFile : name->second,
                 static_cast<int32_t>(quorum),
                 static_cast<int32_t>(copies),
                 credit,
                 compare,
                 c.options.count("--no-ticket") == 0,
                 c.options.count("--adaptive") != 0};
    error = ReadWholeFile(file, &unit.payload, false);
    // A ticket in front must still fit what a client takes.
    const size_t most = 5242880 - (unit.ticketed ? kTicketSize : 0);
    if (error.empty() && unit.payload.size() > most)
      error = file + " holds more than " + std::to_string(most) + " bytes, the most a unit may";
    uint64_t added = 0;
    if (error.empty()) error = store.AddUnit(unit, Now(), &added);
    // Each file is added on its own. A failure stops the command, but files already added stay
    // added, and their numbers have already been printed.
    if (!error.empty()) return Fail(error);
    std::printf("%" PRIu64 "\n", added);
  }
  return 0;
}

void PrintTallies(const char* title, const std::vector<VolunteerTally>& tallies,
                  size_t most) {
  std::printf("%s (credit, pending, valid results):\n", title);
  // Prints at most the first `most` rows, in the order the store gave them.
  for (size_t i = 0; i < tallies.size() && i < most; ++i) {
    const VolunteerTally& t = tallies[i];
    std::printf("%8" PRId64 " %8" PRId64 " %8" PRId64 "  %s\n", t.credit, t.pending,
                t.results, Printable(t.label).c_str());
  }
  if (tallies.size() > most) std::printf("     and %zu more\n", tallies.size() - most);
}

int Status(Store& store, const Command& c) {
  StoreCounts n{};
  std::string error = store.Counts(&n);
  std::string limits, limitsJson;
  // The limits report is built only if the counts succeeded, and either error stops the command
  // before anything is printed.
  if (error.empty()) error = ReportLimits(store, Now(), &limits, &limitsJson);
  if (!error.empty()) return Fail(error);
  // limitsJson begins with ", ", so it slots in before the closing brace. The JSON form includes
  // no volunteer or team tallies.
  if (c.options.count("--json") != 0) {
    std::printf("{\"units\": {\"queued\": %" PRId64 ", \"out\": %" PRId64
                ", \"done\": %" PRId64 ", \"failed\": %" PRId64
                "}, \"results\": {\"pending\": %" PRId64 ", \"valid\": %" PRId64
                ", \"invalid\": %" PRId64 ", \"inconclusive\": %" PRId64
                "}, \"credit\": {\"granted\": %" PRId64 ", \"pending\": %" PRId64
                "}, \"users\": %" PRId64 "%s}\n",
                n.queued, n.out, n.done, n.failed, n.pending, n.valid, n.invalid,
                n.inconclusive, n.creditGranted, n.creditPending, n.users,
                limitsJson.c_str());
    return 0;
  }
  std::printf("units: %" PRId64 " queued, %" PRId64 " out, %" PRId64 " done, %" PRId64
              " failed\nresults: %" PRId64 " pending, %" PRId64 " valid, %" PRId64
              " invalid, %" PRId64 " inconclusive\ncredit: %" PRId64 " granted, %" PRId64
              " pending\nvolunteers: %" PRId64 "\n",
              n.queued, n.out, n.done, n.failed, n.pending, n.valid, n.invalid,
              n.inconclusive, n.creditGranted, n.creditPending, n.users);
  std::vector<VolunteerTally> volunteers, teams;
  error = store.Tallies(&volunteers, &teams);
  if (!error.empty()) return Fail(error);
  PrintTallies("Top volunteers", volunteers, 10);
  PrintTallies("Top teams", teams, 10);
  // Printed last, after the tallies.
  std::fputs(limits.c_str(), stdout);
  return 0;
}

int ExportResults(Store& store, const Command& c) {
  auto out = c.options.find("--out");
  if (out == c.options.end()) return Fail("export-results needs --out DIR");
  const bool all = c.options.count("--all") != 0;
  std::error_code made;
  // Succeeds without error when the directory already exists.
  std::filesystem::create_directories(out->second, made);
  if (made) return Fail("cannot create " + out->second + ": " + made.message());
  int count = 0;
  std::string index = "unit\tresult\tuser\tmachine\tverdict\tcanonical\tfile\n";
  // The callback runs once per result and returns the write's error string to EachResult.
  std::string error = store.EachResult(all, [&](const StoredResult& r) {
    ++count;
    std::string file = "unit_" + std::to_string(r.unit);
    // With --all, the result ID is part of the file name, so results of the same unit get files of
    // their own.
    if (all) file += "_result_" + std::to_string(r.id);
    file += ".dat";
    char line[200];
    // The user ID is written as 16 uppercase hex digits.
    std::snprintf(line, sizeof line, "%" PRIu64 "\t%" PRIu64 "\t%016" PRIX64 "\t%u\t%s\t%s\t",
                  r.unit, r.id, r.user, r.machine, r.verdict.c_str(),
                  r.canonical ? "yes" : "no");
    index += line + file + "\n";
    return WriteWholeFile(out->second + "/" + file, r.bytes);
  });
  // The index is written only with --all, and only when every result file was written without
  // error.
  if (error.empty() && all) error = WriteWholeFile(out->second + "/results.tsv", index);
  if (!error.empty()) return Fail(error);
  std::printf("%d %s written to %s\n", count, all ? "results" : "canonical results",
              out->second.c_str());
  return 0;
}

int Backup(const Command& c) {
  // Reached before any store is opened; at() cannot throw because Parse has already required --db.
  const std::string& db = c.options.at("--db");
  // The URL is not echoed: it may hold a password.
  if (IsPostgresUrl(db)) {
    return Fail(
        "backup copies an SQLite store; back up a PostgreSQL database with pg_dump "
        "(pg_dump --format=custom --file FILE DATABASE) and restore it with pg_restore");
  }
  auto out = c.options.find("--out");
  if (out == c.options.end()) return Fail("backup needs --out FILE");
  BackupFacts facts{};
  // With --replace, an existing FILE may be overwritten.
  std::string error =
      BackupSqlite(db, out->second, c.options.count("--replace") != 0, &facts);
  if (!error.empty()) return Fail(error);
  std::printf("%s: a copy of the store (schema %d, %lld bytes)\n", out->second.c_str(),
              facts.schema, facts.bytes);
  return 0;
}

int Stats(Store& store, const Command& c) {
  std::vector<VolunteerTally> volunteers, teams;
  std::string error = store.Tallies(&volunteers, &teams);
  if (!error.empty()) return Fail(error);
  if (auto html = c.options.find("--html"); html != c.options.end()) {
    // The same overview the live pages show, as a file that stands alone.
    WebSnapshot snapshot;
    // The snapshot is taken at the current time, and the page is written as a single file.
    error = BuildWebSnapshot(store, static_cast<int64_t>(time(nullptr)), nullptr, &snapshot);
    if (error.empty()) error = WriteWholeFile(html->second, OverviewPage(snapshot, false));
    if (!error.empty()) return Fail(error);
  }
  // Unlike status, every row is printed.
  PrintTallies("Volunteers", volunteers, volunteers.size());
  PrintTallies("Teams", teams, teams.size());
  return 0;
}

}  // namespace

int RunProjectCommand(int argc, char** argv) {
  // Checked before Parse, so help needs no --db.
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
  // Dispatched before any store is opened.
  if (c.name == "backup") return Backup(c);
  const std::string& db = c.options["--db"];
  const bool init = c.name == "init";
  // Only init migrates the schema; every other command opens the store as it is.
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
  // An unknown command is noticed only after the store was opened; it exits with status 2 and the
  // usage text.
  std::fprintf(stderr, "tvx-project: unknown command %s\n%s", c.name.c_str(), kUsage);
  return 2;
}
