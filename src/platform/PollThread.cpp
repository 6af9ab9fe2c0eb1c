/*
 * Runs a caller's polling loop on its own thread and stops it through an eventfd. The constructor
 * hands the loop that descriptor, and the destructor makes it readable, then waits for the thread
 * unless it is running on it.
 */
#include "platform/PollThread.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <system_error>
#include <thread>

#include "platform/Files.h"
#include "platform/Log.h"

namespace quorvin {

struct PollThread::State {
  FileDescriptor stopFd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::thread thread;
};

PollThread::PollThread(const std::string& name, std::function<void(int stopFd)> loop)
    : state_(std::make_shared<State>()) {
  if (state_->stopFd.get() < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  // The thread keeps the state (and so the descriptor) until its loop ends,
  // even when the owner is destroyed from inside the loop.
  std::shared_ptr<State> state = state_;
  // Linux limits a thread name to 16 bytes with its NUL and refuses longer ones.
  std::string label = name.substr(0, 15);
  state_->thread = std::thread([state, label, loop = std::move(loop)] {
    pthread_setname_np(pthread_self(), label.c_str());
    loop(state->stopFd.get());
  });
}

PollThread::~PollThread() {
  uint64_t one = 1;
  while (::write(state_->stopFd.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  // A thread cannot join itself, and destroying a joinable std::thread ends the process, so it is
  // detached here.
  if (state_->thread.get_id() == std::this_thread::get_id()) {
    state_->thread.detach();
  } else {
    state_->thread.join();
  }
}

// An exception leaving a thread's function would terminate the process.
void callHandler(const char* what, const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    log(std::string(what) + ": handler failed: " + e.what());
  } catch (...) {
    log(std::string(what) + ": handler failed");
  }
}

}  // namespace quorvin
