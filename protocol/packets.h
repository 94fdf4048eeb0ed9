// The binary packets exchanged with the project's servers: their sizes, the
// byte offsets of every field, the packet type and reply codes, and the
// challenge check that proves an assignment reply genuine.
//
// Every packet travels as the body of an HTTP POST to "/" and every reply
// as the response body (optionally preceded by CR LF). All numbers are
// big-endian unless a field says otherwise; text fields are fixed-size,
// NUL-terminated and zero-filled behind the text. An IPv4 address is a
// 32-bit number whose most significant byte is the first octet of the
// dotted form.
//
// This header describes bytes only and depends on nothing, so that the
// client and the development server share one definition of the wire.
#pragma once

#include <cstddef>
#include <cstdint>

// --- Packet type and reply codes (first 32-bit word where there is one) ---

inline constexpr uint32_t PACKET_ASSIGNMENT_REQUEST = 10;
inline constexpr uint32_t PACKET_USER_ID_REQUEST = 11;
inline constexpr uint32_t PACKET_WORK_REQUEST = 100;
inline constexpr uint32_t PACKET_WORK_ASSIGNMENT = 200;
inline constexpr uint32_t PACKET_WORK_NOT_AUTHENTICATED = 460;
inline constexpr uint32_t PACKET_RESULT_UPLOAD = 300;
// Type word of a work header once it is kept in the queue.
inline constexpr uint32_t PACKET_STORED_WORK_HEADER = 500;

// Upload replies. Accepted; refused for good; damaged in transit.
inline constexpr uint32_t UPLOAD_ACCEPTED = 400;
inline constexpr uint32_t UPLOAD_UNIT_PROBLEM = 404;
inline constexpr uint32_t UPLOAD_CORE_TOO_OLD = 420;
inline constexpr uint32_t UPLOAD_WRONG_CORE = 430;
inline constexpr uint32_t UPLOAD_ALREADY_RECEIVED = 434;
inline constexpr uint32_t UPLOAD_DEADLINE_PASSED = 440;
inline constexpr uint32_t UPLOAD_BAD_SIGNATURE = 444;
inline constexpr uint32_t UPLOAD_ZERO_SIZE = 450;
inline constexpr uint32_t UPLOAD_INCOMPLETE = 454;

// Request kinds of a work request (word 4): the usual one, and the one of
// client type 2.
inline constexpr uint32_t WORK_KIND_STANDARD = 101;
inline constexpr uint32_t WORK_KIND_TYPE2 = 201;

// --- Client identity as the packets carry it ---

inline constexpr uint32_t CLIENT_VERSION_NUMBER = 400;  // 4.00 times 100
inline constexpr const char* CLIENT_VERSION_TEXT = "4.00";

// --- Assignment servers ---

inline constexpr uint16_t ASSIGN_PRIMARY_PORT = 8080;
inline constexpr uint16_t ASSIGN_SECONDARY_PORT = 80;

// --- Sizes ---

inline constexpr size_t SERVER_HEADER_SIZE = 512;
inline constexpr size_t ASSIGNMENT_REQUEST_SIZE = 432;
inline constexpr size_t ASSIGNMENT_REPLY_SIZE = 272;
inline constexpr size_t USER_ID_REQUEST_SIZE = 432;
inline constexpr size_t USER_ID_REPLY_SIZE = 8;
inline constexpr size_t WORK_REPLY_HEADER_SIZE = SERVER_HEADER_SIZE;
inline constexpr size_t UPLOAD_REPLY_SIZE = 512;
// Largest payload of a work reply, and largest result sent.
inline constexpr uint32_t PAYLOAD_MAX = 5242880;

// --- ServerHeader: the 512-byte header of work requests (100) and result
// uploads (300). Every byte not named here is zero. ---

struct ServerHeader {
  uint8_t bytes[SERVER_HEADER_SIZE];
};
static_assert(sizeof(ServerHeader) == SERVER_HEADER_SIZE);

inline constexpr size_t SH_TYPE = 0;                // 100 or 300
inline constexpr size_t SH_VALUE = 4;               // 100: request kind; 300: core number
inline constexpr size_t SH_VERSION = 8;             // CLIENT_VERSION_NUMBER
inline constexpr size_t SH_PAYLOAD_SIZE = 12;       // 100: 0; 300: payload bytes
inline constexpr size_t SH_MACHINE_ID = 84;         // 1..8
inline constexpr size_t SH_SERVER_ADDRESS = 88;     // address the packet goes to
inline constexpr size_t SH_USER_NAME = 160;         // text, 64 bytes
inline constexpr size_t SH_TEAM = 224;              // text, 64 bytes, "0" when none
inline constexpr size_t SH_USER_MACHINE_SUM = 288;  // 64-bit user ID + machine ID
inline constexpr size_t SH_BENCHMARK = 296;         // 64-bit; 100 only
inline constexpr size_t SH_ONE_A = 304;             // 1
inline constexpr size_t SH_ONE_B = 308;             // 1
inline constexpr size_t SH_PROCESSOR = 312;
inline constexpr size_t SH_OS = 316;
inline constexpr size_t SH_DONE_COUNT = 324;    // 100: DONE units for this server
inline constexpr size_t SH_CLIENT_TYPE = 328;   // 16-bit value, zero-extended
inline constexpr size_t SH_WORK_FLAG = 332;     // 100: 1
inline constexpr size_t SH_ASSIGN_WORD1 = 336;  // 100: from the assignment reply
inline constexpr size_t SH_ASSIGN_WORD2 = 340;  // 100: from the assignment reply
inline constexpr size_t SH_TEXT_SIZE = 64;      // user name and team fields

