// The public pages served from a real store (SQLite and PostgreSQL) over a
// real socket: what they show, what they never show, and what bad requests
// get.
#include "projectserver/web_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cinttypes>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <regex>
#include <set>
#include <thread>

#include "projectserver/store.h"
#include "projectserver/test_databases.h"
#include "projectserver/unit_ticket.h"
#include "testsupport/scratch_folder.h"

namespace {

using namespace std::chrono_literals;

// The core named by every unit and result of these tests.
constexpr uint32_t kCore = 0xD1;
// A volunteer's name that is a script: it must show only escaped, on pages as in the feeds.
const std::string kEvil = "<script>alert(1)</script>";
// Names of users with no judged result: no page or feed may show them.
const std::string kUnjudged = "unjudged-name";
const std::string kNeverReturned = "never-returned";

// Run once per engine; GetParam() is the engine's name given at the instantiation below.
class WebServerTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    test_databases::ChooseDatabase(GetParam(), folder_.path(), &db_);
    // ChooseDatabase may skip an engine that is not available, so nothing more is set up then.
    if (IsSkipped() || HasFatalFailure()) return;
    std::string error;
    store_ = Store::OpenAndMigrate(db_, &error);
    ASSERT_TRUE(store_) << error;
    // Two volunteers named ann, one in a team whose name holds markup, and
    // one whose name is a script.
    Volunteer("ann", "A & B", 3);
    Volunteer("ann", "", 1);
    Volunteer(kEvil, "A & B", 2);
    Volunteer("bob \"q\" \\ \x01", "<i>Z</i>", 1);
    // A unit two hosts disagree on fails: their results are judged neither
    // valid nor invalid.
    uint64_t unit = 0;
    // The unit's description holds markup, so the lab page is checked for it escaped.
    ASSERT_EQ(store_->AddUnit({kCore, "f", kDefaultDeadline, "fails <b>", 2, 2, 1}, 0, &unit), "");
    // Each pass makes a new user with the same name, so two users named kUnjudged return different
    // bytes on one unit.
    for (const char* bytes : {"x", "y"}) Return(NewUser(kUnjudged, ""), 1, bytes, now_);
    // A host whose result two others outvote is slowed down.
    ASSERT_EQ(store_->AddUnit({kCore, "s", kDefaultDeadline, "s", 2, 3, 1}, 0, &unit), "");
    // The slowed host returns two hours before the others, on machine 4, the figure its lab row is
    // checked for.
    Return(NewUser("slow", ""), 4, "wrong", now_ - 7200, "slow");
    // users_[1] is the second volunteer named ann, the one with no team.
    Return(users_[1], 1, "right", now_, "ann");
    Return(users_[3], 1, "right", now_, "bob \"q\" \\ \x01", "<i>Z</i>");
    // A user ID that never returned anything.
    NewUser(kNeverReturned, kNeverReturned + " team");
    // A refresh every second, so tests that change the store see the pages follow within their
    // polling.
    web_ = StartWeb(1);
  }

  // A server of the pages that reads the figures every refresh seconds.
  std::unique_ptr<WebServer> StartWeb(int refresh) {
    // Port 0 lets the server pick a free port, read back through port(); the log is discarded.
    auto web = std::make_unique<WebServer>(WebSetup{db_, "127.0.0.1", 0, refresh, {}},
                                           [](LogKind, const std::string&) {});
    // EXPECT rather than ASSERT, since a fatal assertion cannot return from a function with a
    // value.
    EXPECT_EQ(web->Start(), "");
    return web;
  }

  // Ids are appended in creation order, so users_[0] is the first volunteer made in SetUp and
  // users_[3] the fourth.
  uint64_t NewUser(const std::string& name, const std::string& team) {
    uint64_t id = 0;
    EXPECT_EQ(store_->IssueUserId(name, team, 0, &id), "");
    users_.push_back(id);
    return id;
  }

  // A copy handed to the host, returned with bytes at now.
  void Return(uint64_t user, uint32_t machine, const std::string& bytes, int64_t now,
              const std::string& name = "z", const std::string& team = "") {
    HandedUnit copy;
    HandOutcome outcome{};
    // The unit must be handed out, so every Return needs a unit added beforehand that this host
    // can take.
    ASSERT_EQ(store_->HandOut({user, machine, name, team}, now, &copy, &outcome), "");
    ASSERT_EQ(outcome, HandOutcome::Handed);
    // The result sent is the copy's ticket, its first kTicketSize bytes, followed by the given
    // bytes.
    const std::string sent = copy.payload.substr(0, kTicketSize) + bytes;
    ASSERT_EQ(store_->TakeResult({user, machine, kCore, static_cast<uint32_t>(sent.size()),
                                  sent, name, team},
                                 now)
                  .code,
              400u);
  }

  // A volunteer with results valid results on machine 1.
  void Volunteer(const std::string& name, const std::string& team, int results) {
    // One unit is added before each return, so each result has a copy of its own to be handed.
    const uint64_t user = NewUser(name, team);
    for (int i = 0; i < results; ++i) {
      uint64_t unit = 0;
      ASSERT_EQ(store_->AddUnit({kCore, "p", kDefaultDeadline, "u", 1, 1, 10}, 0, &unit), "");
      Return(user, 1, "r", now_, name, team);
    }
  }

  // Asks the fixture's server unless another one is given.
  httplib::Result Get(const std::string& path, const WebServer* web = nullptr) {
    httplib::Client client("127.0.0.1", (web != nullptr ? web : web_.get())->port());
    return client.Get(path);
  }

  // The number of volunteers with a result judged valid or invalid, read
  // from the results themselves rather than the totals the pages read.
  int64_t JudgedVolunteers() {
    // A set, so a volunteer with several judged results is counted once.
    std::set<uint64_t> judged;
    EXPECT_EQ(store_->EachResult(true,
                                 [&](const StoredResult& r) {
                                   if (r.verdict == "valid" || r.verdict == "invalid")
                                     judged.insert(r.user);
                                   return std::string();
                                 }),
              "");
    return static_cast<int64_t>(judged.size());
  }

  // Sends request as it is and reads the whole reply.
  std::string Exchange(const std::string& request) {
    // A raw socket, so malformed heads, other methods and unsupported versions reach the server
    // exactly as written.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(web_->port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    // MSG_NOSIGNAL keeps a peer that already closed from raising SIGPIPE in the test.
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      // Reads until the server closes the connection or recv fails; a failed connect or send
      // leaves the reply empty, so the status check fails.
      for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, n);
    }
    close(fd);
    return reply;
  }

  // Every way a user ID could be written.
  std::vector<std::string> IdForms() const {
    // For an id of 255, this adds "255" twice, "00000000000000FF", "00000000000000ff", "FF" and
    // "ff".
    std::vector<std::string> forms;
    for (uint64_t id : users_) {
      // 24 bytes hold the longest form, sixteen hex digits, plus the terminating NUL.
      char text[4][24];
      std::snprintf(text[0], sizeof text[0], "%016" PRIX64, id);
      std::snprintf(text[1], sizeof text[1], "%016" PRIx64, id);
      std::snprintf(text[2], sizeof text[2], "%" PRIX64, id);
      std::snprintf(text[3], sizeof text[3], "%" PRIx64, id);
      forms.insert(forms.end(), {std::to_string(id), std::to_string(static_cast<int64_t>(id)),
                                 text[0], text[1], text[2], text[3]});
    }
    return forms;
  }

  const testsupport::ScratchFolder folder_{"tvx-web"};
  // A minute in the past, so every result is already returned when the pages are read.
  const int64_t now_ = static_cast<int64_t>(time(nullptr)) - 60;
  std::string db_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<WebServer> web_;
  std::vector<uint64_t> users_;
};

