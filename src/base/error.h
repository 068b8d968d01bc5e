// Errors as values: a kind that callers may test and a message for people.
// Wrapping keeps the kind of the cause and prefixes the message.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace velk {

enum class ErrorKind {
  kOther,
  kCancelled,
  kDeadlineExceeded,
  kNotFound,
  kExists,
  kInvalid,
  kTooLarge,
  kPermission,
  kClosed,
};

struct Error {
  ErrorKind kind = ErrorKind::kOther;
  std::string message;

  const std::string& what() const { return message; }
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> Err(std::string message) {
  return std::unexpected<Error>(Error{ErrorKind::kOther, std::move(message)});
}
inline std::unexpected<Error> Err(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error{kind, std::move(message)});
}
inline std::unexpected<Error> Err(Error e) { return std::unexpected<Error>(std::move(e)); }

// "prefix: cause", keeping the cause's kind.
inline Error Wrap(std::string_view prefix, const Error& cause) {
  return Error{cause.kind, std::string(prefix) + ": " + cause.message};
}

inline bool IsCancelled(const Error& e) { return e.kind == ErrorKind::kCancelled; }
inline bool IsDeadline(const Error& e) { return e.kind == ErrorKind::kDeadlineExceeded; }
inline bool IsNotFound(const Error& e) { return e.kind == ErrorKind::kNotFound; }

// An error from errno in the platform's words: "open /a/b: no such file or directory".
// The kind follows errno (ENOENT -> kNotFound, EEXIST -> kExists, EACCES/EPERM -> kPermission).
Error SysError(std::string_view op, std::string_view path, int errnum);
// The lower-cased strerror text of errnum.
std::string ErrnoText(int errnum);

// The exception being handled, as an error: "out of memory" for std::bad_alloc, else
// "internal error: " and its text. Call only inside a catch block. Each thread that
// runs a turn, a tool call or an MCP exchange catches at its edge with it, so one
// failing call never ends the process.
Error CurrentException();

}  // namespace velk
