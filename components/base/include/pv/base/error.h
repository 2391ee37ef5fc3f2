#pragma once
// Errors as values: every fallible step returns Result<T>, whose error carries the chain of short
// context texts that name the failed steps ("open_bi for audio stream: stream reset by peer").
//
// Two ways to put a step's words over a cause, and they differ for whoever asks for root_cause()
// (the session runner reports only that):
//   - context("open_bi"): a layer of its own above the cause; the root cause stays the cause.
//   - Error(fmt::format("read length prefix: {}", cause.to_string())): one error whose own text holds
//     the cause's; the step's words are part of the root cause.
// A step whose message is written with its cause inside it ("video encrypted recv: {}") takes the
// second form; a bare step name ("recv relay messages") the first.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace pv {

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // Wraps the error in an outer step's context. Displayed outermost first.
  [[nodiscard]] Error context(std::string outer) && {
    chain_.push_back(std::move(outer));
    return std::move(*this);
  }
  [[nodiscard]] Error context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

  // The whole chain joined with ": ", outermost first.
  [[nodiscard]] std::string to_string() const;
  // The innermost cause alone: what actually went wrong.
  [[nodiscard]] const std::string& root_cause() const { return chain_.front(); }
  // The outermost text alone.
  [[nodiscard]] const std::string& message() const { return chain_.back(); }
  // Innermost first.
  [[nodiscard]] const std::vector<std::string>& chain() const { return chain_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_;  // innermost first, so wrapping is a push_back
};

template <class T = void>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(std::string message) { return tl::unexpected<Error>(Error(std::move(message))); }
inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

// Adds a context text to a failed result; a success passes through unchanged.
template <class T>
Result<T> with_context(Result<T> r, std::string outer) {
  if (!r) return tl::unexpected<Error>(std::move(r.error()).context(std::move(outer)));
  return r;
}

}  // namespace pv
