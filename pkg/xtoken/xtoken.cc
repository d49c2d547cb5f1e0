#include "pkg/xtoken/xtoken.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "platform/text/hex.h"

namespace varnholt::xtoken {
namespace {

// Fills all of buf from getrandom(2); false when the call is not available or fails.
bool KernelRandom(unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(buf + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // The kernel may give fewer bytes than asked, so the next round continues behind them.
    got += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

std::string Hex(const unsigned char (&bytes)[kTokenBytes]) {
  std::string out;
  out.reserve(2 * kTokenBytes);
  for (unsigned char b : bytes) text::AppendHex(out, b, text::kHexUpper);
  return out;
}

Result<std::string> New() {
  unsigned char bytes[kTokenBytes];
  if (!KernelRandom(bytes, sizeof bytes)) {
    // Saved at once, since RAND_bytes may change errno before the message is built.
    const int kernel_errno = errno;
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
      return Error(std::string("token: no random bytes: ") + std::strerror(kernel_errno));
    }
  }
  return Hex(bytes);
}

}  // namespace varnholt::xtoken
