#pragma once

#include <tuple>

#include "norvex/base/context.h"
#include "norvex/base/duration.h"

namespace norvex {

// A child context that is cancelled when the scope ends, however it ends: the RAII form of
// WithCancel, WithTimeout and WithDeadline with their cancel call, so that an early return
// cannot leave a context (and its parent's registration and timer) behind.
class CancelScope {
 public:
  explicit CancelScope(const Context& parent) { std::tie(ctx_, cancel_) = WithCancel(parent); }
  CancelScope(const Context& parent, Duration timeout) {
    std::tie(ctx_, cancel_) = WithTimeout(parent, timeout);
  }
  CancelScope(const Context& parent, Context::TimePoint deadline) {
    std::tie(ctx_, cancel_) = WithDeadline(parent, deadline);
  }
  ~CancelScope() { cancel_(); }
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

  const Context& Ctx() const { return ctx_; }
  operator const Context&() const { return ctx_; }  // NOLINT: passes where a context is taken

  // Ends the context before the scope does.
  void Cancel() const { cancel_(); }
  // The cancel call, for a callback that must end the context from elsewhere while the scope
  // lives; calling it after the scope ended does nothing.
  const CancelFunc& CancelFn() const { return cancel_; }

 private:
  Context ctx_;
  CancelFunc cancel_;
};

}  // namespace norvex
