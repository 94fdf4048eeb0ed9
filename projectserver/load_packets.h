// The request packets a load client sends, laid out as the client lays them
// (protocol/packets.h), for tvx-load.
#pragma once

#include <cstdint>
#include <string>

struct LoadIdentity {
  uint64_t userId;
  uint32_t machineId;  // 1..8
  std::string userName;
  std::string team;
  std::string source = {};  // the local address it connects from; "": any
};

std::string LoadUserIdRequest(const LoadIdentity& who);

// challenge: the client's seconds since 2000, low 32 bits.
std::string LoadAssignmentRequest(const LoadIdentity& who, uint32_t challenge);

std::string LoadWorkRequest(const LoadIdentity& who, uint32_t serverAddress,
                            uint32_t word1, uint32_t word2);

std::string LoadUpload(const LoadIdentity& who, uint32_t serverAddress, uint32_t core,
                       const std::string& result);
