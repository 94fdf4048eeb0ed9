#include "serverwire/http_head.h"

#include <cctype>

namespace {

// The characters of a method or header name (a "token").
bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (std::isalnum(c) == 0 &&
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) ==
            std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX as its byte; a '%' not followed by two hex digits stays as it is.
std::string PercentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
        HexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The next line of head from *at, without its line end.
std::string_view NextLine(std::string_view head, size_t* at) {
  size_t end = head.find('\n', *at);
  if (end == std::string_view::npos) end = head.size();
  std::string_view line = head.substr(*at, end - *at);
  *at = end + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// "METHOD TARGET HTTP/1.x". 0 or the status to refuse with.
int ParseRequestLine(std::string_view line, RequestHead* out) {
  const size_t first = line.find(' ');
  const size_t second = line.rfind(' ');
  if (first == std::string_view::npos || second == first) return 400;
  std::string_view method = line.substr(0, first);
  std::string_view target = line.substr(first + 1, second - first - 1);
  std::string_view version = line.substr(second + 1);
  if (!IsToken(method) || target.empty()) return 400;
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7F) return 400;
  }
  if (version.size() != 8 || !version.starts_with("HTTP/")) return 400;
  if (version != "HTTP/1.0" && version != "HTTP/1.1") return 505;
  out->method = method;
  out->target = target;
  out->path = PercentDecoded(target.substr(0, target.find('?')));
  return 0;
}

// A Content-Length value: decimal digits only, no sign, no blank inside. 0
// with *length set, else the status to refuse with (a number of more than
// 18 digits is larger than any body taken).
int ParseLength(std::string_view text, uint64_t* length) {
  if (text.empty()) return 400;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 400;
    if (text.size() <= 18) v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (text.size() > 18) return 413;
  *length = v;
  return 0;
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

}  // namespace

size_t RequestHeadEnd(std::string_view bytes, size_t from) {
  // The shortest end, "\n\n", may have begun up to two bytes back.
  for (size_t i = from >= 2 ? from - 2 : 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\n') continue;
    if (i + 1 < bytes.size() && bytes[i + 1] == '\n') return i + 2;
    if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n')
      return i + 3;
  }
  return std::string_view::npos;
}

int ParseRequestHead(std::string_view head, uint64_t largestBody, RequestHead* out) {
  *out = RequestHead{};
  size_t at = 0;
  if (int refused = ParseRequestLine(NextLine(head, &at), out); refused != 0)
    return refused;
  bool haveLength = false;
  while (at < head.size()) {
    std::string_view line = NextLine(head, &at);
    if (line.empty()) break;
    const size_t colon = line.find(':');
    // A folded line or a blank before the colon could be read two ways.
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return 400;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = Trim(line.substr(colon + 1));
    if (SameName(name, "Transfer-Encoding")) return 411;
    if (!SameName(name, "Content-Length")) continue;
    uint64_t length = 0;
    if (int refused = ParseLength(value, &length); refused != 0) return refused;
    if (haveLength && length != out->contentLength) return 400;
    haveLength = true;
    out->contentLength = length;
  }
  if (out->contentLength > largestBody) return 413;
  return 0;
}

std::string ReplyHead(int status, uint64_t length, std::string_view contentType) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
                     "\r\nContent-Length: " + std::to_string(length) + "\r\n";
  if (!contentType.empty()) head += "Content-Type: " + std::string(contentType) + "\r\n";
  return head + "Connection: close\r\n\r\n";
}
