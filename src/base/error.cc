/*
 * Turns errno values and exceptions in flight into Error values whose kind callers can test;
 * SysError takes its wording from ErrnoText.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>

namespace velk {

std::string ErrnoText(int errnum) {
  char buf[256];
  // The GNU strerror_r may return a static string and leave buf untouched, so its result is read,
  // not buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error SysError(std::string_view op, std::string_view path, int errnum) {
  ErrorKind kind = ErrorKind::kOther;
  switch (errnum) {
    case ENOENT:
      kind = ErrorKind::kNotFound;
      break;
    case EEXIST:
      kind = ErrorKind::kExists;
      break;
    case EACCES:
    case EPERM:
      kind = ErrorKind::kPermission;
      break;
    default:
      break;
  }
  std::string msg(op);
  if (!path.empty()) {
    msg += ' ';
    msg += path;
  }
  msg += ": ";
  msg += ErrnoText(errnum);
  return Error{kind, std::move(msg)};
}

Error CurrentException() {
  try {
    // Rethrows what the caller's catch block holds, to sort it by type; with nothing in flight
    // this ends in std::terminate.
    throw;
  } catch (const std::bad_alloc&) {
    return Error{ErrorKind::kTooLarge, "out of memory"};
  } catch (const std::exception& e) {
    return Error{ErrorKind::kOther, std::string("internal error: ") + e.what()};
  } catch (...) {
  }
  return Error{ErrorKind::kOther, "internal error"};
}

}  // namespace velk
