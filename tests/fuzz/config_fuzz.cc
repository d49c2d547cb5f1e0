// Parses arbitrary text as a configuration and runs every conversion on what it finds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/config/reader.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Conversion results are dropped, since a node of the wrong kind only has to be survived. The
// depth test comes after them, so nodes at depth 65 are still converted but their children are not
// visited.
void Walk(const varnholt::config::Node& n, int depth) {
  using namespace varnholt::config;
  ToInt(&n);
  ToText(&n);
  ToDuration(&n);
  ToTextList(&n);
  if (depth > 64) return;
  for (const auto& item : n.items()) Walk(item, depth + 1);
  for (const auto& e : n.entries()) {
    // Every key that entries() lists must also be found by lookup.
    Check(n.Child(e.first) != nullptr);
    Walk(e.second, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace varnholt::config;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto i = ParseIntAuto(in)) {
    // An empty optional compares unequal to a number, so failing to reparse the decimal form
    // aborts too.
    Check(ParseIntAuto(std::to_string(*i)) == *i);
  }
  if (auto d = ParseDuration(in)) {
    // A count of 1500 is reparsed as "1500ns" and must give the same duration.
    Check(ParseDuration(std::to_string(d->count()) + "ns") == *d);
  }

  auto r = Reader::Parse(in);
  if (!r.ok()) {
    // Refusing the text is a valid outcome; only the error's prefix is checked.
    Check(r.error().text.starts_with("While parsing config: "));
    return 0;
  }
  Walk(r->root(), 0);
  r->root().ToValue({"password"}).Plain();
  // These keys are read whether or not the input defines them.
  for (std::string_view key : {"port", "mysql.addr", "MySQL.MaxIdleTime", "a.b.c", "redis"}) {
    r->GetInt(key);
    r->GetString(key);
    r->GetDuration(key);
    r->GetStringList(key);
  }
  return 0;
}
