// Decodes arbitrary envelopes; checks that every call writes at most one error line and that
// whatever is encoded decodes back under the same key.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/utils/authcode.h"
#include "lib/utils/codec.h"
#include "platform/log/plainlog.h"

namespace varnholt::log {
namespace {
size_t plain_lines = 0;
}
void Plain(std::string_view) { ++plain_lines; }
// Lines written since the last call.
size_t TakePlainCount() {
  size_t n = plain_lines;
  plain_lines = 0;
  return n;
}
}  // namespace varnholt::log

namespace {

constexpr int64_t kNow = 1700000000;
constexpr std::string_view kKey = "1001A1b2C3d4E5f6A7b8C9d0E1f2A3b4C5d61001";

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace varnholt;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  // The first byte picks the key-check length so short and long checks are both explored.
  int64_t ckey = size > 0 ? static_cast<int64_t>(data[0] % 41) - 4 : 10;
  utils::AuthcodeAt(kNow, in, false, kKey);
  Check(log::TakePlainCount() <= 1);
  utils::AuthcodeAt(kNow, in, false, kKey, 0, ckey);
  Check(log::TakePlainCount() <= 1);

  std::string env = utils::AuthcodeAt(kNow, in, true, kKey, 60, ckey);
  Check(log::TakePlainCount() == 0);
  Check(utils::AuthcodeAt(kNow + 59, env, false, kKey, 0, ckey) == in);
  Check(log::TakePlainCount() == 0);

  utils::Base64Decode(in);
  Check(utils::Base64Decode(utils::Base64Encode(in)) == in);
  int64_t v = utils::Atoi64(in, -1);
  if (v == utils::Atoi64(in, -2)) Check(utils::Atoi64(std::to_string(v), -1) == v);
  return 0;
}
