#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <semaphore>
#include <thread>
#include <type_traits>
#include <utility>

namespace quorvin {

// Runs an operation on a thread of its own and blocks the calling thread
// until it ends, returning its value or rethrowing its error. No time-out:
// an operation that never ends holds the caller for good. Each call has its
// own thread, semaphore and result box.
template <class Operation>
std::invoke_result_t<Operation&> runBlocking(Operation operation) {
  using Result = std::invoke_result_t<Operation&>;
  // Written once by the operation's thread before it signals, read once by
  // the caller after its wait; the semaphore orders the two.
  struct Box {
    std::binary_semaphore done{0};
    std::optional<Result> value;
    std::exception_ptr error;
  };
  auto box = std::make_shared<Box>();
  std::thread([box, operation = std::move(operation)]() mutable {
    try {
      box->value.emplace(operation());
    } catch (...) {
      // Rethrown on the waiting thread, which decides what to say.
      box->error = std::current_exception();
    }
    box->done.release();
  }).detach();
  box->done.acquire();
  if (box->error) std::rethrow_exception(box->error);
  return std::move(*box->value);
}

}  // namespace quorvin
