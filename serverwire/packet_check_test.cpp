#include "serverwire/packet_check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "serverwire/test_packets.h"
#include "serverwire/user_tag.h"

namespace {

using namespace test_packets;

constexpr uint32_t kLocal = kLoopback;
constexpr int64_t kNow = 850729350;  // seconds since 2000
constexpr uint64_t kUser = 0xD00BDBC08F22D6A4ull;

std::string AssignmentRequest() {
  return test_packets::AssignmentRequest(kUser, kNow);
}
std::string UserIdRequest() {
  return test_packets::UserIdRequest();
}
std::string WorkRequest() {
  return test_packets::WorkRequest(kUser, 2, 17, 0xCAFEF00D);
}
std::string Upload(const std::string& result) {
  return test_packets::Upload(kUser, 2, 0xd1, result);
}

TEST(InspectTest, WellFormedPacketsPassAndYieldTheirFields) {
  Inspection a = InspectRequest(AssignmentRequest(), kLocal, kNow);
  EXPECT_TRUE(a.answerable);
  EXPECT_EQ(a.role, Role::Assign);
  EXPECT_TRUE(a.problems.empty()) << a.problems[0];
  EXPECT_EQ(a.userId, kUser);
  EXPECT_EQ(a.challenge, static_cast<uint32_t>(kNow));
  for (const std::string& field :
       std::vector<std::string>{" name=volunteer", " team=42", " ctype=2", " subtype=2",
                            " perf=1", " memory=8589934592", " user=" + UserTag(kUser)}) {
    EXPECT_NE(a.fields.find(field), std::string::npos) << field << " in" << a.fields;
  }

  Inspection id = InspectRequest(UserIdRequest(), kLocal, kNow);
  EXPECT_TRUE(id.answerable);
  EXPECT_EQ(id.role, Role::UserId);
  EXPECT_TRUE(id.problems.empty()) << id.problems[0];

  Inspection w = InspectRequest(WorkRequest(), kLocal, kNow);
  EXPECT_TRUE(w.answerable);
  EXPECT_EQ(w.role, Role::Work);
  EXPECT_TRUE(w.problems.empty()) << w.problems[0];
  EXPECT_EQ(w.userId, kUser);  // the sum less the machine ID
  EXPECT_EQ(w.machineId, 2u);
  EXPECT_EQ(w.word1, 17u);
  EXPECT_EQ(w.word2, 0xCAFEF00Du);
  EXPECT_NE(w.fields.find(" done=1"), std::string::npos);

  const std::string upload = Upload("result bytes");  // the payload is a view into it
  Inspection u = InspectRequest(upload, kLocal, kNow);
  EXPECT_TRUE(u.answerable);
  EXPECT_EQ(u.role, Role::Upload);
  EXPECT_TRUE(u.problems.empty()) << u.problems[0];
  EXPECT_EQ(u.coreNumber, 0xd1u);
  EXPECT_EQ(u.declaredSize, 12u);
  EXPECT_EQ(u.payload, "result bytes");
  EXPECT_EQ(u.userId, kUser);
}

struct Fault {
  const char* what;
  std::string (*packet)();
  size_t offset;
  char byte;
  const char* problem;
};

std::string SmallUpload() {
  return Upload("r");
}

TEST(InspectTest, EachLayoutFaultIsNamed) {
  const Fault faults[] = {
      {"assignment: word 4", AssignmentRequest, 7, 1, "bytes4-7-not-zero"},
      {"assignment: version", AssignmentRequest, 27, '1', "version-text"},
      {"assignment: version tail", AssignmentRequest, 31, 'x', "version-text"},
      {"assignment: one at 32", AssignmentRequest, 35, 2, "word32-is-2-not-1"},
      {"assignment: one at 40", AssignmentRequest, 43, 0, "word40-is-0-not-1"},
      {"assignment: one at 200", AssignmentRequest, 203, 0, "word200-is-0-not-1"},
      {"assignment: name behind NUL", AssignmentRequest, 100, 'x',
       "name-not-zero-filled"},
      {"assignment: team tail", AssignmentRequest, 175, 'x', "team-not-zero-filled"},
      {"assignment: challenge", AssignmentRequest, 204, 0x7F,
       "challenge-not-current-time"},
      {"assignment: tail", AssignmentRequest, 431, 1, "bytes208-431-not-zero"},
      {"user ID: bytes 4..23", UserIdRequest, 20, 1, "bytes4-23-not-zero"},
      {"user ID: tail", UserIdRequest, 300, 1, "bytes176-431-not-zero"},
      {"work: kind", WorkRequest, 7, 102, "request-kind"},
      {"work: version", WorkRequest, 11, 0, "word8-is-256-not-400"},
      {"work: size", WorkRequest, 15, 1, "word12-is-1-not-0"},
      {"work: zero 16..83", WorkRequest, 50, 1, "bytes16-83-not-zero"},
      {"work: machine", WorkRequest, 87, 9, "machine-id-out-of-range"},
      {"work: address", WorkRequest, 91, 2, "server-address"},
      {"work: zero 92..159", WorkRequest, 159, 1, "bytes92-159-not-zero"},
      {"work: user name tail", WorkRequest, 223, 'x', "name-not-zero-filled"},
      {"work: zero at 320", WorkRequest, 323, 1, "word320-is-1-not-0"},
      {"work: client type", WorkRequest, 329, 1, "client-type-above-16-bits"},
      {"work: flag at 332", WorkRequest, 335, 0, "word332-is-0-not-1"},
      {"work: tail", WorkRequest, 511, 1, "bytes344-511-not-zero"},
      {"upload: benchmark", SmallUpload, 300, 1, "bytes296-303-not-zero"},
      {"upload: done count", SmallUpload, 327, 1, "word324-is-1-not-0"},
      {"upload: flag", SmallUpload, 335, 1, "word332-is-1-not-0"},
      {"upload: words", SmallUpload, 339, 1, "word336-is-1-not-0"},
      {"upload: size", SmallUpload, 15, 2, "payload-size-mismatch"},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.what);
    std::string p = f.packet();
    p[f.offset] = f.byte;
    Inspection in = InspectRequest(p, kLocal, kNow);
    EXPECT_TRUE(in.answerable);
    ASSERT_EQ(in.problems.size(), 1u) << (in.problems.empty() ? "none" : in.problems[0]);
    EXPECT_EQ(in.problems[0], f.problem);
  }
}

