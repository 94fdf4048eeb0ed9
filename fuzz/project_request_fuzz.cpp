// The project server's request readers on any body: each input is posted to
// a tvx-projectd running in this process on a scratch SQLite store, and read
// by InspectRequest directly. Properties: the server answers every body
// (it never crashes or hangs); a 200 carries exactly the reply its packet
// type calls for (an assignment 272 bytes with the genuine challenge answer,
// a user ID 8 bytes and never 0, work a 512-byte header of type 200 or 460,
// an upload reply 512 bytes with one of the codes the client knows); any
// other status is 400, 413 or 503 with no body; InspectRequest calls a body
// answerable only at its type's length, and its views lie inside the body.
#include <httplib.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "projectserver/project_server.h"
#include "projectserver/store.h"
#include "serverwire/packet_check.h"

namespace {

int port = 0;

uint32_t BE32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

void PutBE32(std::string* s, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) (*s)[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

bool Within(std::string_view part, const std::string& whole) {
  return part.empty() || (part.data() >= whole.data() &&
                          part.data() + part.size() <= whole.data() + whole.size());
}

void CheckInspection(const std::string& body) {
  Inspection in = InspectRequest(body, 0x7F000001, 0);
  if (in.answerable) {
    const uint32_t type = BE32(body, 0);
    FUZZ_CHECK((type == 10 || type == 11) ? body.size() == 432
               : type == 100              ? body.size() == 512
                                          : type == 300 && body.size() >= 512);
  }
  FUZZ_CHECK(Within(in.payload, body) && Within(in.userName, body) && Within(in.team, body));
}

void CheckReply(const std::string& body, const httplib::Result& r) {
  FUZZ_CHECK(r);
  if (r->status != 200) {
    FUZZ_CHECK(r->status == 400 || r->status == 413 || r->status == 503);
    FUZZ_CHECK(r->body.empty());
    return;
  }
  FUZZ_CHECK(body.size() >= 4);
  switch (BE32(body, 0)) {
    case 10: {
      FUZZ_CHECK(r->body.size() == 272);
      const uint32_t challenge = BE32(body, 204);
      FUZZ_CHECK(BE32(r->body, 260) == ((challenge + 0x1B873593u) ^ 0x5BD1E995u));
      break;
    }
    case 11:
      FUZZ_CHECK(r->body.size() == 8 && r->body != std::string(8, '\0'));
      break;
    case 100: {
      FUZZ_CHECK(r->body.size() >= 512);
      const uint32_t type = BE32(r->body, 0);
      FUZZ_CHECK(type == 200 || (type == 460 && r->body.size() == 512));
      break;
    }
    case 300: {
      FUZZ_CHECK(r->body.size() == 512);
      const uint32_t code = BE32(r->body, 0);
      FUZZ_CHECK(code == 400 || code == 404 || code == 430 || code == 434 || code == 440 ||
                 code == 450 || code == 454);
      break;
    }
    default:
      FUZZ_CHECK(false);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::EnterScratchFolder();
  fuzz::SilenceStandardOutput();
  std::string error;
  std::unique_ptr<Store> store = Store::OpenAndMigrate("project.db", &error);
  if (!store) fuzz::Fail(__FILE__, __LINE__, error.c_str());
  for (int i = 0; i < 4; ++i) {
    uint64_t n = 0;
    store->AddUnit({0xD1, "payload", 60, "core"}, 0, &n);
  }
  ProjectSetup setup;
  setup.db = "project.db";
  setup.coresFolder = ".";
  setup.assign1Port = 0;
  setup.assign2Port = 0;
  setup.readyPath = "ready";
  static ProjectServer server(setup);
  error = server.Start();
  if (!error.empty()) fuzz::Fail(__FILE__, __LINE__, error.c_str());
  const std::string ready = fuzz::ReadWholeFile("ready");
  port = std::atoi(ready.c_str() + ready.find('=') + 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  // A current challenge, so that the rest of an assignment request is read.
  if (body.size() == 432 && BE32(body, 0) == 10)
    PutBE32(&body, 204, static_cast<uint32_t>(std::time(nullptr) - 946684800));
  CheckInspection(body);
  httplib::Client client("127.0.0.1", port);
  CheckReply(body, client.Post("/", body, "application/octet-stream"));
  return 0;
}
