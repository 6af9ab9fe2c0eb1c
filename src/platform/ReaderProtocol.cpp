/*
 * Moves messages over a stream socket and pictures through a shared file. sendMessage sends a
 * header, with a descriptor if there is one, then the payload; the receiver calls receiveExactly
 * for each part in turn, because a stream keeps no message boundaries. putPicture stores pixels in
 * the file and puts only width, height and offset in the payload, which takePicture reads back in
 * that order before copying the pixels out. Socket trouble is returned as a Transfer value, while
 * picture trouble is thrown.
 */
#include "platform/ReaderProtocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace quorvin {

namespace {

// The largest picture an answer may name: the decoders never give more.
constexpr uint64_t kMaxPictureBytes = uint64_t{3} * 500'000'000;

Transfer sendAll(int socket, const uint8_t* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a vanished peer into EPIPE, reported as closed, where SIGPIPE would by
    // default end the process.
    ssize_t n = ::send(socket, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EPIPE || errno == ECONNRESET ? Transfer::closed : Transfer::failed;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return Transfer::done;
}

}  // namespace

void putPicture(WireWriter& out, const Image& image, int pixelFile, uint64_t& used) {
  const uint8_t* data = image.rgb.data();
  size_t left = image.rgb.size();
  uint64_t at = used;
  while (left > 0) {
    // The reader's seccomp filter has a pwrite64 rule for this descriptor, so another way of
    // writing here would need its own rule in confine.
    ssize_t n = ::pwrite(pixelFile, data, left, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::bad_alloc();  // the memory file could not grow
    data += n;
    left -= static_cast<size_t>(n);
    at += static_cast<uint64_t>(n);
  }
  out.put<int32_t>(image.width);
  out.put<int32_t>(image.height);
  out.put<uint64_t>(used);
  // Advanced only once the whole picture is written, so a throw leaves it unchanged. With used at
  // 0 and 192 bytes of pixels, the payload names offset 0 and the next picture starts at 192.
  used = at;
}

Image takePicture(WireReader& in, int pixelFile) {
  const auto width = in.get<int32_t>();
  const auto height = in.get<int32_t>();
  const auto offset = in.get<uint64_t>();
  // Checked before Image allocates. The product cannot wrap, since two positive 31-bit sides times
  // 3 stay below 2^64. Halving the off_t limit leaves room to advance from offset through a whole
  // picture.
  if (width <= 0 || height <= 0 || static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 3 > kMaxPictureBytes ||
      offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max() / 2)) {
    throw ReaderProtocolError("picture out of bounds");
  }
  Image image(width, height);
  uint8_t* data = image.rgb.data();
  size_t left = image.rgb.size();
  uint64_t at = offset;
  while (left > 0) {
    ssize_t n = ::pread(pixelFile, data, left, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw ReaderProtocolError("picture beyond the shared memory");
    data += n;
    left -= static_cast<size_t>(n);
    at += static_cast<uint64_t>(n);
  }
  return image;
}

Transfer sendMessage(int socket, const void* header, size_t headerSize, std::span<const uint8_t> payload, int fd) {
  iovec part{const_cast<void*>(header), headerSize};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  }
  ssize_t n;
  do {
    n = ::sendmsg(socket, &message, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EPIPE || errno == ECONNRESET ? Transfer::closed : Transfer::failed;
  // The descriptor went with the first byte; the rest of the header follows plainly.
  const auto* bytes = static_cast<const uint8_t*>(header);
  // If sendmsg took 10 bytes of a 16-byte header, this sends the last 6.
  if (Transfer t = sendAll(socket, bytes + n, headerSize - static_cast<size_t>(n)); t != Transfer::done) return t;
  return sendAll(socket, payload.data(), payload.size());
}

Transfer receiveExactly(int socket, void* into, size_t size,
                        std::optional<std::chrono::steady_clock::time_point> deadline, int* fd) {
  if (fd != nullptr) *fd = -1;
  auto* at = static_cast<uint8_t*>(into);
  while (size > 0) {
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) return Transfer::timedOut;
      pollfd p{socket, POLLIN, 0};
      // The count was truncated, so adding one avoids spinning through the last fraction: 0.4 ms
      // left becomes a 1 ms wait. The cap keeps the value within int; a poll that times out loops
      // to check the deadline again.
      int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 60000)));
      if (rc < 0 && errno != EINTR) return Transfer::failed;
      if (rc <= 0) continue;
    }
    iovec part{at, size};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd != nullptr) {
      message.msg_control = control;
      message.msg_controllen = sizeof control;
    }
    ssize_t n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == ECONNRESET ? Transfer::closed : Transfer::failed;
    // End of stream counts as closed even after part of the bytes has arrived.
    if (n == 0) return Transfer::closed;
    if (fd != nullptr) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
          int passed = -1;
          std::memcpy(&passed, CMSG_DATA(c), sizeof(int));
          // A later descriptor replaces an earlier one, which is closed here so it does not leak;
          // the caller owns the one left in *fd.
          if (*fd >= 0) ::close(*fd);
          *fd = passed;
        }
      }
    }
    at += n;
    size -= static_cast<size_t>(n);
  }
  return Transfer::done;
}

}  // namespace quorvin