TEST(InspectTest, UploadSizeAboveTheLimitIsNamedWithTheMismatch) {
  std::string p = Upload("r");
  Put32(&p, 12, 5242881);
  Inspection in = InspectRequest(p, kLocal, kNow);
  EXPECT_TRUE(in.answerable);
  EXPECT_EQ(in.problems,
            (std::vector<std::string>{"payload-above-limit", "payload-size-mismatch"}));
}

TEST(InspectTest, UserNameFilledToTheLastByteIsNotTerminated) {
  std::string p = AssignmentRequest();
  std::memset(p.data() + 48, 'n', 64);
  Inspection in = InspectRequest(p, kLocal, kNow);
  ASSERT_EQ(in.problems.size(), 1u);
  EXPECT_EQ(in.problems[0], "name-not-terminated");
}

TEST(InspectTest, ChallengeNearTheClockPassesEitherWay) {
  for (int64_t drift : {-86400LL, -1LL, 0LL, 1LL, 86400LL}) {
    std::string p = AssignmentRequest();
    Put32(&p, 204, static_cast<uint32_t>(kNow + drift));
    EXPECT_TRUE(InspectRequest(p, kLocal, kNow).problems.empty()) << drift;
  }
  std::string p = AssignmentRequest();
  Put32(&p, 204, static_cast<uint32_t>(kNow + 946684800));  // seconds since 1970
  EXPECT_EQ(InspectRequest(p, kLocal, kNow).problems.size(), 1u);
}

struct Shape {
  const char* what;
  uint32_t type;
  size_t length;
  bool answerable;
  const char* problem;  // nullptr: none
};

TEST(InspectTest, TypeAndLengthDecideWhetherThereIsAnAnswer) {
  const Shape shapes[] = {
      {"assignment short", 10, 431, false, "length-not-432"},
      {"assignment long", 10, 433, false, "length-not-432"},
      {"user ID as 512", 11, 512, false, "length-not-432"},
      {"work as 432", 100, 432, false, "length-not-512"},
      {"upload without its header", 300, 511, false, "length-not-512"},
      {"unknown type", 200, 512, false, "unknown-type"},
      {"stored type", 500, 512, false, "unknown-type"},
      {"upload header alone", 300, 512, true, nullptr},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.what);
    std::string p(s.length, '\0');
    Put32(&p, 0, s.type);
    Inspection in = InspectRequest(p, kLocal, kNow);
    EXPECT_EQ(in.answerable, s.answerable);
    if (s.problem != nullptr) {
      ASSERT_FALSE(in.problems.empty());
      EXPECT_EQ(in.problems[0], s.problem);
    }
  }
  for (size_t length : {0, 1, 3}) {
    Inspection in = InspectRequest(std::string(length, '\0'), kLocal, kNow);
    EXPECT_FALSE(in.answerable);
    EXPECT_EQ(in.problems, std::vector<std::string>{"shorter-than-a-type-word"});
  }
}

TEST(InspectTest, RequestPathOfBothTargetForms) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},
      {"/cores/Core_d1.tvx", "/cores/Core_d1.tvx"},
      {"http://127.0.0.1:8080/", "/"},
      {"HTTP://h/cores/Core_7a.tvx", "/cores/Core_7a.tvx"},
      {"http://127.0.0.1:8080", "/"},
      {"http:/x", "http:/x"},
      {"", ""},
  };
  for (const auto& [target, path] : cases) EXPECT_EQ(RequestPath(target), path) << target;
}

TEST(InspectTest, LogTextHasNoBlanksOrControlBytes) {
  EXPECT_EQ(LogEscape(""), "");
  EXPECT_EQ(LogEscape("plain-Text_1.0"), "plain-Text_1.0");
  EXPECT_EQ(LogEscape("two words"), "two%20words");
  EXPECT_EQ(LogEscape("50%"), "50%25");
  EXPECT_EQ(LogEscape(std::string("a\0\n\x7f\xff", 5)), "a%00%0A%7F%FF");
}

}  // namespace
