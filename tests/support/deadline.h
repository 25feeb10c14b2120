// The deadlines of the waiting calls of the test support.
#pragma once

#include <chrono>

namespace support {

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline, 0 once it has passed.
inline int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace support