TEST_P(WebServerTest, EveryPageShowsTheStoreByNameAndNeverAUserId) {
  std::vector<std::string> pages = {"/", "/volunteers", "/teams", "/lab",
                                    "/export/users.json", "/export/teams.json"};
  // The links of the lists lead to every volunteer's and team's page.
  std::set<std::string> links;
  for (const char* list : {"/volunteers", "/teams"}) {
    auto reply = Get(list);
    ASSERT_TRUE(reply);
    // Captures the path and query of each link to a volunteer's or a team's page.
    const std::regex link("href=\"(/(volunteer|team)\\?[^\"]*)\"");
    for (std::sregex_iterator i(reply->body.begin(), reply->body.end(), link), end; i != end; ++i)
      links.insert((*i)[1]);
  }
  EXPECT_EQ(links.size(), 7u) << "five volunteers (two named ann), two teams";
  // A team's link encodes the space as %20 and the ampersand as %26.
  EXPECT_EQ(links.count("/team?name=A%20%26%20B"), 1u);
  pages.insert(pages.end(), links.begin(), links.end());
  for (const std::string& page : pages) {
    SCOPED_TRACE(page);
    auto reply = Get(page);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    const std::string& body = reply->body;
    // No form of any user id, decimal or hex, may appear on any page or feed.
    for (const std::string& id : IdForms()) EXPECT_EQ(body.find(id), std::string::npos) << id;
    EXPECT_EQ(body.find("<script"), std::string::npos);
    // The team name "<i>Z</i>" may appear only escaped.
    EXPECT_EQ(body.find("<i>Z"), std::string::npos);
    EXPECT_EQ(body.find('\x01'), std::string::npos);
    // Volunteers without a judged result are on no list and in no feed,
    // and their teams with them.
    for (const std::string& name : {kUnjudged, kNeverReturned})
      EXPECT_EQ(body.find(name), std::string::npos) << name;
  }
  const std::string overview = Get("/")->body;
  EXPECT_NE(overview.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(overview.find("A &amp; B"), std::string::npos);
  StoreCounts n{};
  ASSERT_EQ(store_->Counts(&n), "");
  for (auto [id, value] : {std::pair<std::string, int64_t>{"units-done", n.done},
                           {"units-failed", n.failed},
                           {"units-queued", n.queued},
                           {"credit-granted", n.creditGranted},
                           {"valid-results", n.valid},
                           {"volunteers", JudgedVolunteers()}}) {
    // Each figure is written as id="name">value<, matched exactly against the store's own counts.
    EXPECT_NE(overview.find("id=\"" + id + "\">" + std::to_string(value) + "<"),
              std::string::npos)
        << id << " " << value;
  }
  const std::string lab = Get("/lab")->body;
  EXPECT_NE(lab.find("fails &lt;b&gt;"), std::string::npos);
  // The slowed host, by its volunteer's name and tag, with the moment of
  // its invalid result (as the platform's calendar writes it).
  std::vector<SlowedHost> slowed;
  ASSERT_EQ(store_->SlowedHosts(&slowed), "");
  ASSERT_EQ(slowed.size(), 1u);
  // The moment of the invalid result is now_, when the outvoting results came in, not the slowed
  // host's own return two hours earlier.
  EXPECT_EQ(slowed[0].lastInvalidAt, now_);
  const time_t at = static_cast<time_t>(slowed[0].lastInvalidAt);
  char when[32];
  // UTC, in the same form the page's datetime attribute is expected to hold.
  strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", gmtime(&at));
  const std::string row = "<tr><td>" + slowed[0].label +
                          "</td><td class=\"n\">4</td><td class=\"n\">1</td><td "
                          "class=\"n\">0</td><td><time datetime=\"" + when + "\">";
  EXPECT_NE(lab.find(row), std::string::npos) << row << "\n" << lab;
  const std::string team = Get("/team?name=A%20%26%20B")->body;
  // The team holds two volunteers with three and two valid results, and shows 50 credit; once a
  // sixth is added, a later test expects 60.
  EXPECT_NE(team.find("id=\"members\">2<"), std::string::npos);
  EXPECT_NE(team.find("id=\"credit\">50<"), std::string::npos);
}

TEST_P(WebServerTest, BadRequestsGetAnErrorPageAndChangeNothing) {
  StoreCounts before{};
  ASSERT_EQ(store_->Counts(&before), "");
  // The feed read before the bad requests, so it can be compared with the one read after them.
  const std::string feed = Get("/export/users.json")->body;
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"GET /nope HTTP/1.1\r\n\r\n", 404},
      {"GET /volunteers?page=1%27%3B%20DROP%20TABLE%20users%3B-- HTTP/1.1\r\n\r\n", 400},
      {"GET /volunteer?n=1%20OR%201=1 HTTP/1.1\r\n\r\n", 400},
      {"GET /volunteer?n=999999 HTTP/1.1\r\n\r\n", 404},
      {"GET /volunteer HTTP/1.1\r\n\r\n", 400},
      {"GET /team?name=%3Cscript%3Ealert(1)%3C%2Fscript%3E HTTP/1.1\r\n\r\n", 404},
      {"GET /team?name=x%27%20OR%20%271%27=%271 HTTP/1.1\r\n\r\n", 404},
      {"GET /?page=1 HTTP/1.1\r\n\r\n", 400},
      {"GET /volunteers?page=1&page=2 HTTP/1.1\r\n\r\n", 400},
      {"GET /volunteers?page=%zz HTTP/1.1\r\n\r\n", 400},
      {"GET /volunteers?page=2 HTTP/1.1\r\n\r\n", 404},
      {"GET /export/secrets.json HTTP/1.1\r\n\r\n", 404},
      {"GET /../../etc/passwd HTTP/1.1\r\n\r\n", 404},
      {"DELETE / HTTP/1.1\r\n\r\n", 405},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 413},
      {"GET / HTTP/1.1\r\nX-Long: " + std::string(70000, 'a') + "\r\n\r\n", 431},
      {"NONSENSE\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\n\r\n", 505},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 60));
    const std::string reply = Exchange(c.request);
    // Twelve characters: the protocol and the three-digit status.
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status));
    EXPECT_NE(reply.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
    EXPECT_NE(reply.find("<h1>Error " + std::to_string(c.status) + "</h1>"), std::string::npos)
        << reply.substr(0, 300);
    EXPECT_EQ(reply.find("<script"), std::string::npos);
  }
  StoreCounts after{};
  ASSERT_EQ(store_->Counts(&after), "");
  // Every count in the store is byte-for-byte the same as before.
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
  EXPECT_EQ(Get("/export/users.json")->body, feed);
}

