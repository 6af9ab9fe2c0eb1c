// The account at the other end of real loopback connections, asked of the
// kernel: this process's own, another account's (a child that became
// "nobody"), and none for a peer that has closed its socket or a connection
// that is not TCP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <thread>

#include "platform/Files.h"
#include "platform/PeerAccounts.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

// A listener on the loopback address of `family` and a free port.
struct Listener {
  FileDescriptor fd;
  sockaddr_storage address{};
  socklen_t size = 0;

  explicit Listener(int family) : fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (family == AF_INET) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(address);
      v4.sin_family = AF_INET;
      v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      size = sizeof v4;
    } else {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
      v6.sin6_family = AF_INET6;
      v6.sin6_addr = in6addr_loopback;
      size = sizeof v6;
    }
    if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(fd.get(), 8) != 0 || ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      fd.reset();
    }
  }
  bool ok() const { return fd.get() >= 0; }
  int connectTo() const {
    int client = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(client, reinterpret_cast<const sockaddr*>(&address), size) != 0) {
      ::close(client);
      return -1;
    }
    return client;
  }
  int take() const { return ::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC); }
};

std::optional<uint32_t> lookup(PeerAccounts& accounts, int socket) {
  try {
    return accounts.peerOf(socket);
  } catch (const PeerAccounts::LookupError&) {
    return std::nullopt;
  }
}

class PeerAccountsFamilies : public ::testing::TestWithParam<int> {};

// Both ends of one connection, asked many times over one netlink socket.
TEST_P(PeerAccountsFamilies, BothEndsOfAnOwnConnectionAreThisAccount) {
  Listener listener(GetParam());
  if (!listener.ok()) GTEST_SKIP() << "no loopback address of this family";
  FileDescriptor client(listener.connectTo());
  ASSERT_GE(client.get(), 0);
  FileDescriptor served(listener.take());
  ASSERT_GE(served.get(), 0);
  PeerAccounts accounts;
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(lookup(accounts, served.get()), ::geteuid());
    ASSERT_EQ(lookup(accounts, client.get()), ::geteuid());
  }
}

// The child becomes "nobody" before it makes its socket, as a program of
// that account would; it keeps the connection open until told to end.
TEST_P(PeerAccountsFamilies, AnotherAccountsConnectionIsThatAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can become another account";
  Listener listener(GetParam());
  if (!listener.ok()) GTEST_SKIP() << "no loopback address of this family";
  int done[2];
  ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(done[1]);
    if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) ::_exit(100);
    int client = listener.connectTo();
    if (client < 0) ::_exit(101);
    char byte;
    [[maybe_unused]] ssize_t n = ::read(done[0], &byte, 1);  // until the parent has looked
    ::_exit(0);
  }
  ::close(done[0]);
  FileDescriptor served(listener.take());
  ASSERT_GE(served.get(), 0);
  PeerAccounts accounts;
  EXPECT_EQ(lookup(accounts, served.get()), kNobody);
  ::close(done[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

INSTANTIATE_TEST_SUITE_P(Loopback, PeerAccountsFamilies, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) { return info.param == AF_INET ? "IPv4" : "IPv6"; });

// A peer that has sent its bytes and closed its socket belongs to no account
// any more: the kernel then names root, which must not be believed.
TEST(PeerAccounts, APeerThatHasClosedItsSocketHasNoAccount) {
  Listener listener(AF_INET);
  ASSERT_TRUE(listener.ok());
  int client = listener.connectTo();
  ASSERT_GE(client, 0);
  const char request[] = "POST /index HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::send(client, request, sizeof request - 1, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof request - 1));
  ::close(client);
  FileDescriptor served(listener.take());
  ASSERT_GE(served.get(), 0);
  PeerAccounts accounts;
  EXPECT_THROW(accounts.peerOf(served.get()), PeerAccounts::LookupError);
}

// The kernel has no TCP socket at the other end of a UDP "connection", of
// a listener or of a file: the lookup fails instead of naming anyone, and
// the next lookup works again.
TEST(PeerAccounts, ConnectionsTheKernelHasNoTCPSocketForHaveNoAccount) {
  Listener listener(AF_INET);
  ASSERT_TRUE(listener.ok());
  FileDescriptor udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(udp.get(), reinterpret_cast<const sockaddr*>(&listener.address), listener.size), 0);
  PeerAccounts accounts;
  // The kernel falls back to the TCP listener on the UDP peer's port, which
  // is not the peer.
  EXPECT_THROW(accounts.peerOf(udp.get()), PeerAccounts::LookupError);
  test::TempDir dir;
  FileDescriptor file(::open((dir / "x").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
  EXPECT_THROW(accounts.peerOf(file.get()), PeerAccounts::LookupError);
  EXPECT_THROW(accounts.peerOf(listener.fd.get()), PeerAccounts::LookupError) << "a listener has no peer";

  FileDescriptor client(listener.connectTo());
  FileDescriptor served(listener.take());
  EXPECT_EQ(lookup(accounts, served.get()), ::geteuid());
}

}  // namespace
}  // namespace quorvin
