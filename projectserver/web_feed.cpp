/*
 * Turns a WebSnapshot into the public JSON feeds and gzips them. UsersFeed and TeamsFeed write one
 * object per line in the snapshot's order, with rank as position plus one, and pass every text
 * through JsonString. Gzip then packs a finished feed in one deflate call.
 */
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
  std::string out = "{";
  out += Field("generated", s.builtAt);
  out += ", \"volunteers\": [";
  for (size_t i = 0; i < s.volunteers.size(); ++i) {
    const VolunteerStanding& v = s.volunteers[i];
    // The comma goes before every entry but the first, and an empty list leaves only the brackets.
    out += i == 0 ? "\n{" : ",\n{";
    out += Field("rank", static_cast<int64_t>(i + 1));
    out += ", " + Field("number", v.number);
    out += ", \"name\": " + JsonString(v.name);
    // A team text that IsTeam rejects is written as an empty string.
    out += ", \"team\": " + JsonString(IsTeam(v.team) ? v.team : "");
    out += ", " + Field("credit", v.credit);
    out += ", " + Field("results", v.valid);
    out += ", " + Field("hosts", v.hosts);
    out += "}";
  }
  out += "\n]}\n";
  return out;
}

std::string TeamsFeed(const WebSnapshot& s) {
  std::string out = "{";
  out += Field("generated", s.builtAt);
  out += ", \"teams\": [";
  for (size_t i = 0; i < s.teams.size(); ++i) {
    const TeamStanding& t = s.teams[i];
    out += i == 0 ? "\n{" : ",\n{";
    out += Field("rank", static_cast<int64_t>(i + 1));
    out += ", \"name\": " + JsonString(t.name);
    out += ", " + Field("members", t.members);
    out += ", " + Field("credit", t.credit);
    out += ", " + Field("results", t.valid);
    out += ", " + Field("hosts", t.hosts);
    out += "}";
  }
  out += "\n]}\n";
  return out;
}

std::string Gzip(std::string_view bytes, std::string* out) {
  out->clear();
  // zlib counts in 32 bits; a feed is far smaller.
  if (bytes.size() > (1ull << 31)) return "the feed is too large to compress";
  z_stream z{};
  // 15 + 16: a gzip header and trailer around the deflate stream.
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return "zlib cannot start";
  // deflateBound gives the largest output deflate can make for this input, so one Z_FINISH call
  // can end the stream, and resize then drops the unused tail.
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
