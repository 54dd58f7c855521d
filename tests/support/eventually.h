// Waiting on observable state in tests: polls a condition until it holds or a generous
// deadline passes (CI runs under sanitizers on a loaded machine).
#pragma once

#include <chrono>
#include <thread>

namespace brx::testing {

template <class F>
bool Eventually(F&& f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

}  // namespace brx::testing
