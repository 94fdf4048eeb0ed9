// Which page a request asks for, and its checks.
#include <fcntl.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>

#include "projectserver/web_feed.h"
#include "projectserver/web_pages.h"
#include "projectserver/web_query.h"
#include "projectserver/web_server_internal.h"
#include "serverwire/packet_check.h"

namespace {

// The longest team name looked up: far more than a packet's team field.
constexpr size_t kLongestTeam = 256;

// A page number or a volunteer's: at most this many digits.
constexpr size_t kNumberDigits = 12;

using Query = std::map<std::string, std::string>;

struct PageAsked {
  WebServer::State& server;
  const WebSnapshot& s;
  const Query& query;
  const std::string& line;  // the request, for the log
};

FrontReply Refuse(int status, const std::string& message, int64_t now) {
  return HtmlReply(status, ErrorPage(status, message, now));
}

// The page number of a list of count rows (1 when none is asked), or 0 with
// *refused set.
size_t PageNumber(const PageAsked& a, size_t count, FrontReply* refused) {
  auto asked = a.query.find("page");
  if (asked == a.query.end()) return 1;
  const int64_t page = PositiveNumber(asked->second, kNumberDigits);
  const size_t pages = count == 0 ? 1 : (count + kRowsPerPage - 1) / kRowsPerPage;
  if (page == 0) {
    *refused = Refuse(400, "A page number is a whole number from 1.", a.s.builtAt);
  } else if (static_cast<size_t>(page) > pages) {
    *refused = Refuse(404, "There are only " + std::to_string(pages) + " pages.", a.s.builtAt);
  }
  return refused->status == 200 ? static_cast<size_t>(page) : 0;
}

FrontReply Overview(const PageAsked& a) {
  return HtmlReply(200, OverviewPage(a.s, true));
}

FrontReply Volunteers(const PageAsked& a) {
  FrontReply reply;
  const size_t page = PageNumber(a, a.s.volunteers.size(), &reply);
  return page == 0 ? std::move(reply) : HtmlReply(200, VolunteersPage(a.s, page));
}

FrontReply Teams(const PageAsked& a) {
  FrontReply reply;
  const size_t page = PageNumber(a, a.s.teams.size(), &reply);
  return page == 0 ? std::move(reply) : HtmlReply(200, TeamsPage(a.s, page));
}

FrontReply Volunteer(const PageAsked& a) {
  const int64_t number = PositiveNumber(a.query.at("n"), kNumberDigits);
  if (number == 0)
    return Refuse(400, "A volunteer's number is a whole number from 1.", a.s.builtAt);
  auto at = a.s.volunteerAt.find(number);
  if (at == a.s.volunteerAt.end()) return Refuse(404, "No volunteer has that number.", a.s.builtAt);
  std::vector<std::pair<int64_t, int64_t>> days;
  std::string error;
  {
    std::lock_guard<std::mutex> hold(a.server.pageStoreLock);
    ++a.server.pageQueries;
    error = a.server.pageStore->VolunteerDays(
        number, (a.s.builtAt / 86400 - kHistoryDays + 1) * 86400, &days);
  }
  if (error.empty()) return HtmlReply(200, VolunteerPage(a.s, at->second, days));
  a.server.log(LogKind::Fault, a.line + " error=" + LogEscape(error));
  return Refuse(503, "The figures cannot be read just now; try again in a moment.",
                a.s.builtAt);
}

FrontReply Team(const PageAsked& a) {
  const std::string& name = a.query.at("name");
  auto at = name.size() <= kLongestTeam ? a.s.teamAt.find(name) : a.s.teamAt.end();
  if (at == a.s.teamAt.end()) return Refuse(404, "No team has that name.", a.s.builtAt);
  return HtmlReply(200, TeamPage(a.s, at->second));
}

FrontReply Lab(const PageAsked& a) {
  return HtmlReply(200, LabPage(a.s));
}

// The four files of the feed, from the feeds of the current snapshot.
FrontReply Feed(const PageAsked& a, bool users, bool gz) {
  std::string error;
  const std::shared_ptr<const WebFeeds> feeds = a.server.Feeds(&error);
  if (!feeds) {
    a.server.log(LogKind::Fault, a.line + " error=" + LogEscape(error));
    return Refuse(503, "The feed cannot be built just now; try again in a moment.",
                  a.s.builtAt);
  }
  const FeedFile& file = feeds->files[(users ? 0 : 2) + (gz ? 1 : 0)];
  // Each reply sends from a descriptor of its own, at an offset of its own.
  FrontReply reply;
  reply.file = OwnedFd(fcntl(file.fd.get(), F_DUPFD_CLOEXEC, 0));
  if (reply.file.get() < 0) {
    a.server.log(LogKind::Fault, a.line + " error=" + LogEscape(std::strerror(errno)));
    return Refuse(503, "The server is busy; try again in a moment.", a.s.builtAt);
  }
  reply.fileSize = file.size;
  reply.contentType = gz ? "application/gzip" : "application/json";
  return reply;
}

struct Route {
  const char* path;
  std::array<const char*, 2> fields;  // the query's fields it takes (nullptr: none)
  bool required;                      // each of them must be there
  bool cached;  // a page kept for its snapshot (the feeds have a cache of their own)
  FrontReply (*page)(const PageAsked& a);
};

constexpr Route kRoutes[] = {
    {"/", {}, false, true, Overview},
    {"/volunteers", {"page"}, false, true, Volunteers},
    {"/teams", {"page"}, false, true, Teams},
    {"/volunteer", {"n"}, true, true, Volunteer},
    {"/team", {"name"}, true, true, Team},
    {"/lab", {}, false, true, Lab},
    {"/export/users.json", {}, false, false,
     [](const PageAsked& a) { return Feed(a, true, false); }},
    {"/export/users.json.gz", {}, false, false,
     [](const PageAsked& a) { return Feed(a, true, true); }},
    {"/export/teams.json", {}, false, false,
     [](const PageAsked& a) { return Feed(a, false, false); }},
    {"/export/teams.json.gz", {}, false, false,
     [](const PageAsked& a) { return Feed(a, false, true); }},
};

// The route's page for the query, from the cache of the snapshot s when it
// was rendered already; a page found is kept there.
FrontReply Page(const Route& route, const PageAsked& a,
                const std::shared_ptr<const WebSnapshot>& s) {
  if (!route.cached) return route.page(a);
  // The fields' names are the route's own, so name=length:value is unambiguous.
  std::string key = route.path;
  for (const auto& [name, value] : a.query)
    key += "\n" + name + "=" + std::to_string(value.size()) + ":" + value;
  std::string page;
  if (a.server.pages.Find(s, key, &page)) return HtmlReply(200, std::move(page));
  FrontReply reply = route.page(a);
  if (reply.status == 200) a.server.pages.Keep(s, key, reply.body);
  return reply;
}

// Whether query holds only fields the route takes, and all of them when it
// requires them.
bool Fits(const Route& route, const Query& query) {
  size_t taken = 0;
  for (const char* field : route.fields) {
    if (field != nullptr && query.count(field) != 0) ++taken;
  }
  size_t named = 0;
  for (const char* field : route.fields) named += field != nullptr ? 1 : 0;
  return taken == query.size() && (!route.required || taken == named);
}

}  // namespace