// --- Assignment request (type 10) and user-ID request (type 11), 432 bytes.
// The user-ID request has only the type, the version text, the ones, the
// processor and OS codes, the user name and the team. ---

inline constexpr size_t AR_TYPE = 0;
inline constexpr size_t AR_BENCHMARK = 8;      // 64-bit
inline constexpr size_t AR_USER_ID = 16;       // 64-bit
inline constexpr size_t AR_VERSION_TEXT = 24;  // "4.00", NUL-filled
inline constexpr size_t AR_VERSION_TEXT_SIZE = 8;
inline constexpr size_t AR_ONE_A = 32;  // 1
inline constexpr size_t AR_PROCESSOR = 36;
inline constexpr size_t AR_ONE_B = 40;  // 1
inline constexpr size_t AR_OS = 44;
inline constexpr size_t AR_USER_NAME = 48;              // text, 64 bytes
inline constexpr size_t AR_TEAM = 112;                  // text, 64 bytes, empty when none
inline constexpr size_t AR_MEMORY = 176;                // 64-bit total physical memory
inline constexpr size_t AR_CLIENT_TYPE = 184;           // 16-bit
inline constexpr size_t AR_CLIENT_SUBTYPE = 186;        // 16-bit
inline constexpr size_t AR_PERFORMANCE_FRACTION = 188;  // float bits
inline constexpr size_t AR_UPLOAD_KBPS = 192;
inline constexpr size_t AR_DOWNLOAD_KBPS = 196;
inline constexpr size_t AR_ONE_C = 200;      // 1
inline constexpr size_t AR_CHALLENGE = 204;  // low 32 bits of now's seconds
inline constexpr size_t AR_TEXT_SIZE = 64;

// --- Assignment reply, 272 bytes, no type word ---

inline constexpr size_t ASR_WORK_SERVER = 0;  // 0: no work server
inline constexpr size_t ASR_CORE_LOCATION = 4;
inline constexpr size_t ASR_CORE_LOCATION_SIZE = 127;  // not terminated when full
inline constexpr size_t ASR_LOCATION_FLAGS = 131;      // one byte
inline constexpr size_t ASR_NEWS = 132;
inline constexpr size_t ASR_NEWS_SIZE = 128;
inline constexpr size_t ASR_ANSWER = 260;  // challenge answer
inline constexpr size_t ASR_WORD1 = 264;   // handed on to the work server
inline constexpr size_t ASR_WORD2 = 268;

// --- User-ID reply, 8 bytes: the new user ID, 64-bit ---

// --- Work reply: a 512-byte header, then payloadSize payload bytes ---

inline constexpr size_t WR_TYPE = 0;  // 200, or 460
inline constexpr size_t WR_CORE_NUMBER = 4;
inline constexpr size_t WR_UNNAMED = 8;
inline constexpr size_t WR_PAYLOAD_SIZE = 12;  // at most PAYLOAD_MAX
// The result server's address and port are little-endian on the wire; the
// address still has the first octet in its most significant byte. A port of
// 0 means the work server's port.
inline constexpr size_t WR_RESULT_ADDRESS = 88;
inline constexpr size_t WR_RESULT_PORT = 92;
inline constexpr size_t WR_CORE_NAME = 96;  // NUL-terminated display name
inline constexpr size_t WR_CORE_NAME_SIZE = 224;
inline constexpr size_t WR_DEADLINE_SECONDS = 320;  // signed; 0 or less: none

// --- Upload reply, 512 bytes: only the first word, the code, counts ---

inline constexpr size_t UR_CODE = 0;

// --- The challenge check of the assignment reply ---
//
// The client sends a challenge (AR_CHALLENGE); a genuine assignment server
// answers (ASR_ANSWER) with the special answer, or with the challenge
// transformed below in 32-bit wrap-around arithmetic.

inline constexpr uint32_t CHALLENGE_SPECIAL_ANSWER = 0x7A3C91E5u;
inline constexpr uint32_t CHALLENGE_ADDEND = 0x1B873593u;
inline constexpr uint32_t CHALLENGE_MASK = 0x5BD1E995u;

constexpr uint32_t ChallengeAnswer(uint32_t challenge) {
  return (challenge + CHALLENGE_ADDEND) ^ CHALLENGE_MASK;
}

constexpr bool ChallengeAnswerGenuine(uint32_t challenge, uint32_t answer) {
  return answer == CHALLENGE_SPECIAL_ANSWER || answer == ChallengeAnswer(challenge);
}
