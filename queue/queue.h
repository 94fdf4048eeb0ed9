// The work queue: ten unit slots kept in one record that is also the exact
// image of "queue.dat".
//
// There is one WorkQueue for the life of the process (ClientQueue); start-up
// loads, converts or creates it and checks it, and every other part of the
// client works on that same record. The file is the last saved state of the
// record: every change that matters is followed by QueueSave.
//
// The record and the file are little-endian on every host. The structs below
// have exactly the file's offsets (no padding), so on a little-endian host
// the record in memory is the image itself; QueueSave and QueueLoad still
// convert field by field so that a big-endian build reads and writes the
// same bytes. The work server's header is kept as raw bytes in workHeader,
// its numbers already little-endian: read and write them through
// WorkHeaderGet32 and WorkHeaderSet32.
//
// Threads: the client thread and the autosend thread both change slots and
// save, and the core output thread reads. Every change of the record
// together with the save that follows it runs under the queue lock
// (QueueLock, or a QueueChangeGuard), and so does a reading on another
// thread that needs a consistent view. The lock is recursive: QueueSave and
// the operations below that change the record take it themselves, and a
// caller may hold it around several of them. Saving is durable: the image
// goes to a temporary file beside "queue.dat", is flushed and renamed over
// it, so that at every instant a whole old or a whole new queue is on disk;
// a crash in the middle may leave the temporary ("queue.dat.XXXXXX")
// behind.
//
// Records returned by QueueLoad and QueueCreate come from MemAlloc and are
// released with MemFree. Statuses are 0 for success and -1 for failure.
// Messages go to the log (output/log.h) at verbosity 3 unless said.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/time.h"

inline constexpr const char* QUEUE_FILE_NAME = "queue.dat";
inline constexpr uint32_t QUEUE_VERSION = 401;
inline constexpr uint32_t QUEUE_SLOT_COUNT = 10;
inline constexpr uint64_t QUEUE_FILE_SIZE = 7072;
inline constexpr uint64_t QUEUE_SLOT_SIZE = 704;

inline constexpr size_t CORE_LOCATION_SIZE = 127;  // not terminated when full
inline constexpr size_t WORK_HEADER_SIZE = 512;

// Offsets of the little-endian 32-bit words of a stored workHeader, and the
// room of the core's display name (terminated unless all of it is used).
inline constexpr uint32_t WORK_HEADER_TYPE = 0;  // 500 once stored
inline constexpr uint32_t WORK_HEADER_CORE_NUMBER = 4;
inline constexpr uint32_t WORK_HEADER_PAYLOAD_SIZE = 12;
inline constexpr uint32_t WORK_HEADER_RESULT_ADDRESS =
    88;  // first octet most significant
inline constexpr uint32_t WORK_HEADER_RESULT_PORT = 92;
inline constexpr uint32_t WORK_HEADER_CORE_NAME = 96;
inline constexpr size_t WORK_HEADER_CORE_NAME_SIZE = 224;
inline constexpr uint32_t WORK_HEADER_DEADLINE_SECONDS = 320;  // signed
inline constexpr uint32_t WORK_HEADER_STORED_TYPE = 500;

// A slot's state; the file may hold other values, which start-up removes
// (QueueCheck, client/queue_upkeep.h), so a state field is a plain 32-bit word.
enum SlotState : uint32_t {
  EMPTY = 0,     // free
  READY = 1,     // received (or interrupted), waiting for the core
  DONE = 2,      // finished; the result waits to be returned
  ACTIVE = 3,    // the core works on it; never saved as such
  FETCHING = 4,  // reserved while a work request is under way
};

struct QueueSlot {
  uint32_t state;
  uint32_t reserved;  // always 0
  TimeValue receivedTime;
  TimeValue completedTime;
  uint32_t hasDeadline;       // 1 when deadlineTime is meaningful
  uint32_t finishedNormally;  // the core ended the unit with its normal finish
  char coreLocation[CORE_LOCATION_SIZE];
  uint8_t locationFlags;
  uint8_t workHeader[WORK_HEADER_SIZE];
  TimeValue deadlineTime;
};

struct WorkQueue {
  uint32_t version;
  uint32_t currentSlot;  // 0..9; the main loop resets a larger stored value
  QueueSlot slots[QUEUE_SLOT_COUNT];
  float performanceFraction;  // running mean of the deadline time left
  uint32_t fractionCount;     // units in that mean, 0..4
  uint32_t downloadRate;      // bytes per second, running mean
  uint32_t downloadCount;
  uint32_t uploadRate;  // bytes per second, running mean
  uint32_t uploadCount;
};

static_assert(sizeof(QueueSlot) == QUEUE_SLOT_SIZE);
static_assert(sizeof(WorkQueue) == QUEUE_FILE_SIZE);

// The process's queue, set by start-up and never released.
extern WorkQueue* ClientQueue;

// The little-endian word at offset of a slot's workHeader (offset at most
// 508; a larger one reads 0 and writes nothing).
uint32_t WorkHeaderGet32(const QueueSlot* slot, uint32_t offset);
void WorkHeaderSet32(QueueSlot* slot, uint32_t offset, uint32_t value);