FrontReply WebServer::State::Answer(FrontRequest& request) {
  const std::string line = "port=web from=" + request.remoteAddress +
                           " role=page method=" + LogEscape(request.head.method) +
                           " path=" + LogEscape(request.head.target);
  const std::shared_ptr<const WebSnapshot> s = Current();
  const std::string& target = request.head.target;
  const size_t mark = target.find('?');
  Query query;
  FrontReply reply = Refuse(404, "There is no page at this address.", s->builtAt);
  if (request.head.method != "GET") {
    reply = Refuse(405, "Only GET is answered here: these pages only show figures.", s->builtAt);
  } else if (!ParseQuery(mark == std::string::npos ? "" : target.substr(mark + 1), &query)) {
    reply = Refuse(400, "The query of this address is not one these pages read.", s->builtAt);
  } else {
    for (const Route& route : kRoutes) {
      if (request.head.path != route.path) continue;
      reply = Fits(route, query)
                  ? Page(route, {*this, *s, query, line}, s)
                  : Refuse(400, "This page reads no such query.", s->builtAt);
    }
  }
  log(LogKind::Traffic, line + " reply=" + std::to_string(reply.status) +
      " bytes=" + std::to_string(reply.file.get() >= 0 ? reply.fileSize : reply.body.size()));
  return reply;
}
