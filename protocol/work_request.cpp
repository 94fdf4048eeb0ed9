#include <cstring>

#include "facts/settings.h"
#include "output/log.h"
#include "protocol/network_limits.h"
#include "protocol/protocol_internal.h"
#include "runtime/bytes.h"
#include "runtime/file.h"
#include "runtime/memory.h"

namespace {

// The numbers of a work reply header that the client looks at, host order.
struct WorkReplyFields {
  uint32_t type;
  uint32_t payloadSize;
  uint32_t resultAddress;
  uint32_t resultPort;
  int32_t deadlineSeconds;
};

// Reads the fields and turns the header into the form kept in the queue:
// the numbers the client converts become little-endian words; the result
// address and port already arrive little-endian and stay as they are.
WorkReplyFields StoreWorkHeader(const uint8_t* reply, QueueSlot* slot) {
  std::memcpy(slot->workHeader, reply, WORK_HEADER_SIZE);
  for (const size_t offset :
       {WR_TYPE, WR_CORE_NUMBER, WR_UNNAMED, WR_PAYLOAD_SIZE, WR_DEADLINE_SECONDS}) {
    WorkHeaderSet32(slot, static_cast<uint32_t>(offset), LoadBE32(reply + offset));
  }
  WorkReplyFields fields{};
  fields.type = WorkHeaderGet32(slot, WR_TYPE);
  fields.payloadSize = WorkHeaderGet32(slot, WR_PAYLOAD_SIZE);
  fields.resultAddress = WorkHeaderGet32(slot, WR_RESULT_ADDRESS);
  fields.resultPort = WorkHeaderGet32(slot, WR_RESULT_PORT);
  fields.deadlineSeconds =
      static_cast<int32_t>(WorkHeaderGet32(slot, WR_DEADLINE_SECONDS));
  return fields;
}

// The reply's verdict before any payload is read: 0, or -1 after its
// message.
int CheckWorkReply(const WorkReplyFields& fields) {
  const char* problem = nullptr;
  if (fields.type == PACKET_WORK_NOT_AUTHENTICATED) {
    problem = "- Error: Server could not authenticate request.\n";
  } else if (fields.type != PACKET_WORK_ASSIGNMENT) {
    problem = "- Error: Bad packet type from server, expected work assignment\n";
  } else if (fields.payloadSize > PAYLOAD_MAX) {
    problem = "- Error: Work packet too large\n";
  }
  if (problem == nullptr) return 0;
  LogAt(LEVEL_DETAIL, "%s", problem);
  return -1;
}

// Sends the work request to the assigned server and reads the reply header
// into reply, keeping the conversation open for the payload.
int ExchangeWithWorkServer(const AssignmentReply& assignment, uint8_t* reply,
                           Connection* connection) {
  ServerHeader request{};
  const uint32_t kind =
      Settings.clientType == CLIENT_TYPE_MDN ? WORK_KIND_TYPE2 : WORK_KIND_STANDARD;
  const uint32_t done = QueueCountDoneFor(assignment.workServer);
  // Host-order words, converted by BuildServerHeader.
  std::memcpy(request.bytes + SH_VALUE, &kind, 4);
  std::memcpy(request.bytes + SH_DONE_COUNT, &done, 4);
  std::memcpy(request.bytes + SH_ASSIGN_WORD1, &assignment.word1, 4);
  std::memcpy(request.bytes + SH_ASSIGN_WORD2, &assignment.word2, 4);
  BuildServerHeader(PACKET_WORK_REQUEST, 0, assignment.workServer, &request);
  char host[16];
  DottedAddress(host, assignment.workServer);
  std::memcpy(reply, request.bytes, SERVER_HEADER_SIZE);
  return ServerExchange(host, WorkServerPort, reply, SERVER_HEADER_SIZE, reply,
                        WORK_REPLY_HEADER_SIZE, 1, connection);
}

// Writes the payload whole and pushes it, with its folder entry, to the
// disk: a unit whose payload a power cut could empty must not become READY.
// 0, -1 when the file cannot be created, -2 when not every byte is written
// (an empty payload included) or not all of it reached the disk.
int WritePayload(const char* path, const uint8_t* payload, uint32_t size) {
  FileHandle file{};
  if (FileOpen(&file, path, FILE_WRITE | FILE_CREATE | FILE_TRUNCATE, FILE_LOCK_NONE) !=
      0) {
    return -1;
  }
  uint64_t written = 0;
  while (written < size) {
    uint64_t done = 0;
    if (FileWrite(&file, &done, payload + written, size - written) != 0 || done == 0) {
      break;
    }
    written += done;
  }
  const bool synced = written == size && FileSync(&file) == 0;
  const bool closed = FileClose(&file) == 0;
  if (size == 0 || !synced || !closed) return -2;
  return FileSyncFolder(path) == 0 ? 0 : -2;
}

// Reads the payload that follows the header, ending the conversation.
// Nothing on failure.
uint8_t* ReceivePayload(Connection* connection, uint32_t size, WorkQueue* queue) {
  LogAt(LEVEL_PAYLOAD, "- Receiving payload (expected size: %u)\n", size);
  // A body the server announced shorter than the payload cannot hold it:
  // nothing is allocated or read for it.
  uint64_t left = 0;
  const bool room = ConnectionBodyLeft(connection, &left) != 0 || left >= size;
  // One byte at least, so that an empty payload still has a block to own.
  auto* payload =
      room ? static_cast<uint8_t*>(MemAlloc(size > 0 ? size : 1, MEM_NORMAL)) : nullptr;
  TimeValue start{};
  TimeNow(&start);
  if (payload == nullptr || doReadBytes(connection, payload, size, 0) != 0) {
    if (payload == nullptr) doReadBytes(connection, nullptr, 0, 0);
    LogAt(LEVEL_PROGRESS, "+ Could not get Work unit data from Work Server\n");
    MemFree(payload);
    return nullptr;
  }
  BandwidthUpdate(start, size, 0, queue);
  LogAt(LEVEL_DETAIL, "+ Received work.\n");
  return payload;
}

// The unit's core location, receipt time and deadline. Without a deadline
// the old deadline time stays, unused.
void FillUnit(const AssignmentReply& assignment, const WorkReplyFields& fields,
              QueueSlot* unit) {
  std::memcpy(unit->coreLocation, assignment.coreLocation, CORE_LOCATION_SIZE);
  unit->locationFlags = assignment.locationFlags;
  TimeNow(&unit->receivedTime);
  unit->hasDeadline = fields.deadlineSeconds > 0 ? 1 : 0;
  if (unit->hasDeadline != 0) {
    unit->deadlineTime =
        TimeValue{unit->receivedTime.seconds + fields.deadlineSeconds, 0};
  }
}

}  // namespace

