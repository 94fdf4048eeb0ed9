/*
 * Builds the 512-byte header of work requests and result uploads in network byte order.
 * FillIdentity writes the fields both types share from the settings, the machine facts and the
 * given address. BuildServerHeader checks the type first, then adds the fields of that type,
 * converting caller-set words in place.
 */
#include <cstring>

#include "facts/benchmark.h"
#include "facts/machine.h"
#include "facts/settings.h"
#include "protocol/protocol_internal.h"
#include "runtime/bytes.h"

namespace {

// The caller leaves a word in host order; it goes out in network order.
void ConvertCallerWord(ServerHeader* header, size_t offset) {
  uint32_t value;
  // memcpy reads the word whatever its alignment within the byte array.
  std::memcpy(&value, header->bytes + offset, sizeof value);
  StoreBE32(header->bytes + offset, value);
}

// Fields shared by both types: identity, machine and client type.
void FillIdentity(ServerHeader* header, uint32_t serverAddress) {
  ConvertCallerWord(header, SH_VALUE);
  StoreBE32(header->bytes + SH_VERSION, CLIENT_VERSION_NUMBER);
  StoreBE32(header->bytes + SH_MACHINE_ID, Settings.machineId);
  StoreBE64(header->bytes + SH_USER_MACHINE_SUM, Settings.userId + Settings.machineId);
  StoreBE32(header->bytes + SH_SERVER_ADDRESS, serverAddress);

  uint8_t* name = header->bytes + SH_USER_NAME;
  // Cleared first because CopyTextField leaves the field untouched for a missing or too-long name,
  // so stale bytes would otherwise go out.
  std::memset(name, 0, SH_TEXT_SIZE);
  CopyTextField(name, SettingsUserName(), SH_TEXT_SIZE);
  uint8_t* team = header->bytes + SH_TEAM;
  // The team defaults to "0" when the setting is missing or has 64 or more characters.
  team[0] = '0';
  team[1] = '\0';
  CopyTextField(team, SettingsTeam(), SH_TEXT_SIZE);

  StoreBE32(header->bytes + SH_ONE_A, 1);
  StoreBE32(header->bytes + SH_ONE_B, 1);
  StoreBE32(header->bytes + SH_PROCESSOR, ProcessorCode());
  StoreBE32(header->bytes + SH_OS, OperatingSystemCode());
  StoreBE32(header->bytes + SH_CLIENT_TYPE, Settings.clientType);
  // Everything after the last assignment word is zeroed, so stale caller bytes never reach the
  // server.
  std::memset(header->bytes + SH_ASSIGN_WORD2 + 4, 0,
              SERVER_HEADER_SIZE - (SH_ASSIGN_WORD2 + 4));
}

}  // namespace

int BuildServerHeader(uint32_t type, uint32_t value, uint32_t serverAddress,
                      ServerHeader* header) {
  if (header == nullptr) return -1;
  // Checked before anything is written, so a refused header keeps its caller words in host order.
  if (type != PACKET_WORK_REQUEST && type != PACKET_RESULT_UPLOAD) return -1;
  FillIdentity(header, serverAddress);
  StoreBE32(header->bytes + SH_TYPE, type);
  if (type == PACKET_WORK_REQUEST) {
    StoreBE32(header->bytes + SH_PAYLOAD_SIZE, uint32_t{0});
    StoreBE64(header->bytes + SH_BENCHMARK, BenchmarkFigure);
    ConvertCallerWord(header, SH_DONE_COUNT);
    ConvertCallerWord(header, SH_ASSIGN_WORD1);
    ConvertCallerWord(header, SH_ASSIGN_WORD2);
    StoreBE32(header->bytes + SH_WORK_FLAG, 1);
  } else {
    StoreBE32(header->bytes + SH_PAYLOAD_SIZE, value);
  }
  return 0;
}
