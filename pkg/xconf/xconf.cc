/*
 * Holds the one configuration reader of the process and answers typed lookups from it. The loaders
 * all end in Install, which swaps the reader and the list of shadowed files only when loading
 * succeeded. The typed getters pass through Checked, which warns about a value that does not
 * convert but still returns its node, so the zero result comes from the conversion. UnknownKeys
 * and UnitlessDurations compare the loaded tree with the table from SettingKeys. The swap takes no
 * lock, so loading has to finish before other threads look anything up.
 */
#include "pkg/xconf/xconf.h"

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <system_error>

#include "pkg/xconf/settings.h"
#include "platform/base/mutex.h"
#include "platform/log/plainlog.h"

namespace varnholt::xconf {
namespace {

constexpr std::string_view kContext = "/pkg/xconf/Init";

// Written by the start task before any reader exists; read without locks afterwards.
std::unique_ptr<config::Reader>& Slot() {
  // Starts as an empty reader, not a null pointer, so that Current can dereference the slot before
  // any load.
  static std::unique_ptr<config::Reader> reader = std::make_unique<config::Reader>();
  return reader;
}

std::vector<std::string>& Shadowed() {
  static std::vector<std::string> paths;
  return paths;
}

// Loaders that leave out `shadowed` clear the list, so it does not go on describing an earlier
// load.
Status Install(Result<config::Reader> loaded, std::vector<std::string> shadowed = {}) {
  // Returning before both assignments keeps the old reader and its shadowed list together when a
  // load fails.
  if (!loaded) return loaded.error().Wrap(kContext);
  Slot() = std::make_unique<config::Reader>(std::move(loaded).value());
  Shadowed() = std::move(shadowed);
  return Ok();
}

// A present value that reads as zero is an operator's mistake worth one line per key.
const config::Node* Checked(std::string_view key, config::Conversion c) {
  const config::Node* n = Current().Find(key);
  if (!config::Unconvertible(n, c)) return n;
  struct Warned {
    Mutex mu;
    std::set<std::string> keys GUARDED_BY(mu);
  };
  // The set outlives a reload: a key already reported stays quiet even if the next file gives it
  // another bad value.
  static Warned warned;
  // Only values that fail to convert get this far, so ordinary lookups stay free of the lock.
  MutexLock lock(warned.mu);
  if (!warned.keys.insert(std::string(key)).second) return n;
  // Indexed below by the numeric value of config::Conversion, so the order of these texts must
  // follow that enum.
  static constexpr const char* kAs[] = {"an integer; it reads as 0", "a text; it reads as \"\"",
                                        "a duration; it reads as 0s",
                                        "a list of texts; it reads as empty"};
  log::Plainf("config warning: %s is %v, which is not %s", std::string(key), n->ToValue(),
              std::string(kAs[static_cast<int>(c)]));
  return n;
}

}  // namespace

Status Init() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::current_path(ec);
  if (ec) return Error(ec.message()).Wrap(kContext);
  return InitFrom(dir.string());
}

Status InitFrom(const std::string& dir) {
  // Trailing slashes are cut so that "/srv/app//" becomes "/srv/app"; the size test keeps the root
  // "/" from becoming empty.
  std::string clean = dir;
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  std::vector<std::string> found = config::Reader::Candidates(clean, "config");
  // The first candidate is taken to be the file that Load picks, so only the rest count as
  // shadowed: config.json and config.yaml leave config.yaml. Erasing from an empty vector would be
  // undefined, hence the test.
  if (!found.empty()) found.erase(found.begin());
  return Install(config::Reader::Load(clean, "config"), std::move(found));
}

Status InitFile(const std::string& path) {
  // Made absolute so the start-up line names the file unambiguously.
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  // If no absolute path can be formed, the path is used as given. Normalizing works on the text
  // alone: "/srv/conf/../app.yaml" becomes "/srv/app.yaml" without looking at the disk.
  return Install(config::Reader::LoadFile(ec ? path : abs.lexically_normal().string()));
}

