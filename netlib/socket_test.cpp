/*
 * Tests netlib's public socket calls against peers on the loopback interface. It covers RkNetInit
 * under concurrent calls, RkResolveHost for dotted addresses, names and a hosts file with several
 * addresses, the direct RkSocketConnect path, and send, receive and close under time-outs, early
 * closes and resets. Each test starts a ScriptedPeer, connects through ConnectTo and holds the
 * record in an OpenSocket, which is declared after the peer and so closes first. Where the system
 * can answer for itself, its answer is the expected value: getaddrinfo for lookups, getpeername
 * for the own end, fcntl for the descriptor flags.
 */
#include "netlib/socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "netlib/test_peers.h"

namespace {

using testpeers::LOOPBACK;
using testpeers::ScriptedPeer;

// Closes the socket when a test leaves, before its peer is destroyed.
struct OpenSocket {
  // Zero-initialised, so state is 0; closing a record that never connected returns 0, as
  // ClosedAndMissingRecords shows.
  RkSocket record{};
  // The result is ignored, so a test that already closed the record is not disturbed by this
  // second close.
  ~OpenSocket() { RkSocketClose(&record); }
};

int ConnectTo(RkSocket* socket, uint16_t port) {
  // Direct connection: no local address or port to bind, and a zero proxy address, zero proxy port
  // and null credentials.
  return RkSocketConnect(socket, LOOPBACK, port, 0, 0, RK_SOCK_STREAM, 0, 0, nullptr);
}

std::string Receive(RkSocket* socket, uint32_t wanted, uint32_t timeoutMs, int* code) {
  std::string data(wanted, '\0');
  // A sentinel: RkSocketRecv sets the count to 0 before any check, so resize never grows the
  // string to 12345 bytes.
  uint32_t received = 12345;
  *code = RkSocketRecv(data.data(), &received, socket, wanted, timeoutMs);
  // Trimming to the count keeps the bytes of a partial read, so tests can check what arrived
  // before a time-out or a close.
  data.resize(received);
  return data;
}

// The getaddrinfo answer for host, IPv4 only, in its order: the oracle.
std::vector<uint32_t> LookUp(const char* host) {
  addrinfo hints{};
  // IPv4 only, to match the 32-bit addresses that RkResolveHost fills in.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::vector<uint32_t> found;
  // A failed lookup gives an empty list; the callers assert that it is not empty.
  if (getaddrinfo(host, nullptr, &hints, &list) != 0) return found;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    // ntohl turns each address into host order, the order of constants such as 0x7F000001 for
    // 127.0.0.1.
    found.push_back(
        ntohl(reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr));
  }
  freeaddrinfo(list);
  return found;
}

TEST(NetInit, RacingThreadsAllSucceed) {
  std::vector<std::thread> threads;
  // -99 marks a slot that no thread wrote, so a thread that never ran cannot pass as a success.
  std::vector<int> results(8, -99);
  for (size_t i = 0; i < results.size(); ++i) {
    // Each thread writes only its own element, so the threads share no element of the vector.
    threads.emplace_back([&results, i] { results[i] = RkNetInit(); });
  }
  for (auto& thread : threads) thread.join();
  // Every one of the eight concurrent calls must return 0, not just the first.
  for (int result : results) EXPECT_EQ(result, 0);
}

TEST(ResolveHost, DottedAddressNeedsNoLookupAndYieldsOne) {
  const struct {
    const char* host;
    uint32_t capacity;
    uint32_t expected;
  } cases[] = {
      {"127.0.0.1", 1, 0x7F000001},
      {"10.1.2.3", 4, 0x0A010203},
      {"255.255.255.255", 8, 0xFFFFFFFF},
      {"192.0.2.200", 3, 0xC00002C8},
  };
  for (const auto& c : cases) {
    // Zeroed, so addresses[1] still being 0 proves that only one slot was written, even with a
    // capacity of 8.
    uint32_t addresses[8] = {};
    EXPECT_EQ(RkResolveHost(addresses, c.capacity, c.host), 1u) << c.host;
    EXPECT_EQ(addresses[0], c.expected) << c.host;
    EXPECT_EQ(addresses[1], 0u) << c.host;
  }
}

