/*
 * Checks a request body against the fixed packet layouts. InspectRequest reads the type word and
 * the length that type demands, then hands off to one Inspect function per type. That function
 * reads big-endian words at fixed offsets through a Checker, which appends " name=value" to the
 * Inspection's fields and a hyphenated problem name for each value that is off. The answerable
 * flag is set once type and length fit; field faults are only listed and leave it set. RequestPath
 * and LogEscape serve the logging and routing of requests.
 */
#include "serverwire/packet_check.h"

#include <bit>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "protocol/packets.h"
#include "serverwire/user_tag.h"
#include "serverwire/wire.h"

namespace {

// How far an assignment request's challenge may be from the server's clock.
constexpr int64_t kChallengeSlack = 86400;

// InspectRequest builds one only after the body's length matches its type, so each read uses an
// offset within that layout.
class Checker {
 public:
  Checker(std::string_view body, Inspection* out) : p_(body), out_(out) {}

  void Fault(std::string name) { out_->problems.push_back(std::move(name)); }

  void Field(const char* name, const std::string& value) {
    out_->fields += std::string(" ") + name + "=" + value;
  }

  // With a null name the word is read but not logged; InspectServerHeader reads the server address
  // this way, since it only compares it.
  uint32_t Word(const char* name, size_t at) {
    uint32_t v = WireBE32(p_, at);
    if (name != nullptr) Field(name, std::to_string(v));
    return v;
  }

  uint64_t Long(const char* name, size_t at) {
    uint64_t v = WireBE64(p_, at);
    if (name != nullptr) Field(name, std::to_string(v));
    return v;
  }

  // E.g. a word at offset 8 holding 2 where 1 is wanted yields "word8-is-2-not-1".
  void Fixed(size_t at, uint32_t expected) {
    uint32_t v = WireBE32(p_, at);
    if (v != expected) {
      Fault("word" + std::to_string(at) + "-is-" + std::to_string(v) + "-not-" +
            std::to_string(expected));
    }
  }

  // Stops at the first nonzero byte and names the range inclusively: Zero(4, 16) faults as
  // "bytes4-15-not-zero". An empty range checks nothing.
  void Zero(size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (p_[i] != 0) {
        Fault("bytes" + std::to_string(from) + "-" + std::to_string(to - 1) +
              "-not-zero");
        return;
      }
    }
  }

  // A NUL-terminated text zero-filled behind the text; returns the text.
  std::string_view Text(const char* name, size_t at, size_t size) {
    std::string_view field = p_.substr(at, size);
    size_t end = field.find('\0');
    // Without a NUL the whole field is taken as the text.
    if (end == std::string_view::npos) {
      Fault(std::string(name) + "-not-terminated");
      end = size;
    } else if (field.find_first_not_of('\0', end) != std::string_view::npos) {
      Fault(std::string(name) + "-not-zero-filled");
    }
    Field(name, LogEscape(field.substr(0, end)));
    return field.substr(0, end);
  }

  void Version(size_t at) {
    // The expected field is the version text padded with zeros to its full size, so trailing bytes
    // after the text fault too.
    char expected[AR_VERSION_TEXT_SIZE] = {};
    std::memcpy(expected, CLIENT_VERSION_TEXT, std::strlen(CLIENT_VERSION_TEXT));
    if (p_.substr(at, AR_VERSION_TEXT_SIZE) !=
        std::string_view(expected, sizeof expected)) {
      Fault("version-text");
    }
  }

  void MachineId(size_t at) {
    out_->machineId = Word("machine", at);
    if (out_->machineId < 1 || out_->machineId > 8) Fault("machine-id-out-of-range");
  }

  // Work requests and uploads carry the user ID plus the machine ID.
  void UserMachineSum(size_t at) {
    uint64_t sum = WireBE64(p_, at);
    out_->userId = sum - out_->machineId;
    Field("user", UserTag(out_->userId));
  }

  void ClientType16(size_t at) {
    if (Word("ctype", at) > 0xFFFF) Fault("client-type-above-16-bits");
  }

 private:
  std::string_view p_;
  Inspection* out_;
};

