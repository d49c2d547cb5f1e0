// Boost's assertions (debug builds and the fuzz targets route them here): each one aborts,
// except one of Beast 1.81's that is wrong. It asserts
// n >= 5 when the trailer of a final chunk is resumed after a short read, which a client can
// cause by sending "0\r\n" and one more byte; the code after it handles that case (later Beast
// releases assert n >= 3 there). In NDEBUG builds of the service the assertion is compiled out.
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace boost {

void assertion_failed(char const* expr, char const* function, char const* file, long line) {
  if (std::string_view(expr) == "n >= 5" &&
      std::string_view(function).find("parse_chunk_header") != std::string_view::npos) {
    return;
  }
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed.\n", file, line, function, expr);
  std::abort();
}

void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file,
                          long line) {
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed: %s\n", file, line, function, expr, msg);
  std::abort();
}

}  // namespace boost