TEST(ResolveHost, RefusesMissingArgumentsAndUnknownNames) {
  uint32_t address = 77;
  EXPECT_EQ(RkResolveHost(nullptr, 1, "127.0.0.1"), 0u);
  EXPECT_EQ(RkResolveHost(&address, 1, nullptr), 0u);
  EXPECT_EQ(RkResolveHost(&address, 0, "127.0.0.1"), 0u);
  EXPECT_EQ(RkResolveHost(&address, 1, "no-such-host.invalid"), 0u);
  // After all four refusals, including capacity 0 and an unknown name, the caller's slot still
  // holds 77.
  EXPECT_EQ(address, 77u);
}

TEST(ResolveHost, NameGivesTheSystemsAnswer) {
  const std::vector<uint32_t> expected = LookUp("localhost");
  ASSERT_FALSE(expected.empty());
  uint32_t addresses[16] = {};
  // A capacity of 16 leaves room for each address that getaddrinfo listed for localhost, so the
  // counts must match as well as the values.
  const uint32_t count = RkResolveHost(addresses, 16, "localhost");
  EXPECT_EQ(std::vector<uint32_t>(addresses, addresses + count), expected);
}

// Root may have a mount namespace of its own; anyone else first needs a user
// namespace in which it is root.
bool EnterPrivateMountNamespace() {
  // Root needs only a new mount namespace.
  if (geteuid() == 0) return unshare(CLONE_NEWNS) == 0;
  // "0 <id> 1" maps one id: root inside the namespace becomes the caller's own id. The ids are
  // read before unshare, because afterwards the process has no mapped id until these maps are
  // written.
  const std::string uid = "0 " + std::to_string(geteuid()) + " 1";
  const std::string gid = "0 " + std::to_string(getegid()) + " 1";
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  // Linux accepts a gid_map from an unprivileged process only after setgroups has been denied.
  std::ofstream("/proc/self/setgroups") << "deny";
  // Write errors go unchecked; if a map is missing, the mount below fails and the child exits with
  // 10.
  std::ofstream("/proc/self/uid_map") << uid;
  std::ofstream("/proc/self/gid_map") << gid;
  return true;
}

