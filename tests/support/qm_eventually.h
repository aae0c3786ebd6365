// Waiting for a condition that another thread or process makes true.
#pragma once

#include <chrono>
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

}  // namespace qmtest