int RequestWork(QueueSlot* slot, const char* dataPath, WorkQueue* queue) {
  if (slot == nullptr || dataPath == nullptr) return -1;
  LogAt(LEVEL_PROGRESS, "+ Attempting to get work packet\n");
  const NetworkDayTransfer transfer(nullptr);
  if (!transfer.allowed()) return -1;
  AssignmentReply assignment{};
  if (ContactAssignmentServer(&assignment, queue) != 0) {
    LogAt(LEVEL_PROGRESS, "+ Couldn't get work instructions.\n");
    return -1;
  }
  if (assignment.workServer == 0) {
    LogAt(LEVEL_PROGRESS, "Work Unit has an invalid address.\n");
    return -1;
  }
  uint8_t reply[WORK_REPLY_HEADER_SIZE];
  Connection connection{};
  if (ExchangeWithWorkServer(assignment, reply, &connection) != 0) {
    LogAt(LEVEL_PROGRESS, "+ Could not connect to Work Server\n");
    return -1;
  }
  // The unit is put together apart and enters the queue in one step, so
  // that a save on another thread never catches it half written.
  QueueSlot unit{};
  {
    QueueChangeGuard guard;
    unit = *slot;
  }
  const WorkReplyFields fields = StoreWorkHeader(reply, &unit);
  if (CheckWorkReply(fields) != 0) {
    doReadBytes(&connection, nullptr, 0, 0);
    return -1;
  }
  if (fields.deadlineSeconds <= 0)
    LogAt(LEVEL_PROGRESS, "- Deadline time not received.\n");
  uint8_t* payload = ReceivePayload(&connection, fields.payloadSize, queue);
  if (payload == nullptr) return -1;

  FillUnit(assignment, fields, &unit);
  if (fields.resultAddress == 0) {
    LogAt(LEVEL_DETAIL, "+ Work Unit has an invalid address\n");
    MemFree(payload);
    return -1;
  }
  if (fields.resultPort == 0) WorkHeaderSet32(&unit, WR_RESULT_PORT, WorkServerPort);
  WorkHeaderSet32(&unit, WR_TYPE, PACKET_STORED_WORK_HEADER);
  {
    QueueChangeGuard guard;
    unit.state = slot->state;
    *slot = unit;
  }
  const int written = WritePayload(dataPath, payload, fields.payloadSize);
  MemFree(payload);
  return written;
}