// A host with several addresses needs a hosts file of our own. The child
// process mounts the fixture over /etc/hosts in a private mount namespace,
// so the machine's own file is never touched.
TEST(ResolveHost, SeveralAddressesFillUpToTheCapacityInLookupOrder) {
  const std::string fixture = (testpeers::TestData() / "hosts").string();
  // Only the child changes namespaces and mounts, so the parent and the machine keep their
  // /etc/hosts. The child reports through its exit code rather than gtest assertions.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Marking the whole tree private first keeps the bind mount from propagating to other mount
    // namespaces.
    if (!EnterPrivateMountNamespace() ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(fixture.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      // _exit leaves the child without running exit handlers inherited from the test process. Exit
      // code 10 means the fixture could not be mounted.
      _exit(10);
    }
    const std::vector<uint32_t> oracle = LookUp("several.tarvex.test");
    const std::vector<uint32_t> listed = {0x7F000105, 0x7F000102, 0x7F000109};
    // Exit code 11 separates a resolver that does not follow the file's order from a fault in
    // RkResolveHost.
    if (oracle != listed) _exit(11);
    // Capacity 4 exceeds the three listed addresses. Example: capacity 2 must give count 2 and
    // leave addresses[2] at 0, which shows nothing is written past the capacity.
    for (uint32_t capacity = 1; capacity <= 4; ++capacity) {
      uint32_t addresses[5] = {};
      const uint32_t count = RkResolveHost(addresses, capacity, "several.tarvex.test");
      const uint32_t expected = std::min<uint32_t>(capacity, 3);
      if (count != expected || addresses[capacity] != 0)
        _exit(20 + static_cast<int>(capacity));
      for (uint32_t i = 0; i < count; ++i) {
        if (addresses[i] != listed[i]) _exit(30 + static_cast<int>(capacity));
      }
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 10)
      << "cannot mount a private hosts file: needs root or "
         "user namespaces";
  EXPECT_NE(WEXITSTATUS(status), 11) << "the system resolver did not list the fixture's "
                                        "addresses in file order";
  // Other codes surface here as a plain mismatch; the two checks above explain codes 10 and 11.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SocketConnect, DirectConnectionRecordsBothEnds) {
  sockaddr_in seen{};
  // The peer records how it sees the client's end; the test reads seen only after peer.Stop().
  ScriptedPeer peer([&seen](int fd, int) {
    socklen_t size = sizeof seen;
    getpeername(fd, reinterpret_cast<sockaddr*>(&seen), &size);
  });
  OpenSocket client;
  ASSERT_EQ(ConnectTo(&client.record, peer.port()), 0);
  // State 1 is a connected record.
  EXPECT_EQ(client.record.state, 1);
  EXPECT_EQ(client.record.type, RK_SOCK_STREAM);
  EXPECT_EQ(client.record.remoteAddress, LOOPBACK);
  EXPECT_EQ(client.record.remotePort, peer.port());
  // A zero proxy address marks a direct connection.
  EXPECT_EQ(client.record.socksAddress, 0u);
  // The descriptor must carry close-on-exec, so a process started with exec does not inherit the
  // connection.
  EXPECT_EQ(fcntl(static_cast<int>(client.record.handle), F_GETFD) & FD_CLOEXEC,
            FD_CLOEXEC);
  // The peer's view of our end is the oracle for the own address and port.
  peer.Stop();
  // The record holds address and port in host order, hence ntohl and ntohs on the peer's view.
  EXPECT_EQ(client.record.localAddress, ntohl(seen.sin_addr.s_addr));
  EXPECT_EQ(client.record.localPort, ntohs(seen.sin_port));
  // After this explicit close, the OpenSocket destructor closes an already closed record.
  EXPECT_EQ(RkSocketClose(&client.record), 0);
  EXPECT_EQ(client.record.state, 0);
}

TEST(SocketConnect, SecondConnectIsRefusedAndKeepsTheFirst) {
  std::string arrived;
  ScriptedPeer peer([&arrived](int fd, int) { arrived = testpeers::ReadExactly(fd, 5); });
  OpenSocket client;
  ASSERT_EQ(ConnectTo(&client.record, peer.port()), 0);
  const int64_t handle = client.record.handle;
  // Refused with RK_SOCKET_CONNECTED. The handle is unchanged and the first connection still
  // carries "hello" to the peer.
  EXPECT_EQ(ConnectTo(&client.record, peer.port()), RK_SOCKET_CONNECTED);
  EXPECT_EQ(client.record.handle, handle);
  uint32_t sent = 0;
  EXPECT_EQ(RkSocketSend(&client.record, &sent, "hello", 5), 0);
  peer.Stop();
  EXPECT_EQ(arrived, "hello");
}

TEST(SocketConnect, RefusedConnectionFailsAndLeavesTheRecordClosed) {
  // Nothing in this test listens on this port, so the connect is refused.
  const uint16_t closedPort = testpeers::FreePort();
  RkSocket socket{};
  // Refusal maps to RK_SOCKET_FAILED, and the record is left closed (state 0).
  EXPECT_EQ(ConnectTo(&socket, closedPort), RK_SOCKET_FAILED);
  EXPECT_EQ(socket.state, 0);
  EXPECT_EQ(RkSocketConnect(nullptr, LOOPBACK, 1, 0, 0, RK_SOCK_STREAM, 0, 0, nullptr),
            RK_SOCKET_ARGUMENT);
}

TEST(SocketConnect, BindsTheAskedLocalPort) {
  // The peer reads until the client closes, so the connection stays open while the test checks the
  // record.
  ScriptedPeer peer([](int fd, int) { testpeers::ReadToClose(fd); });
  const uint16_t localPort = testpeers::FreePort();
  OpenSocket client;
  ASSERT_EQ(RkSocketConnect(&client.record, LOOPBACK, peer.port(), LOOPBACK, localPort,
                            RK_SOCK_STREAM, 0, 0, nullptr),
            0);
  EXPECT_EQ(client.record.localPort, localPort);
  EXPECT_EQ(client.record.localAddress, LOOPBACK);
}

TEST(SocketConnect, LocalAddressNotOnThisMachineFailsToBind) {
  // A peer with no script exists only to provide a listening port.
  ScriptedPeer peer([](int, int) {});
  RkSocket socket{};
  // 192.0.2.1 is reserved for documentation and belongs to no interface.
  EXPECT_EQ(RkSocketConnect(&socket, LOOPBACK, peer.port(), 0xC0000201, 0, RK_SOCK_STREAM,
                            0, 0, nullptr),
            RK_SOCKET_BIND);
  // A bind failure leaves the record closed, like a refused connect.
  EXPECT_EQ(socket.state, 0);
}

TEST(SocketConnect, DatagramSocketConnectsButCarriesNoStream) {
  OpenSocket client;
  // Port 9 has no peer here. The datagram connect still returns 0, because connecting a datagram
  // socket exchanges no packets.
  ASSERT_EQ(
      RkSocketConnect(&client.record, LOOPBACK, 9, 0, 0, RK_SOCK_DGRAM, 0, 0, nullptr),
      0);
  EXPECT_EQ(client.record.type, RK_SOCK_DGRAM);
  uint32_t count = 9;
  char byte = 'x';
  // RkSocketSend sets the count to 0 before CheckStream refuses the datagram type.
  EXPECT_EQ(RkSocketSend(&client.record, &count, &byte, 1), RK_SOCKET_TYPE);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(RkSocketRecv(&byte, &count, &client.record, 1, 0), RK_SOCKET_TYPE);
  // A type refusal does not close the record; only failed traffic does.
  EXPECT_EQ(client.record.state, 1);
}

TEST(SocketConnect, AnyOtherTypeValueIsAStream) {
  ScriptedPeer peer(
      [](int fd, int) { testpeers::SendAll(fd, testpeers::ReadExactly(fd, 2)); });
  OpenSocket client;
  ASSERT_EQ(
      RkSocketConnect(&client.record, LOOPBACK, peer.port(), 0, 0, 7, 0, 0, nullptr), 0);
  // The record keeps 7 as its type, and CheckStream treats every type but RK_SOCK_DGRAM as a
  // stream.
  EXPECT_EQ(client.record.type, 7);
  uint32_t count = 0;
  ASSERT_EQ(RkSocketSend(&client.record, &count, "ok", 2), 0);
  int code = 0;
  EXPECT_EQ(Receive(&client.record, 2, 10000, &code), "ok");
  EXPECT_EQ(code, 0);
}

TEST(SocketSend, LargeBlockArrivesWhole) {
  // 1 << 20 | 12345 is 1,060,921 bytes. That is more than 21 portions of SEND_PORTION (49,152), so
  // the send loop runs many times.
  std::string block(1 << 20 | 12345, '\0');
  // The byte pattern changes along the block, so a portion that is lost, repeated or out of order
  // shows up in the comparison.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + i / 251);
  std::string arrived;
  ScriptedPeer peer(
      [&](int fd, int) { arrived = testpeers::ReadExactly(fd, block.size()); });
  OpenSocket client;
  ASSERT_EQ(ConnectTo(&client.record, peer.port()), 0);
  uint32_t sent = 0;
  EXPECT_EQ(RkSocketSend(&client.record, &sent, block.data(),
                         static_cast<uint32_t>(block.size())),
            0);
  EXPECT_EQ(sent, block.size());
  peer.Stop();
  // The comparison goes inside EXPECT_TRUE, so a failure does not print a megabyte of bytes.
  EXPECT_TRUE(arrived == block);
}

TEST(SocketSend, RefusesBadArgumentsAndClosedRecords) {
  RkSocket closed{};
  uint32_t sent = 5;
  const char data[] = "x";
  EXPECT_EQ(RkSocketSend(nullptr, &sent, data, 1), RK_SOCKET_ARGUMENT);
  // The count is reset even when the record pointer is null, because the reset comes before the
  // argument checks.
  EXPECT_EQ(sent, 0u);
  EXPECT_EQ(RkSocketSend(&closed, nullptr, data, 1), RK_SOCKET_ARGUMENT);
  EXPECT_EQ(RkSocketSend(&closed, &sent, nullptr, 1), RK_SOCKET_ARGUMENT);
  EXPECT_EQ(RkSocketSend(&closed, &sent, data, 0), RK_SOCKET_ARGUMENT);
  // Valid arguments on a closed record give RK_SOCKET_LOST from CheckStream.
  EXPECT_EQ(RkSocketSend(&closed, &sent, data, 1), RK_SOCKET_LOST);
}

TEST(SocketSend, ResetByPeerFailsAndClosesWithoutKillingTheProcess) {
  ScriptedPeer peer([](int fd, int) {
    linger abort{1, 0};  // close with a reset
    // Linger on with a zero time makes close send a reset instead of a normal shutdown.
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  });
  OpenSocket client;
  ASSERT_EQ(ConnectTo(&client.record, peer.port()), 0);
  // Wait for the reset without consuming it; a send into it would raise
  // SIGPIPE and end the process if the library let it.
  pollfd waiting{static_cast<int>(client.record.handle), POLLIN, 0};
  // The arriving reset makes the socket readable, so poll returns 1 without consuming it.
  ASSERT_EQ(poll(&waiting, 1, testpeers::PATIENCE_MS), 1);
  uint32_t sent = 0;
  // send runs with MSG_NOSIGNAL, so the reset comes back as an error and not as SIGPIPE. The
  // result is RK_SOCKET_LOST and the record is dropped.
  EXPECT_EQ(RkSocketSend(&client.record, &sent, "data", 4), RK_SOCKET_LOST);
  EXPECT_EQ(client.record.state, 0);
}

TEST(SocketRecv, CollectsPiecesIntoTheExactCount) {
  ScriptedPeer peer([](int fd, int) {
    // 3 + 5 + 8 = 16 bytes, sent 20 ms apart.
    for (const char* piece : {"abc", "defgh", "ijklmnop"}) {
      testpeers::SendAll(fd, piece);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Keeping its end open means the client never sees a close during the reads.
    testpeers::ReadToClose(fd);
  });
  OpenSocket client;
  ASSERT_EQ(ConnectTo(&client.record, peer.port()), 0);
  int code = 1;
  // Twelve bytes span all three pieces. Receive asks only for what is still missing, so "mnop"
  // stays queued for the next call.
  EXPECT_EQ(Receive(&client.record, 12, 10000, &code), "abcdefghijkl");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Receive(&client.record, 4, 10000, &code), "mnop");
  EXPECT_EQ(code, 0);
}

TEST(SocketRecv, StalledPeerTimesOutKeepingSocketAndCount) {
  ScriptedPeer peer([](int fd, int) {
    testpeers::SendAll(fd, "partial");
    // The peer holds back "rest" until the client sends a byte, so the first read must time out.
    testpeers::ReadExactly(fd, 1);  // the client's signal to send the rest
    testpeers::SendAll(fd, "rest");
    testpeers::ReadToClose(fd);
  });
  OpenSocket client;
  ASSERT_EQ(ConnectTo(&client.record, peer.port()), 0);
  int code = 0;
  // After 300 ms the seven bytes of "partial" are kept and the code is RK_SOCKET_TIMEOUT.
  EXPECT_EQ(Receive(&client.record, 20, 300, &code), "partial");
  EXPECT_EQ(code, RK_SOCKET_TIMEOUT);
  // A time-out leaves the record connected, so the same socket can go on.
  EXPECT_EQ(client.record.state, 1);
  uint32_t sent = 0;
  ASSERT_EQ(RkSocketSend(&client.record, &sent, "!", 1), 0);
  EXPECT_EQ(Receive(&client.record, 4, 10000, &code), "rest");
  EXPECT_EQ(code, 0);
}

// One byte every 50 ms for 5 s: a limit applied per read would wait for all
// of them, a limit on the whole call stops after about one second.
TEST(SocketRecv, TimeOutBoundsTheWholeCall) {
  // The peer would send 100 bytes over 5 s; SendAll fails once the client has closed, which ends
  // the loop early.
  ScriptedPeer peer([](int fd, int) {
    for (int i = 0; i < 100; ++i) {
      if (!testpeers::SendAll(fd, "t")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  OpenSocket client;
  ASSERT_EQ(ConnectTo(&client.record, peer.port()), 0);
  int code = 0;
  const std::string got = Receive(&client.record, 100, 1000, &code);
  EXPECT_EQ(code, RK_SOCKET_TIMEOUT);
  // About 20 bytes arrive in the one second. The count only has to lie strictly between 0 and 100,
  // and every byte must be 't'.
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(got.size(), 100u);
  EXPECT_EQ(got, std::string(got.size(), 't'));
}

TEST(SocketRecv, PeerClosingEarlyCountsWhatCameAndCloses) {
  // The script ends after 9 bytes and the connection closes; the test expects RK_SOCKET_LOST
  // below.
  ScriptedPeer peer([](int fd, int) { testpeers::SendAll(fd, "only9byte"); });
  OpenSocket client;
  ASSERT_EQ(ConnectTo(&client.record, peer.port()), 0);
  int code = 0;
  EXPECT_EQ(Receive(&client.record, 50, 10000, &code), "only9byte");
  // The read that returns 0 bytes drops the record, and the 9 bytes already taken are still
  // reported.
  EXPECT_EQ(code, RK_SOCKET_LOST);
  EXPECT_EQ(client.record.state, 0);
  // On the dropped record, CheckStream answers RK_SOCKET_LOST before any read.
  EXPECT_EQ(Receive(&client.record, 1, 0, &code), "");
  EXPECT_EQ(code, RK_SOCKET_LOST);
}

TEST(SocketRecv, ZeroTimeOutPollsOnce) {
  ScriptedPeer peer([](int fd, int) {
    testpeers::ReadExactly(fd, 1);
    testpeers::SendAll(fd, "ready");
    testpeers::ReadToClose(fd);
  });
  OpenSocket client;
  ASSERT_EQ(ConnectTo(&client.record, peer.port()), 0);
  int code = 0;
  // With nothing queued and 0 ms, the readiness wait gets zero time left and returns
  // RK_SOCKET_TIMEOUT with nothing read.
  EXPECT_EQ(Receive(&client.record, 5, 0, &code), "");
  EXPECT_EQ(code, RK_SOCKET_TIMEOUT);
  uint32_t sent = 0;
  ASSERT_EQ(RkSocketSend(&client.record, &sent, "?", 1), 0);
  // Wait until the answer is there without taking it, then poll.
  char probe;
  // A blocking peek waits until the answer is there and leaves it queued.
  ASSERT_EQ(recv(static_cast<int>(client.record.handle), &probe, 1, MSG_PEEK), 1);
  // Receive reads queued bytes before any readiness wait, so a 0 ms time-out still returns all
  // five.
  EXPECT_EQ(Receive(&client.record, 5, 0, &code), "ready");
  EXPECT_EQ(code, 0);
}

TEST(SocketRecv, RefusesBadArguments) {
  RkSocket closed{};
  char buffer[4];
  uint32_t received = 3;
  EXPECT_EQ(RkSocketRecv(nullptr, &received, &closed, 1, 0), RK_SOCKET_ARGUMENT);
  EXPECT_EQ(received, 0u);
  EXPECT_EQ(RkSocketRecv(buffer, nullptr, &closed, 1, 0), RK_SOCKET_ARGUMENT);
  EXPECT_EQ(RkSocketRecv(buffer, &received, nullptr, 1, 0), RK_SOCKET_ARGUMENT);
  EXPECT_EQ(RkSocketRecv(buffer, &received, &closed, 0, 0), RK_SOCKET_ARGUMENT);
  // Valid arguments on a closed record give RK_SOCKET_LOST, as for send.
  EXPECT_EQ(RkSocketRecv(buffer, &received, &closed, 1, 0), RK_SOCKET_LOST);
}

TEST(SocketClose, ClosedAndMissingRecords) {
  RkSocket closed{};
  // Closing a record that is already closed succeeds, which the OpenSocket destructor relies on.
  EXPECT_EQ(RkSocketClose(&closed), 0);
  EXPECT_EQ(RkSocketClose(nullptr), RK_SOCKET_ARGUMENT);
}

}  // namespace