Status LoadForTest(std::string_view yaml) { return Install(config::Reader::Parse(yaml)); }

const std::string& LoadedPath() { return Current().path(); }
const std::vector<std::string>& ShadowedPaths() { return Shadowed(); }

const std::vector<std::string_view>& KnownKeys() {
  // The views borrow the key texts of SettingKeys, which must therefore live as long as this
  // static list.
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> out;
    for (const KeySpec& k : SettingKeys()) out.emplace_back(k.key);
    return out;
  }();
  return keys;
}

namespace {

// Walks the tree depth first and enters a mapping only below a key known as a record. With "mysql"
// a record and "mysql.adr" not in the table, the result is "mysql.adr"; an unknown "foo" holding a
// mapping gives just "foo".
void CollectUnknown(const config::Node& mapping, const std::string& prefix,
                    const std::map<std::string_view, KeyType>& known,
                    std::vector<std::string>& out) {
  // Mapping keys are stored lower-cased, as lookups compare them.
  for (const auto& [key, value] : mapping.entries()) {
    const std::string path = prefix.empty() ? key : Key(prefix, key);
    auto it = known.find(path);
    if (it == known.end()) {
      out.push_back(path);
    } else if (it->second == KeyType::kRecord && value.is_mapping()) {
      CollectUnknown(value, path, known, out);
    }
  }
}

// A duration written as a bare number (or a text of digits) counts nanoseconds.
bool Unitless(const config::Node& n) {
  switch (n.kind()) {
    case config::Node::Kind::kInt:
      // Zero means the same in every unit, so it is not reported.
      return n.int_value() != 0;
    case config::Node::Kind::kFloat:
      return n.float_value() != 0;
    case config::Node::Kind::kString: {
      const std::string& t = n.str();
      if (t.empty() || t.find_first_of("nsuµmh") != std::string::npos) return false;
      // A text made only of zeros, dots and spaces, such as "0.0", is a zero and passes; "30"
      // contains a 3 and is reported, while "30s" has already returned above.
      return t.find_first_not_of("0. ") != std::string::npos;
    }
    default:
      return false;
  }
}

}  // namespace

std::vector<std::string> UnknownKeys() {
  std::map<std::string_view, KeyType> known;
  for (const KeySpec& k : SettingKeys()) known.emplace(k.key, k.type);
  std::vector<std::string> unknown;
  CollectUnknown(Current().root(), "", known, unknown);
  return unknown;
}

std::vector<std::string> UnitlessDurations() {
  std::vector<std::string> keys;
  for (const KeySpec& k : SettingKeys()) {
    if (k.type != KeyType::kDuration) continue;
    const config::Node* n = Current().Find(k.key);
    if (n != nullptr && Unitless(*n)) keys.push_back(k.key);
  }
  return keys;
}

const config::Reader& Current() { return *Slot(); }

std::string GetString(std::string_view key) {
  return config::ToText(Checked(key, config::Conversion::kText));
}
int64_t GetInt(std::string_view key) {
  return config::ToInt(Checked(key, config::Conversion::kInt));
}
std::chrono::nanoseconds GetDuration(std::string_view key) {
  return config::ToDuration(Checked(key, config::Conversion::kDuration));
}
std::vector<std::string> GetStringList(std::string_view key) {
  return config::ToTextList(Checked(key, config::Conversion::kTextList));
}
bool IsSet(std::string_view key) { return Current().IsSet(key); }
const config::Node* Get(std::string_view key) { return Current().Find(key); }

text::Value Printable(std::string_view key, std::initializer_list<std::string_view> omit) {
  const config::Node* n = Get(key);
  if (n == nullptr) return text::Value();
  return n->ToValue(omit);
}

std::string Key(std::string_view tag, std::string_view name) {
  std::string k(tag);
  k += '.';
  k += name;
  return k;
}

}  // namespace varnholt::xconf
