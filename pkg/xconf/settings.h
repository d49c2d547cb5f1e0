// The service's settings, described once as records: each member is one key (its name, dotted
// under the record's key for a nested record), and its type says how the key is read. The
// reading, the list of known keys, the unknown-key warnings and the unitless-duration warnings
// are all derived from these records; each component is handed the part it uses when it is
// built.
//
// Member types: std::string, int64_t, std::chrono::nanoseconds (a duration),
// std::vector<std::string>, a nested described record (a mapping), std::optional<T> (set when
// the key is present), xconf::Given<T> (set when the key holds a non-empty value: otherwise the
// component keeps its own default), xconf::Subtree (the raw value, which the component reads
// itself). Conversions and their warnings are those of the lookups in xconf.h: a missing or
// unconvertible value reads as its zero value.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/fields.h"
#include "platform/config/reader.h"

namespace varnholt::xconf {

template <typename T>
struct Given : std::optional<T> {};

// A key's raw value (for a mapping, the whole subtree); empty when the key is missing.
struct Subtree {
  std::optional<config::Node> node;
};

using Duration = std::chrono::nanoseconds;

struct MysqlSettings {
  std::string username;
  std::string password;
  std::string addr;
  std::string db;
  std::string charset;
  Duration maxidletime{0};
  Duration maxlifetime{0};
  Given<Duration> connect_timeout;
  Given<Duration> read_timeout;
  Given<Duration> write_timeout;
  Given<int64_t> max_open;
  Given<Duration> pool_timeout;
  Given<int64_t> wsrep_sync_wait;
  Given<Duration> node_check_interval;
  std::vector<std::string> read_addr;
};
BOOST_DESCRIBE_STRUCT(MysqlSettings, (),
                      (username, password, addr, db, charset, maxidletime, maxlifetime,
                       connect_timeout, read_timeout, write_timeout, max_open, pool_timeout,
                       wsrep_sync_wait, node_check_interval, read_addr))

struct RedisSettings {
  std::string addr;
  std::string password;
  int64_t db = 0;
  int64_t poolsize = 0;
  Duration dial_timeout{0};
  Duration read_timeout{0};
  Duration write_timeout{0};
  std::vector<std::string> sentinels;
  std::string master_name;
  int64_t min_replicas_ack = 0;
  int64_t max_tokens_per_player = 0;
};
BOOST_DESCRIBE_STRUCT(RedisSettings, (),
                      (addr, password, db, poolsize, dial_timeout, read_timeout, write_timeout,
                       sentinels, master_name, min_replicas_ack, max_tokens_per_player))

// Bounds of every outbound call; zero keeps the client's default.
struct OutboundSettings {
  Duration timeout{0};
  int64_t max_body = 0;
  int64_t max_inflight = 0;
  int64_t max_inflight_bytes = 0;
};
BOOST_DESCRIBE_STRUCT(OutboundSettings, (), (timeout, max_body, max_inflight, max_inflight_bytes))

// The App Store Server API client (pkg/appstore).
struct AppStoreApiSettings {
  std::string key_id;
  std::string issuer_id;
  std::string bundle_id;
  std::string private_key;
  std::string production_url;
  std::string sandbox_url;
};
BOOST_DESCRIBE_STRUCT(AppStoreApiSettings, (),
                      (key_id, issuer_id, bundle_id, private_key, production_url, sandbox_url))

// Signed-transaction verification (pkg/appstore).
struct AppStoreSettings {
  std::vector<std::string> root_certs;
  std::vector<std::string> bundle_ids;
  std::optional<std::vector<std::string>> environments;
  Subtree products;
  std::string legacy_via_server_api;
  std::string refund_policy;
  std::string ocsp;
  AppStoreApiSettings api;
};
BOOST_DESCRIBE_STRUCT(AppStoreSettings, (),
                      (root_certs, bundle_ids, environments, products, legacy_via_server_api,
                       refund_policy, ocsp, api))

// One rate limit: at most `count` requests per `window`.
struct RateRuleSettings {
  int64_t count = 0;
  Duration window{0};
};
BOOST_DESCRIBE_STRUCT(RateRuleSettings, (), (count, window))

struct RateLimitSettings {
  RateRuleSettings login;
  RateRuleSettings login_ip;
  RateRuleSettings auth;
  RateRuleSettings payback;
  RateRuleSettings verify;
  RateRuleSettings cancel;
  std::string fail_closed;
  std::string identity_key;
};
BOOST_DESCRIBE_STRUCT(RateLimitSettings, (),
                      (login, login_ip, auth, payback, verify, cancel, fail_closed, identity_key))

// The operators' console (api/admin).
struct AdminSettings {
  std::string addr;
  std::string token_file;
};
BOOST_DESCRIBE_STRUCT(AdminSettings, (), (addr, token_file))

struct Settings {
  std::string mode;
  int64_t port = 0;
  std::string notify_domain;
  int64_t brand = 0;
  std::string cancel_user;
  int64_t http_max_conn = 0;
  int64_t http_threads = 0;
  Duration http_header_timeout{0};
  Duration http_idle_timeout{0};
  Duration http_body_timeout{0};
  Duration http_request_timeout{0};
  int64_t http_max_clients = 0;
  int64_t http_body_min_rate = 0;
  int64_t http_pending_bytes = 0;
  Duration http_evict_idle_after{0};
  int64_t log_queue_bytes = 0;
  Duration http_unready_delay{0};
  std::vector<std::string> metrics_hosts;
  std::string metrics_addr;
  std::vector<std::string> http_trusted_proxies;
  RateLimitSettings rate_limits;
  AdminSettings admin;
  std::string appkey_brand1;
  std::string appkey_other;
  std::string appstore_sandbox_url;
  std::vector<std::string> appstore_endpoints;
  AppStoreSettings appstore;
  OutboundSettings outbound;
  std::string verify_base;
  std::optional<int64_t> instance_id;
  Duration idempotency_window{0};
  MysqlSettings mysql;
  RedisSettings redis;
};
BOOST_DESCRIBE_STRUCT(Settings, (),
                      (mode, port, notify_domain, brand, cancel_user, http_max_conn, http_threads,
                       http_header_timeout, http_idle_timeout, http_body_timeout,
                       http_request_timeout, http_max_clients, http_body_min_rate,
                       http_pending_bytes, http_evict_idle_after, log_queue_bytes,
                       http_unready_delay, metrics_hosts, metrics_addr, http_trusted_proxies,
                       rate_limits, admin, appkey_brand1, appkey_other, appstore_sandbox_url,
                       appstore_endpoints, appstore, outbound, verify_base, instance_id,
                       idempotency_window, mysql, redis))

// The settings of the loaded configuration (see xconf.h), read key by key with the lookups'
// conversions and warnings.
Settings ReadSettings();

// Every key of the records, dotted, in declaration order (a record's own key before its
// members), with the type it is read as.
enum class KeyType { kText, kInt, kDuration, kTextList, kRecord, kSubtree };
struct KeySpec {
  std::string key;
  KeyType type;
};
const std::vector<KeySpec>& SettingKeys();

}  // namespace varnholt::xconf
