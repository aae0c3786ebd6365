// Waiting for a condition that another thread or process makes true.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

namespace qmtest {

// Generous bound for conditions that should come true promptly; far above
// any scheduling delay on a loaded machine or under a sanitizer.
constexpr std::chrono::milliseconds kPatience{20000};

// Polls `pred` until it holds (true) or `limit` has passed (false).
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = kPatience) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Runs `body` on a thread of its own and waits for it to return. A body
// still blocked after `limit` ends the test program with a message: a hung
// call cannot be taken back, and the rest of the program would hang on it.
template <typename Body>
void mustReturn(Body body, const char* what, std::chrono::milliseconds limit = kPatience) {
  auto done = std::make_shared<std::promise<void>>();
  auto returned = done->get_future();
  std::thread([body, done]() mutable {
    body();
    done->set_value();
  }).detach();
  if (returned.wait_for(limit) == std::future_status::ready) return;
  std::fprintf(stderr, "%s did not return within %lld ms\n", what,
               static_cast<long long>(limit.count()));
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace qmtest
