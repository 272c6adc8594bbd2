// Errors as values: every fallible operation returns Result<T> (std::expected<T, Error>).
//
// An Error carries its message, an optional kind with kind-specific fields, and the errors it was made from:
// one cause when it wraps another ("lock run %s: %w"), several when independent failures are joined (one
// message per line). Callers test kinds with is()/find(), never the text.
#pragma once

#include <any>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace zskill {

enum class ErrorKind {
  None,
  NotExist,              // a file or directory that does not exist
  Exist,                 // exclusive creation found the name taken
  Rejection,             // guard::Rejection (fields: guard::Rejection)
  InvalidProgramOutput,  // protocol::InvalidProgramOutputError (fields: reason text)
  RunError,              // engine::RunError (fields: run id)
  DeadlineExceeded,      // a child process outlived its time limit
  ExitStatus,            // a child process exited with a non-zero status (fields: int status)
  Signaled,              // a child process was ended by a signal (fields: int signal)
  StartFailed,           // a child process could not be started
  HelpRequested,         // the option parser saw -h/--help
  Parse,                 // malformed input text
  ExitRequested,         // an option set in exit mode asks main to end the process now, its texts already
                         // written (fields: int status, 0 for a help request, else 2)
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::None)
      : message_(std::move(message)), kind_(kind) {}

  // An error of a kind with its fields (any copyable value, read back with fields<T>()).
  template <class F>
  static Error typed(ErrorKind kind, std::string message, F fields) {
    Error e(std::move(message), kind);
    e.fields_ = std::move(fields);
    return e;
  }

  // "<context>: <cause>", keeping the cause for is()/find().
  static Error wrap(std::string context, Error cause) {
    Error e(context + ": " + cause.message());
    e.causes_.push_back(std::move(cause));
    return e;
  }
  // A kind-carrying error that also keeps a cause (its message already includes the cause's text).
  Error& withCause(Error cause) {
    causes_.push_back(std::move(cause));
    return *this;
  }

  // Independent failures as one error, one message per line; empty when none are given.
  static Error join(std::vector<Error> errors) {
    Error e;
    for (auto& x : errors) {
      if (!e.message_.empty()) e.message_ += "\n";
      e.message_ += x.message();
      e.causes_.push_back(std::move(x));
    }
    return e;
  }

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  const std::vector<Error>& causes() const { return causes_; }

  template <class F>
  const F* fields() const {
    return std::any_cast<F>(&fields_);
  }

  // This error or one of the errors it was made from, depth first, that has the kind.
  const Error* find(ErrorKind kind) const {
    if (kind_ == kind) return this;
    for (const auto& c : causes_)
      if (const Error* f = c.find(kind)) return f;
    return nullptr;
  }
  bool is(ErrorKind kind) const { return find(kind) != nullptr; }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::None;
  std::any fields_;
  std::vector<Error> causes_;
};

template <class T = void>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// Formats a message, wrapping cause: errorf(cause, "lock run {}", id) -> "lock run <id>: <cause>".
template <class... Args>
Error wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::wrap(fmt::format(f, std::forward<Args>(args)...), std::move(cause));
}

// Joins the present errors of a list; Status ok when none failed.
inline Status joinStatus(std::vector<Error> errors) {
  if (errors.empty()) return {};
  if (errors.size() == 1) return fail(std::move(errors.front()));
  return fail(Error::join(std::move(errors)));
}

}  // namespace zskill