// Unlike the header packets, the user ID is stored here as sent, with no machine ID added.
void InspectAssignment(Checker& c, std::string_view p, Inspection* out, int64_t now) {
  c.Zero(4, AR_BENCHMARK);
  c.Long("bench", AR_BENCHMARK);
  out->userId = WireBE64(p, AR_USER_ID);
  c.Field("user", UserTag(out->userId));
  c.Version(AR_VERSION_TEXT);
  c.Fixed(AR_ONE_A, 1);
  c.Word("proc", AR_PROCESSOR);
  c.Fixed(AR_ONE_B, 1);
  c.Word("os", AR_OS);
  out->userName = c.Text("name", AR_USER_NAME, AR_TEXT_SIZE);
  out->team = c.Text("team", AR_TEAM, AR_TEXT_SIZE);
  c.Long("memory", AR_MEMORY);
  c.Field("ctype", std::to_string(WireBE16(p, AR_CLIENT_TYPE)));
  c.Field("subtype", std::to_string(WireBE16(p, AR_CLIENT_SUBTYPE)));
  char fraction[32];
  std::snprintf(
      fraction, sizeof fraction, "%g",
      static_cast<double>(std::bit_cast<float>(WireBE32(p, AR_PERFORMANCE_FRACTION))));
  c.Field("perf", fraction);
  c.Word("up", AR_UPLOAD_KBPS);
  c.Word("down", AR_DOWNLOAD_KBPS);
  c.Fixed(AR_ONE_C, 1);
  out->challenge = c.Word("challenge", AR_CHALLENGE);
  // The challenge is the low 32 bits of the client's seconds since 2000.
  int64_t drift = static_cast<int32_t>(out->challenge - static_cast<uint32_t>(now));
  if (drift < -kChallengeSlack || drift > kChallengeSlack)
    c.Fault("challenge-not-current-time");
  c.Zero(AR_CHALLENGE + 4, ASSIGNMENT_REQUEST_SIZE);
}

// Carries no user ID or challenge; the bytes before the version text and after the team must all
// be zero.
void InspectUserId(Checker& c, Inspection* out) {
  c.Zero(4, AR_VERSION_TEXT);
  c.Version(AR_VERSION_TEXT);
  c.Fixed(AR_ONE_A, 1);
  c.Word("proc", AR_PROCESSOR);
  c.Fixed(AR_ONE_B, 1);
  c.Word("os", AR_OS);
  out->userName = c.Text("name", AR_USER_NAME, AR_TEXT_SIZE);
  out->team = c.Text("team", AR_TEAM, AR_TEXT_SIZE);
  c.Zero(AR_TEAM + AR_TEXT_SIZE, USER_ID_REQUEST_SIZE);
}

// The fields a work request and an upload share.
void InspectServerHeader(Checker& c, Inspection* out, uint32_t localAddress) {
  c.Fixed(SH_VERSION, CLIENT_VERSION_NUMBER);
  c.Zero(16, SH_MACHINE_ID);
  c.MachineId(SH_MACHINE_ID);
  if (c.Word(nullptr, SH_SERVER_ADDRESS) != localAddress) c.Fault("server-address");
  c.Zero(SH_SERVER_ADDRESS + 4, SH_USER_NAME);
  out->userName = c.Text("name", SH_USER_NAME, SH_TEXT_SIZE);
  out->team = c.Text("team", SH_TEAM, SH_TEXT_SIZE);
  c.UserMachineSum(SH_USER_MACHINE_SUM);
  c.Fixed(SH_ONE_A, 1);
  c.Fixed(SH_ONE_B, 1);
  c.Word("proc", SH_PROCESSOR);
  c.Word("os", SH_OS);
  c.Fixed(SH_OS + 4, 0);
  c.ClientType16(SH_CLIENT_TYPE);
  c.Zero(SH_ASSIGN_WORD2 + 4, SERVER_HEADER_SIZE);
}

// The payload size word must be 0, since a work request carries no payload.
void InspectWork(Checker& c, Inspection* out, uint32_t localAddress) {
  uint32_t kind = c.Word("kind", SH_VALUE);
  if (kind != WORK_KIND_STANDARD && kind != WORK_KIND_TYPE2) c.Fault("request-kind");
  c.Fixed(SH_PAYLOAD_SIZE, 0);
  InspectServerHeader(c, out, localAddress);
  c.Long("bench", SH_BENCHMARK);
  c.Word("done", SH_DONE_COUNT);
  c.Fixed(SH_WORK_FLAG, 1);
  out->word1 = c.Word("word1", SH_ASSIGN_WORD1);
  out->word2 = c.Word("word2", SH_ASSIGN_WORD2);
}