// The recursive lock that serialises changes of the record with their saves.
void QueueLock();
void QueueUnlock();

class QueueChangeGuard {
 public:
  QueueChangeGuard() { QueueLock(); }
  ~QueueChangeGuard() { QueueUnlock(); }
  QueueChangeGuard(const QueueChangeGuard&) = delete;
  QueueChangeGuard& operator=(const QueueChangeGuard&) = delete;
};

// --- The file ---

// Replaces "queue.dat" with the record's 7,072-byte image, every ACTIVE
// slot written as READY (the record keeps ACTIVE). 0, or -1 when the file
// cannot be written whole (the old file stays then, and the record keeps
// its changes for the next save).
int QueueSave(WorkQueue* queue);

// Why QueueLoad gave nothing, for QueueCreate.
inline constexpr int QUEUE_LOAD_MISSING = 1;     // no "queue.dat": a new installation
inline constexpr int QUEUE_LOAD_UNREADABLE = 2;  // refused to this process, or not a file
inline constexpr int QUEUE_LOAD_DAMAGED = 3;     // read, but too short or too old to use
// Nothing against the file: it could not be read for a passing cause (no
// descriptor or memory left, an input/output error), or its conversion
// could not be saved.
inline constexpr int QUEUE_LOAD_FAILED = 4;

// A new record read from "queue.dat", converted (and the file rewritten)
// when an older version wrote it. Nothing when the file cannot be opened, is
// shorter than its version's layout, or cannot be converted; *failure (when
// given) then says why. A version above 401 is read as this layout. A file
// that is there but cannot be read is logged with the system's reason; a
// missing one is not.
WorkQueue* QueueLoad(int* failure = nullptr);

// For QueueLoad: rebuilds the record from the older file whose version it
// holds (versions 300 to 400), zeroing everything that version did not
// have, and saves it in this layout. 0, or why it failed: DAMAGED when the
// version is below 300 or the file is short, what reading it again met, or
// FAILED when the converted queue cannot be saved.
int QueueConvert(WorkQueue* queue);

// Start-up when QueueLoad gave nothing, with the failure it reported: a new
// empty queue, saved. Only a missing file is simply replaced. An unreadable
// or damaged one is first renamed aside ("queue.dat.unreadable-<time>" or
// "queue.dat.damaged-<time>", logged); when that rename fails, or the load
// failed for a passing cause, the file is left as it is and the process
// ends with status -1, as it does when the new queue cannot be saved.
WorkQueue* QueueCreate(int failure = QUEUE_LOAD_MISSING);

// --- Reading a queue file without the client ---

// The calendar fields of a slot's time for display; never an out-of-range
// month, even for a time that gives no calendar date.
CalendarTime QueueCalendar(TimeValue t);

// What QueueFromImage makes of a file's bytes besides success: shorter than
// its version's layout, or of an older version, which only the client
// converts.
inline constexpr int QUEUE_IMAGE_SHORT = -1;
inline constexpr int QUEUE_IMAGE_OLD = -2;

// Decodes the size bytes of a queue file that the caller has read into
// *queue, without converting, saving or logging anything, so that a program
// beside a running client can show its queue. 0; QUEUE_IMAGE_SHORT or
// QUEUE_IMAGE_OLD with *queue zeroed. Bytes past the record are ignored, as
// QueueLoad ignores them.
int QueueFromImage(const uint8_t* image, uint64_t size, WorkQueue* queue);

// --- Slots ---

// Round-robin search for a slot in state, starting just after *position
// (at 0 when *position is 9 or out of range) and examining *position last.
// 0 with *position set, or -1 with *position unchanged.
int QueueFindNext(const WorkQueue* queue, uint32_t state, uint32_t* position);

// The number of slots in state.
uint32_t QueueCount(const WorkQueue* queue, uint32_t state);

// Marks slot index EMPTY and saves; the unit's files stay. The result of
// QueueSave, or -1 (nothing changed) when index is above 9.
int QueueFreeSlot(WorkQueue* queue, uint32_t index);

// The non-EMPTY slot received earliest (the lowest index on a tie; a
// receipt time in the future never counts). 0 with *index set, or -1.
int QueueFindOldest(const WorkQueue* queue, uint32_t* index);

// QueueFindOldest among the slots that can be given up without losing
// anything finished or in work: neither DONE nor ACTIVE. 0 with *index set,
// or -1 when there is none.
int QueueFindOldestDroppable(const WorkQueue* queue, uint32_t* index);

// DONE slots in the saved queue whose result server is address (IPv4, first
// octet most significant); 0 when the saved queue cannot be read.
uint32_t QueueCountDoneFor(uint32_t address);

// Prints the queue listing, one line per slot. Always 0.
int QueueList(const WorkQueue* queue);

// --- Deadlines and the performance fraction ---

// 1 when now is strictly later than deadline, else 0.
int DeadlinePassed(TimeValue deadline);

// Folds the deadline time left by the finished unit in slot index into the
// running mean (at most four units counted). Changes nothing when the unit
// had no deadline or its times do not give a share between 0 and 1. The
// caller saves.
void UpdatePerformanceFraction(WorkQueue* queue, uint32_t index);
