/*
 * Polls cond against a steady_clock deadline; the closing call catches a state that arrived during
 * the last sleep and covers a zero limit.
 */
#include "norvex/base/testing/eventually.h"

#include <thread>

namespace norvex {

bool Eventually::operator()(const std::function<bool()>& cond,
                            std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(poll_);
  }
  return cond();
}

}  // namespace norvex