TEST_P(WebServerTest, ThePagesFollowTheStoreAndTheFeedIsItsJsonCompressed) {
  // Reads the number after id="name">; the +6 skips the four characters of id=" and the two of ">,
  // and -1 means the figure is missing.
  auto counted = [this](const std::string& id) {
    const std::string body = Get("/")->body;
    const size_t at = body.find("id=\"" + id + "\">");
    return at == std::string::npos ? -1 : std::atoll(body.c_str() + at + id.size() + 6);
  };
  const int64_t done = counted("units-done");
  const std::string feed = Get("/export/users.json")->body;
  Volunteer("carol", "", 1);
  // The figures are read again every second here.
  for (int i = 0; i < 100 && counted("units-done") == done; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(counted("units-done"), done + 1);
  for (const char* name : {"users", "teams"}) {
    SCOPED_TRACE(name);
    const std::string json = Get(std::string("/export/") + name + ".json")->body;
    auto packed = Get(std::string("/export/") + name + ".json.gz");
    ASSERT_TRUE(packed);
    EXPECT_EQ(packed->get_header_value("Content-Type"), "application/gzip");
    // One byte more than the JSON, so output longer than the JSON runs out of room and cannot end
    // the stream.
    std::string unpacked(json.size() + 1, '\0');
    z_stream z{};
    // A window of 15 plus 16 accepts only a gzip header.
    ASSERT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(packed->body.data());
    z.avail_in = static_cast<uInt>(packed->body.size());
    z.next_out = reinterpret_cast<Bytef*>(unpacked.data());
    z.avail_out = static_cast<uInt>(unpacked.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    unpacked.resize(z.total_out);
    inflateEnd(&z);
    EXPECT_EQ(unpacked, json);
  }
  const std::string users = Get("/export/users.json")->body;
  EXPECT_NE(users.find("\"name\": \"\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\""),
            std::string::npos)
      << users;
  // The quote, the backslash and the control byte are all escaped in JSON.
  EXPECT_NE(users.find("\"name\": \"bob \\\"q\\\" \\\\ \\u0001\""), std::string::npos) << users;
  EXPECT_NE(users.find("{\"rank\": 1, "), std::string::npos);
  // Feeds are kept while they are less than 60 seconds old, so the new result does not change the
  // feed yet.
  EXPECT_EQ(users, feed) << "the feed is rebuilt once a minute, not with every reading";
}

TEST_P(WebServerTest, APageAskedAgainComesFromTheCacheUntilTheFiguresChange) {
  // Figures read once for the whole test: every repeat is of one snapshot.
  const std::unique_ptr<WebServer> still = StartWeb(3600);
  ASSERT_GT(still->port(), 0);
  const std::string ann = Get("/volunteer?n=1", still.get())->body;
  const std::string team = Get("/team?name=A%20%26%20B", still.get())->body;
  EXPECT_NE(ann.find("<h1>ann "), std::string::npos) << ann;
  // The team page comes from the snapshot; only the volunteer's days needed the store.
  EXPECT_EQ(still->pageQueries(), 1) << "the volunteer's days, read once";
  // ann's days change in the store; repeats are the page already rendered.
  uint64_t unit = 0;
  ASSERT_EQ(store_->AddUnit({kCore, "p", kDefaultDeadline, "u", 1, 1, 10}, 0, &unit), "");
  Return(users_[0], 1, "r", now_, "ann", "A & B");
  for (int i = 0; i < 3; ++i) {
    // Repeats come from the page cache of the unchanged snapshot, so the new result is not shown.
    EXPECT_EQ(Get("/volunteer?n=1", still.get())->body, ann);
    EXPECT_EQ(Get("/team?name=A%20%26%20B", still.get())->body, team);
  }
  EXPECT_EQ(still->pageQueries(), 1) << "no repeat reached the store";
  // A different n makes a different cache key, so this page costs one more store query.
  EXPECT_EQ(Get("/volunteer?n=2", still.get())->status, 200);
  EXPECT_EQ(still->pageQueries(), 2) << "another volunteer is another page";

  // The fixture's server reads the figures every second: the new result is
  // seen on both pages once it has.
  auto shown = [this](const std::string& page, const std::string& figure) {
    const std::string body = Get(page)->body;
    const size_t at = body.find("id=\"" + figure + "\">");
    return at == std::string::npos ? -1 : std::atoll(body.c_str() + at + figure.size() + 6);
  };
  // Polls the fixture's server, which reads the figures every second, until the volunteer's valid
  // count reaches 4.
  for (int i = 0; i < 100 && shown("/volunteer?n=1", "valid") != 4; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(shown("/volunteer?n=1", "valid"), 4);
  EXPECT_EQ(shown("/team?name=A%20%26%20B", "credit"), 60);
  EXPECT_NE(Get("/volunteer?n=1")->body.find("4 in all"), std::string::npos)
      << "the days read again";
}

// The threads of this process at the pages' lower priority (niceness 10),
// as the kernel reports them.
int LoweredThreads() {
  int lowered = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    // Each thread has its own stat file under /proc/self/task.
    std::ifstream in(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command's closing parenthesis, from the state
    // (the 3rd); the niceness is the 19th.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    // Reads fields 3 through 19 and leaves the 19th, the niceness, in field.
    for (int i = 3; i <= 19 && fields >> field; ++i) {
    }
    lowered += field == "10" ? 1 : 0;
  }
  return lowered;
}

TEST_P(WebServerTest, EveryThreadOfThePagesRunsAtALowerPriority) {
  ASSERT_EQ(Get("/")->status, 200);
  // Only the worker that handled the request has lowered itself, since LowerOnce runs on a
  // thread's first request, so the other workers do not count yet.
  EXPECT_EQ(LoweredThreads(), 3) << "the refresher, the loop and the worker that answered";
}

// Each test runs once for SQLite and once for PostgreSQL, named by the engine.
INSTANTIATE_TEST_SUITE_P(Engines, WebServerTest, ::testing::Values("sqlite", "postgresql"),
                         [](const ::testing::TestParamInfo<std::string>& engine) {
                           return engine.param;
                         });

}  // namespace
