#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <stdexcept>

#include "platform/Files.h"
#include "platform/Mutex.h"

namespace quorvin {

// The account that opened the other end of a TCP connection made on this
// machine, asked of the kernel's socket diagnostics (NETLINK_SOCK_DIAG,
// inet_diag, as `ss -e` shows it) by the connection's addresses and ports:
// the peer's socket is the one whose local address and port are the
// connection's remote ones. One netlink socket serves every lookup.
// Lock: `mutex_` guards the netlink socket and the sequence number.
class PeerAccounts {
 public:
  // The kernel named no owner: it did not answer, knows no such TCP socket
  // (the peer is gone, or the connection is not TCP), or the peer's program
  // has closed its socket, which then belongs to no account.
  class LookupError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  PeerAccounts() = default;
  PeerAccounts(const PeerAccounts&) = delete;
  PeerAccounts& operator=(const PeerAccounts&) = delete;

  // The user id of the socket at the other end of the connected TCP socket
  // `socket` (IPv4 or IPv6). Throws LookupError.
  uint32_t peerOf(int socket);
  // The same for the connection between the two ends, as accept and the
  // listener's address give them (no address call).
  uint32_t peerBetween(const sockaddr_storage& local, const sockaddr_storage& remote);

 private:
  Mutex mutex_;
  FileDescriptor netlink_ QUORVIN_GUARDED_BY(mutex_){-1};
  uint32_t sequence_ QUORVIN_GUARDED_BY(mutex_) = 0;
};

}  // namespace quorvin
