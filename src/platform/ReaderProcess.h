#pragma once

namespace quorvin {

// The reader process: reads untrusted files for the agent (ReaderPool.h).
// It loads and sets up the decoding libraries, then confines itself for
// good: no new privileges, and a seccomp filter that lets it read and map
// the descriptors it is given, manage its memory and threads, and write only
// to its answer socket and shared memory file (and standard error, which is
// /dev/null outside the sanitizer builds); opening a file fails, and any
// other system call (a socket, exec, fork, ptrace, ...) kills it. Its
// address space is limited (outside AddressSanitizer builds, which reserve
// far more), and it ends itself when one request runs past its deadline.
// Then it answers requests one after another until the socket closes.
//
// `socket` is its end of the socket pair, `pixels` the shared memory file
// the pictures it decodes go to. With QUORVIN_READER_TEST_HOOKS=1 in its
// environment, a file or upload that starts with "quorvin-reader-test:"
// and one of "crash", "kill", "hang" or "syscall" makes it do that instead of
// reading it; otherwise the marker is an ordinary byte string.
[[noreturn]] void runReaderProcess(int socket, int pixels);

}  // namespace quorvin
