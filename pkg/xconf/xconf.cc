#include "pkg/xconf/xconf.h"

#include <filesystem>
#include <memory>
#include <system_error>

namespace varnholt::xconf {
namespace {

constexpr std::string_view kContext = "/pkg/xconf/Init";

// Written by the start task before any reader exists; read without locks afterwards.
std::unique_ptr<config::Reader>& Slot() {
  static std::unique_ptr<config::Reader> reader = std::make_unique<config::Reader>();
  return reader;
}

Status Install(Result<config::Reader> loaded) {
  if (!loaded) return loaded.error().Wrap(kContext);
  Slot() = std::make_unique<config::Reader>(std::move(loaded).value());
  return std::nullopt;
}

}  // namespace

Status Init() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::current_path(ec);
  if (ec) return Error(ec.message()).Wrap(kContext);
  return InitFrom(dir.string());
}

Status InitFrom(const std::string& dir) {
  std::string clean = dir;
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return Install(config::Reader::Load(clean, "config"));
}

Status LoadForTest(std::string_view yaml) { return Install(config::Reader::Parse(yaml)); }

const config::Reader& Current() { return *Slot(); }

std::string GetString(std::string_view key) { return Current().GetString(key); }
int64_t GetInt(std::string_view key) { return Current().GetInt(key); }
std::chrono::nanoseconds GetDuration(std::string_view key) { return Current().GetDuration(key); }
std::vector<std::string> GetStringList(std::string_view key) {
  return Current().GetStringList(key);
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
