// The queue listing, line by line. Dates come from the platform's own
// calendar (gmtime), not from the runtime's.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "queue/queue.h"
#include "queue/queue_test_support.h"

namespace {

using queue_test::CaptureLog;
using queue_test::NewQueue;
using queue_test::PlatformCalendar;
using queue_test::QueuePtr;

// Each test runs in the scratch directory the fixture provides.
class QueueListTest : public queue_test::ScratchDirTest {};

// Splits the captured log at newlines, which getline drops, so each entry is one listing line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Writes the fields the listing reads into the work header, using the same word accessors the
// listing uses.
void SetUnit(QueueSlot* slot, uint32_t state, const char* coreName, uint32_t coreNumber,
             uint32_t address, uint32_t port, int64_t received) {
  slot->state = state;
  // The name is copied with its terminator.
  memcpy(slot->workHeader + WORK_HEADER_CORE_NAME, coreName, strlen(coreName) + 1);
  WorkHeaderSet32(slot, WORK_HEADER_CORE_NUMBER, coreNumber);
  WorkHeaderSet32(slot, WORK_HEADER_RESULT_ADDRESS, address);
  WorkHeaderSet32(slot, WORK_HEADER_RESULT_PORT, port);
  // The fraction is nonzero, and the expected lines show that it does not change the printed
  // second.
  slot->receivedTime = {received, 0x8000000000000000u};
}

// A fresh queue lists the two headers, then ten EMPTY lines, with the star on slot 00.
TEST_F(QueueListTest, NewQueueListsTenEmptySlotsWithTheStarOnTheFirst) {
  QueuePtr queue(NewQueue());
  int status = -1;
  const std::string printed = CaptureLog([&] { status = QueueList(queue.get()); });
  EXPECT_EQ(status, 0);
  std::string expected = "Printing Queue Information\nCURRENT QUEUE: \n00 *EMPTY    \n";
  // Slots 1 to 9 have a space where the star would be.
  for (int i = 1; i < 10; ++i)
    expected.append("0").append(std::to_string(i)).append("  EMPTY    \n");
  EXPECT_EQ(printed, expected);
}

TEST_F(QueueListTest, EveryStateIsListedWithItsDetails) {
  // Times of 2001 and 2003, in seconds since 2000.
  constexpr int64_t kReceived = 86400 * 400 + 3600 * 13 + 60 * 5 + 9;
  // 1100 days plus 23:59:58 falls late on a day in 2003, which tests the two-digit time fields at
  // their top values.
  constexpr int64_t kCompleted = 86400 * 1100 + 3600 * 23 + 60 * 59 + 58;
  constexpr int64_t kDeadline = 86400 * 31 + 60 * 7 + 1;

  QueuePtr queue(NewQueue());
  queue->currentSlot = 2;
  SetUnit(&queue->slots[1], READY, "Gromit", 0x7a, 0xC0A80102, 8080, kReceived);
  queue->slots[1].hasDeadline = 1;
  queue->slots[1].deadlineTime = {kDeadline, 0};
  SetUnit(&queue->slots[2], ACTIVE, "TinkerCore v2", 0x1F, 0x0A000001, 80, kReceived + 1);
  queue->slots[2].hasDeadline = 1;
  queue->slots[2].deadlineTime = {kDeadline, 0};
  SetUnit(&queue->slots[3], READY, "NoDeadline", 0x65, 0x7F000001, 443, kReceived);
  // Address 0xFFFFFFFE and port 65535 check that the top values print as unsigned numbers.
  SetUnit(&queue->slots[4], DONE, "Gromit", 0x7a, 0xFFFFFFFE, 65535, kReceived);
  queue->slots[4].completedTime = {kCompleted, 0};
  queue->slots[4].hasDeadline = 1;  // a DONE line shows the completion instead
  // The details of the FETCHING unit are set but must not show.
  SetUnit(&queue->slots[5], FETCHING, "Ignored", 1, 1, 1, kReceived);
  // State 9 lies past every named state.
  SetUnit(&queue->slots[7], 9, "Odd", 0xABC, 0x01020304, 7, kReceived);
  queue->slots[7].hasDeadline = 1;  // an unknown state shows no deadline

  const std::string printed = CaptureLog([&] { QueueList(queue.get()); });
  const std::string received = PlatformCalendar(kReceived, true);
  const std::string deadline = PlatformCalendar(kDeadline, false);
  // Names shorter than ten characters are right-aligned by the width of 10, while "TinkerCore v2"
  // prints whole.
  const std::vector<std::string> expected = {
      "Printing Queue Information",
      "CURRENT QUEUE: ",
      "00  EMPTY    ",
      "01  READY     \"    Gromit\" (7a) 192.168.1.2:8080  " + received + " | " +
          deadline,
      "02 *ACTIVE    \"TinkerCore v2\" (1f) 10.0.0.1:80  " +
          PlatformCalendar(kReceived + 1, true) + " | " + deadline,
      "03  READY     \"NoDeadline\" (65) 127.0.0.1:443  " + received,
      "04  DONE      \"    Gromit\" (7a) 255.255.255.254:65535  " + received + "->" +
          PlatformCalendar(kCompleted, true),
      "05  FETCHING ",
      "06  EMPTY    ",
      "07  UNKNOWN:09 \"       Odd\" (abc) 1.2.3.4:7  " + received,
      "08  EMPTY    ",
      "09  EMPTY    ",
  };
  EXPECT_EQ(Lines(printed), expected);
  // 2000 is a leap year of 366 days, so day 400 is day 34 of 2001, which is February 4.
  EXPECT_EQ(received, "February 4 13:05:09");  // the oracle itself, once by hand
}

TEST_F(QueueListTest, CoreNamesAreNeverFormatsAndNeverReadPastTheirField) {
  QueuePtr queue(NewQueue());
  // A name made of conversion specifiers must print exactly as itself.
  SetUnit(&queue->slots[0], READY, "%s%n%x%%", 1, 0x01010101, 1, 0);
  // A name filling all 224 bytes has no terminator; the deadline word after
  // it must not show.
  SetUnit(&queue->slots[1], READY, "", 2, 0x02020202, 2, 0);
  // The expected line holds exactly the field's N characters, with nothing from the word stored
  // after it.
  memset(queue->slots[1].workHeader + WORK_HEADER_CORE_NAME, 'N',
         WORK_HEADER_CORE_NAME_SIZE);
  WorkHeaderSet32(&queue->slots[1], WORK_HEADER_DEADLINE_SECONDS, 0x5A5A5A5A);

  const std::vector<std::string> lines =
      Lines(CaptureLog([&] { QueueList(queue.get()); }));
  // The listing has two header lines and ten slot lines.
  ASSERT_EQ(lines.size(), 12u);
  // Both units were received at time 0, so both lines end with the same date.
  const std::string zero = PlatformCalendar(0, true);
  EXPECT_EQ(lines[2], "00 *READY     \"  %s%n%x%%\" (1) 1.1.1.1:1  " + zero);
  EXPECT_EQ(lines[3],
            "01  READY     \"" + std::string(224, 'N') + "\" (2) 2.2.2.2:2  " + zero);
}

TEST_F(QueueListTest, TimesWithoutACalendarDateDoNotBreakTheListing) {
  QueuePtr queue(NewQueue());
  // INT64_MAX and INT64_MIN seconds have no calendar date. The test only requires the listing to
  // finish with all twelve lines and the unit details intact.
  SetUnit(&queue->slots[0], DONE, "Far", 1, 1, 1, INT64_MAX);
  queue->slots[0].completedTime = {INT64_MIN, 0};
  const std::vector<std::string> lines =
      Lines(CaptureLog([&] { QueueList(queue.get()); }));
  ASSERT_EQ(lines.size(), 12u);
  // Only the text before the dates is compared, since no date is fixed for these times.
  EXPECT_TRUE(lines[2].starts_with("00 *DONE      \"       Far\" (1) 0.0.0.1:1  "))
      << lines[2];
}

}  // namespace
