#include "pkg/xconf/xconf.h"

#include <filesystem>
#include <memory>
#include <set>
#include <system_error>

#include "platform/base/mutex.h"
#include "platform/log/plainlog.h"

namespace varnholt::xconf {
namespace {

constexpr std::string_view kContext = "/pkg/xconf/Init";

// Written by the start task before any reader exists; read without locks afterwards.
std::unique_ptr<config::Reader>& Slot() {
  static std::unique_ptr<config::Reader> reader = std::make_unique<config::Reader>();
  return reader;
}

std::vector<std::string>& Shadowed() {
  static std::vector<std::string> paths;
  return paths;
}

Status Install(Result<config::Reader> loaded, std::vector<std::string> shadowed = {}) {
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
  static Warned warned;
  MutexLock lock(warned.mu);
  if (!warned.keys.insert(std::string(key)).second) return n;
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
  std::string clean = dir;
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  std::vector<std::string> found = config::Reader::Candidates(clean, "config");
  if (!found.empty()) found.erase(found.begin());
  return Install(config::Reader::Load(clean, "config"), std::move(found));
}

Status InitFile(const std::string& path) {
  // Made absolute so the start-up line names the file unambiguously.
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  return Install(config::Reader::LoadFile(ec ? path : abs.lexically_normal().string()));
}

Status LoadForTest(std::string_view yaml) { return Install(config::Reader::Parse(yaml)); }

const std::string& LoadedPath() { return Current().path(); }
const std::vector<std::string>& ShadowedPaths() { return Shadowed(); }

const std::vector<std::string_view>& KnownKeys() {
  // The store mappings are read under names built at run time (internal/conf's store lists).
  static const std::vector<std::string_view> keys = {
      "mode",
      "port",
      "notify_domain",
      "brand",
      "cancel_user",
      "http_max_conn",
      "http_threads",
      "http_header_timeout",
      "http_idle_timeout",
      "http_body_timeout",
      "http_request_timeout",
      "http_max_clients",
      "http_body_min_rate",
      "http_pending_bytes",
      "http_evict_idle_after",
      "log_queue_bytes",
      "http_unready_delay",
      "metrics_hosts",
      "metrics_addr",
      "appkey_brand1",
      "appkey_other",
      "appstore_sandbox_url",
      "appstore_endpoints",
      "appstore",
      "appstore.root_certs",
      "appstore.bundle_ids",
      "appstore.environments",
      "appstore.products",
      "appstore.legacy_via_server_api",
      "appstore.refund_policy",
      "appstore.ocsp",
      "appstore.api",
      "appstore.api.key_id",
      "appstore.api.issuer_id",
      "appstore.api.bundle_id",
      "appstore.api.private_key",
      "appstore.api.production_url",
      "appstore.api.sandbox_url",
      "outbound",
      "outbound.timeout",
      "outbound.max_body",
      "outbound.max_inflight",
      "outbound.max_inflight_bytes",
      "verify_base",
      "instance_id",
      "idempotency_window",
      "mysql",
      "mysql.username",
      "mysql.password",
      "mysql.addr",
      "mysql.db",
      "mysql.charset",
      "mysql.maxidletime",
      "mysql.maxlifetime",
      "mysql.connect_timeout",
      "mysql.read_timeout",
      "mysql.write_timeout",
      "mysql.max_open",
      "mysql.pool_timeout",
      "mysql.wsrep_sync_wait",
      "redis",
      "redis.addr",
      "redis.password",
      "redis.db",
      "redis.poolsize",
      "redis.dial_timeout",
      "redis.read_timeout",
      "redis.write_timeout",
      "redis.sentinels",
      "redis.master_name",
      "redis.min_replicas_ack",
      "redis.max_tokens_per_player",
      "admin",
      "admin.addr",
      "admin.token_file",
      "http_trusted_proxies",
      "rate_limits",
      "rate_limits.fail_closed",
      "rate_limits.identity_key",
      "rate_limits.login",
      "rate_limits.login.count",
      "rate_limits.login.window",
      "rate_limits.login_ip",
      "rate_limits.login_ip.count",
      "rate_limits.login_ip.window",
      "rate_limits.auth",
      "rate_limits.auth.count",
      "rate_limits.auth.window",
      "rate_limits.payback",
      "rate_limits.payback.count",
      "rate_limits.payback.window",
      "rate_limits.verify",
      "rate_limits.verify.count",
      "rate_limits.verify.window",
      "rate_limits.cancel",
      "rate_limits.cancel.count",
      "rate_limits.cancel.window",
  };
  return keys;
}

std::vector<std::string> UnknownTopLevelKeys() {
  std::set<std::string> top;
  for (std::string_view k : KnownKeys()) top.emplace(k.substr(0, k.find('.')));
  std::vector<std::string> unknown;
  // Mapping keys are stored lower-cased, as lookups compare them.
  for (const auto& [key, value] : Current().root().entries()) {
    if (!top.count(key)) unknown.push_back(key);
  }
  return unknown;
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