// Both size faults can fire at once: a declared size above PAYLOAD_MAX that also differs from the
// bytes actually sent.
void InspectUpload(Checker& c, std::string_view p, Inspection* out,
                   uint32_t localAddress) {
  char core[16];
  out->coreNumber = WireBE32(p, SH_VALUE);
  std::snprintf(core, sizeof core, "%x", out->coreNumber);
  c.Field("core", core);
  out->declaredSize = c.Word("size", SH_PAYLOAD_SIZE);
  InspectServerHeader(c, out, localAddress);
  c.Zero(SH_BENCHMARK, SH_ONE_A);
  c.Fixed(SH_DONE_COUNT, 0);
  c.Fixed(SH_WORK_FLAG, 0);
  c.Fixed(SH_ASSIGN_WORD1, 0);
  c.Fixed(SH_ASSIGN_WORD2, 0);
  out->payload = p.substr(SERVER_HEADER_SIZE);
  if (out->declaredSize > PAYLOAD_MAX) c.Fault("payload-above-limit");
  if (out->declaredSize != out->payload.size()) c.Fault("payload-size-mismatch");
}

// The length a packet of this type must have; 0 for an unknown type.
size_t ExpectedLength(uint32_t type, size_t length) {
  switch (type) {
    case PACKET_ASSIGNMENT_REQUEST:
      return ASSIGNMENT_REQUEST_SIZE;
    case PACKET_USER_ID_REQUEST:
      return USER_ID_REQUEST_SIZE;
    case PACKET_WORK_REQUEST:
      return SERVER_HEADER_SIZE;
    case PACKET_RESULT_UPLOAD:
      return length < SERVER_HEADER_SIZE ? SERVER_HEADER_SIZE : length;
    default:
      return 0;
  }
}

}  // namespace

Inspection InspectRequest(std::string_view body, uint32_t localAddress,
                          int64_t nowSince2000) {
  Inspection out{};
  out.fields = " bytes=" + std::to_string(body.size());
  // Each early return leaves answerable false and the role unset.
  if (body.size() < 4) {
    out.problems.push_back("shorter-than-a-type-word");
    return out;
  }
  out.type = WireBE32(body, 0);
  out.fields += " type=" + std::to_string(out.type);
  size_t expected = ExpectedLength(out.type, body.size());
  if (expected == 0) {
    out.problems.push_back("unknown-type");
    return out;
  }
  if (body.size() != expected) {
    out.problems.push_back("length-not-" + std::to_string(expected));
    return out;
  }
  out.answerable = true;
  Checker c(body, &out);
  switch (out.type) {
    case PACKET_ASSIGNMENT_REQUEST:
      out.role = Role::Assign;
      InspectAssignment(c, body, &out, nowSince2000);
      break;
    case PACKET_USER_ID_REQUEST:
      out.role = Role::UserId;
      InspectUserId(c, &out);
      break;
    case PACKET_WORK_REQUEST:
      out.role = Role::Work;
      InspectWork(c, &out, localAddress);
      break;
    // Only an upload gets here, since ExpectedLength returned 0 for every other type.
    default:
      out.role = Role::Upload;
      InspectUpload(c, body, &out, localAddress);
      break;
  }
  return out;
}

const char* RoleName(Role role) {
  switch (role) {
    case Role::Assign:
      return "assign";
    case Role::UserId:
      return "id";
    case Role::Work:
      return "work";
    case Role::Upload:
      return "upload";
    case Role::Core:
      return "core";
  }
  return "?";
}

std::string RequestPath(const std::string& target) {
  static constexpr std::string_view kScheme = "http://";
  if (target.size() < kScheme.size()) return target;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(target[i])) != kScheme[i]) return target;
  }
  size_t slash = target.find('/', kScheme.size());
  return slash == std::string::npos ? "/" : target.substr(slash);
}

std::string LogEscape(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned char b : bytes) {
    // Spaces, control bytes, bytes above 0x7E and '%' itself become %XX, so an escaped value never
    // splits the space-separated fields, and each '%' in the output starts an escape.
    if (b > 0x20 && b < 0x7F && b != '%') {
      text += static_cast<char>(b);
    } else {
      text += '%';
      text += kHex[b >> 4];
      text += kHex[b & 0xF];
    }
  }
  return text;
}
