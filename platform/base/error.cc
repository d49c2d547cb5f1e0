/*
 * Names error kinds as text and ends the process when a Status or Result is asked for the half it
 * does not hold.
 */
#include "platform/base/error.h"

#include <cstdio>
#include <cstdlib>

namespace varnholt {

std::string_view KindName(ErrorKind k) {
  switch (k) {
    case ErrorKind::kNotFound:
      return "not found";
    case ErrorKind::kDuplicate:
      return "duplicate";
    case ErrorKind::kValueRefused:
      return "value refused";
    case ErrorKind::kTimeout:
      return "timeout";
    case ErrorKind::kConnectionLost:
      return "connection lost";
    case ErrorKind::kClosed:
      return "closed";
    case ErrorKind::kOther:
      break;
  }
  // A value outside the enumeration ends here too, so the caller still gets a name.
  return "other";
}

namespace detail {

void MisusedOutcome(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}

}  // namespace detail
}  // namespace varnholt
