/*
 * Builds errors as shared, immutable nodes; causes must exist before the node that wraps them, so
 * no cycle can form and the recursion in IsError ends.
 */
#include "norvex/base/error.h"

namespace norvex {

const std::string& Error::Text() const { return impl_->text; }

std::span<const Error> Error::Causes() const { return impl_->causes; }

Error NewError(std::string text) {
  return Error(std::make_shared<const Error::Impl>(Error::Impl{std::move(text), {}}));
}

Error WrapError(std::string text, std::vector<Error> causes) {
  return Error(
      std::make_shared<const Error::Impl>(Error::Impl{std::move(text), std::move(causes)}));
}

Error JoinErrors(std::vector<Error> errors) {
  // The text is finished before errors is moved from; causes "a" and "b" give "a\nb", with no
  // trailing newline.
  std::string text;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) text += '\n';
    text += errors[i].Text();
  }
  return WrapError(std::move(text), std::move(errors));
}

bool IsError(const Error& err, const Error& target) {
  if (err.SameAs(target)) return true;
  for (const Error& cause : err.Causes()) {
    if (IsError(cause, target)) return true;
  }
  return false;
}

}  // namespace norvex
