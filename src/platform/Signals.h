#pragma once

#include <csignal>
#include <string>

namespace quorvin {

// Makes a write to a socket or pipe whose reader is gone fail with EPIPE
// instead of ending the process. Called once at the start of the agent.
void ignoreSigpipe();

// While alive, a SIGBUS (a page of a file mapped into memory that cannot be
// read, or that the file no longer holds) writes "[agent] " + message + "\n"
// to standard error and ends the process with `exitCode`, instead of the
// signal's crash; the earlier handling is back when it goes. One at a time.
// No lock: the line is fixed at construction and only read by the handler.
class BusErrorExit {
 public:
  BusErrorExit(const std::string& message, int exitCode);
  ~BusErrorExit();
  BusErrorExit(const BusErrorExit&) = delete;
  BusErrorExit& operator=(const BusErrorExit&) = delete;

 private:
  std::string line_;
  struct sigaction earlier_ {};
};

}  // namespace quorvin
