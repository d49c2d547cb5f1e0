// Feeds arbitrary "Data" headers to AuchCodeParser, and arbitrary payloads sealed with the
// right key; a refused envelope must leave the map exactly as it was.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/data/authcode_parser.h"
#include "lib/logs/logs.h"
#include "lib/utils/authcode.h"

namespace varnholt {
namespace log {
void Plain(std::string_view) {}
}  // namespace log
namespace logs::detail {
// Lines are not the point here; building them is.
void Write(int, const std::vector<text::Value>& args, const SourceLocation&) {
  (void)text::Join(args);
}
}  // namespace logs::detail
}  // namespace varnholt

namespace {

constexpr std::string_view kAppkey = "A1b2C3d4E5f6A7b8C9d0E1f2A3b4C5d6";

void Check(bool ok) {
  if (!ok) std::abort();
}

void Parse(std::string_view header) {
  using namespace varnholt::data;
  const ParamMap start{{"app_id", "1001"}, {"orderid", "kept"}};
  ParamMap m = start;
  varnholt::Status err = AuchCodeParser(header, m, kAppkey);
  if (!err.ok()) {
    Check(m == start);
    Check(err.error().text == "参数解析失败!" || err.error().text == "参数解析转换失败!");
  } else {
    Check(m.size() >= start.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Parse(in);
  // A sealed payload reaches the form parser whatever it holds.
  std::string key = "1001" + std::string(kAppkey) + "1001";
  Parse(varnholt::utils::Authcode(in, true, key));
  return 0;
}
