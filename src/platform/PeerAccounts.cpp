#include "platform/PeerAccounts.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace quorvin {
namespace {

// The kernel answers while the request is being sent; this only bounds the
// wait should it ever not.
constexpr std::chrono::milliseconds kAnswerWait(100);

struct Request {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

// One end of a connection as inet_diag names it: the port and the address
// in network byte order.
void fillEnd(const sockaddr_storage& end, __be16& port, __be32 (&address)[4]) {
  if (end.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(end);
    port = v4.sin_port;
    address[0] = v4.sin_addr.s_addr;
  } else {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(end);
    port = v6.sin6_port;
    std::memcpy(address, &v6.sin6_addr, sizeof address);
  }
}

bool sameSocket(const inet_diag_sockid& a, const inet_diag_sockid& b) {
  return a.idiag_sport == b.idiag_sport && a.idiag_dport == b.idiag_dport &&
         std::memcmp(a.idiag_src, b.idiag_src, sizeof a.idiag_src) == 0 &&
         std::memcmp(a.idiag_dst, b.idiag_dst, sizeof a.idiag_dst) == 0;
}

[[noreturn]] void fail(const std::string& what) { throw PeerAccounts::LookupError(what); }

[[noreturn]] void failWithErrno(const std::string& what) { fail(what + ": " + std::strerror(errno)); }

}  // namespace

uint32_t PeerAccounts::peerOf(int socket) {
  sockaddr_storage local{}, remote{};
  socklen_t localSize = sizeof local, remoteSize = sizeof remote;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localSize) != 0) failWithErrno("getsockname");
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&remote), &remoteSize) != 0) failWithErrno("getpeername");
  return peerBetween(local, remote);
}

uint32_t PeerAccounts::peerBetween(const sockaddr_storage& local, const sockaddr_storage& remote) {
  if ((local.ss_family != AF_INET && local.ss_family != AF_INET6) || remote.ss_family != local.ss_family)
    fail("not an IP connection");

  Request request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_family = static_cast<__u8>(local.ss_family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  // The peer's socket: its local end is this socket's remote one.
  inet_diag_sockid& id = request.body.id;
  fillEnd(remote, id.idiag_sport, id.idiag_src);
  fillEnd(local, id.idiag_dport, id.idiag_dst);
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  MutexLock lock(mutex_);
  if (netlink_.get() < 0) {
    netlink_.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (netlink_.get() < 0) failWithErrno("netlink socket");
  }
  const uint32_t sequence = ++sequence_;
  request.header.nlmsg_seq = sequence;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(netlink_.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof request)) {
    const int error = errno;
    netlink_.reset();
    errno = error;
    failWithErrno("netlink send");
  }

  const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    ssize_t n = ::recv(netlink_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd wait{netlink_.get(), POLLIN, 0};
      if (left.count() > 0 && ::poll(&wait, 1, static_cast<int>(left.count())) >= 0) continue;
      // A late answer would be taken for the next request's otherwise.
      netlink_.reset();
      fail("no answer from the kernel");
    }
    if (n < 0) {
      const int error = errno;
      netlink_.reset();  // lost answers (ENOBUFS) leave it out of step
      errno = error;
      failWithErrno("netlink receive");
    }
    // Answers to earlier requests that gave up waiting are passed over.
    size_t offset = 0;
    const size_t size = static_cast<size_t>(n);
    while (offset + sizeof(nlmsghdr) <= size) {
      nlmsghdr header;
      std::memcpy(&header, buffer + offset, sizeof header);
      if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > size - offset) break;
      const char* payload = buffer + offset + NLMSG_HDRLEN;
      const size_t payloadSize = header.nlmsg_len - NLMSG_HDRLEN;
      offset += NLMSG_ALIGN(header.nlmsg_len);
      if (header.nlmsg_seq != sequence) continue;
      if (header.nlmsg_type == NLMSG_ERROR && payloadSize >= sizeof(nlmsgerr)) {
        nlmsgerr error;
        std::memcpy(&error, payload, sizeof error);
        fail(std::string("no such socket: ") + std::strerror(-error.error));
      }
      if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY && payloadSize >= sizeof(inet_diag_msg)) {
        inet_diag_msg found;
        std::memcpy(&found, payload, sizeof found);
        // A listener on the peer's port would be named when the peer's own
        // socket is gone.
        if (!sameSocket(found.id, id)) fail("the kernel named another socket");
        // Closed by its program (or waiting out its end): the kernel names
        // root as its owner then, which it is not.
        if (found.idiag_inode == 0) fail("the peer has closed its socket");
        return found.idiag_uid;
      }
      if (header.nlmsg_type == NLMSG_DONE) fail("no such socket");
    }
  }
}

}  // namespace quorvin
