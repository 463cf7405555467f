#pragma once

#include <expected>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvex {

// An error value: its full text and the causes it wraps. Copies share one identity, so a
// sentinel declared once (`inline const Error ErrFoo = NewError("foo")`) is recognised through
// any chain of wrapping by IsError, never by comparing texts.
class Error {
 public:
  // The text as Go's err.Error() would print it.
  const std::string& Text() const;
  // The directly wrapped causes, in the order they were given.
  std::span<const Error> Causes() const;
  // True when both name the same error value (not merely the same text).
  bool SameAs(const Error& other) const { return impl_ == other.impl_; }

 private:
  struct Impl {
    std::string text;
    std::vector<Error> causes;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

  friend Error NewError(std::string text);
  friend Error WrapError(std::string text, std::vector<Error> causes);

  std::shared_ptr<const Impl> impl_;
};

// The outcome of a call that can fail. It is std::expected in every respect but one: dropping it
// is a compile error, so a failure cannot vanish unread. Where dropping is right (a best-effort
// close or reset), the call site says so with a (void) cast and its reason.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  // std::expected values, including other Results, convert as std::expected itself allows.
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

// A new error value with its own identity (Go's errors.New).
Error NewError(std::string text);

// An error with the given text that wraps the causes (what Errorf builds for each %w).
Error WrapError(std::string text, std::vector<Error> causes);

// Go's errors.Join: the texts joined by newlines, every cause kept. Callers that may have no
// errors at all decide themselves; joining nothing is not allowed.
Error JoinErrors(std::vector<Error> errors);

// True when err or any error it wraps, depth first, is target.
bool IsError(const Error& err, const Error& target);

// Makes an error into a failed Result of any type: `return Fail(Errorf("x: %w", err));`.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace norvex

// Errorf lives with the formatter, which it needs.
#include "norvex/base/format.h"
