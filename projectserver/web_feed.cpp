#include "projectserver/web_feed.h"

#include <zlib.h>

#include <cstdio>

namespace {

std::string Field(const char* name, int64_t value) {
  return std::string("\"") + name + "\": " + std::to_string(value);
}

}  // namespace

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f || c == '<' || c == '>' || c == '&') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
      out += escaped;
    } else {
      out += c;  // UTF-8 passes whole: the store keeps texts valid UTF-8
    }
  }
  return out + "\"";
}

std::string UsersFeed(const WebSnapshot& s) {
  std::string out = "{" + Field("generated", s.builtAt) + ", \"volunteers\": [";
  for (size_t i = 0; i < s.volunteers.size(); ++i) {
    const VolunteerStanding& v = s.volunteers[i];
    out += std::string(i == 0 ? "\n" : ",\n") + "{" +
           Field("rank", static_cast<int64_t>(i + 1)) + ", " + Field("number", v.number) +
           ", \"name\": " + JsonString(v.name) +
           ", \"team\": " + JsonString(IsTeam(v.team) ? v.team : "") + ", " +
           Field("credit", v.credit) + ", " + Field("results", v.valid) + ", " +
           Field("hosts", v.hosts) + "}";
  }
  return out + "\n]}\n";
}

std::string TeamsFeed(const WebSnapshot& s) {
  std::string out = "{" + Field("generated", s.builtAt) + ", \"teams\": [";
  for (size_t i = 0; i < s.teams.size(); ++i) {
    const TeamStanding& t = s.teams[i];
    out += std::string(i == 0 ? "\n" : ",\n") + "{" +
           Field("rank", static_cast<int64_t>(i + 1)) + ", \"name\": " + JsonString(t.name) +
           ", " + Field("members", t.members) + ", " + Field("credit", t.credit) + ", " +
           Field("results", t.valid) + ", " + Field("hosts", t.hosts) + "}";
  }
  return out + "\n]}\n";
}

std::string Gzip(std::string_view bytes, std::string* out) {
  out->clear();
  // zlib counts in 32 bits; a feed is far smaller.
  if (bytes.size() > (1ull << 31)) return "the feed is too large to compress";
  z_stream z{};
  // 15 + 16: a gzip header and trailer around the deflate stream.
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return "zlib cannot start";
  std::string packed(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(packed.data());
  z.avail_out = static_cast<uInt>(packed.size());
  const int result = deflate(&z, Z_FINISH);
  packed.resize(z.total_out);
  deflateEnd(&z);
  if (result != Z_STREAM_END) return "zlib could not compress the feed";
  *out = std::move(packed);
  return "";
}
