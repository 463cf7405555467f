#pragma once

#include <chrono>
#include <functional>

namespace norvex {

// Waits for a state that another thread brings about: whether cond holds within the limit,
// asked every poll interval and once more when the limit has passed. A test names its limit
// once, where it declares its waiter:
//
//   const Eventually eventually(std::chrono::seconds(5));
//   ASSERT_TRUE(eventually([&] { return pool.Threads() == 0; }));
//
// and may give one call a limit of its own.
class Eventually {
 public:
  constexpr explicit Eventually(std::chrono::milliseconds limit,
                                std::chrono::milliseconds poll = std::chrono::milliseconds(2))
      : limit_(limit), poll_(poll) {}

  bool operator()(const std::function<bool()>& cond) const { return (*this)(cond, limit_); }
  bool operator()(const std::function<bool()>& cond, std::chrono::milliseconds limit) const;

 private:
  std::chrono::milliseconds limit_;
  std::chrono::milliseconds poll_;
};

}  // namespace norvex
