// The local MariaDB + Redis stack (scripts/devstack) as tests see it, the service's config.yaml
// for e2e runs, free ports and temporary directories.
//
//   TEST(X, Y) {
//     VH_REQUIRE_STACK();                       // GTEST_SKIP when MariaDB or Redis is down
//     TempDir dir;
//     ServiceConfig c;  c.port = FreePort();  c.cancel_user = peer.Url();
//     ASSERT_FALSE(WriteServiceConfig(dir.Path(), c));
//   }
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace varnholt::testing {

// From VARNHOLT_MYSQL_ADDR, else 127.0.0.1 and VARNHOLT_MYSQL_PORT (13306); VARNHOLT_REDIS_ADDR,
// else 127.0.0.1 and VARNHOLT_REDIS_PORT (16379): the ports scripts/devstack uses.
// VARNHOLT_MYSQL_USER / _PASSWORD / _DB (each "varnholt"); an empty variable counts as unset.
struct StackSettings {
  std::string mysql_addr;
  std::string mysql_user;
  std::string mysql_password;
  std::string mysql_db;
  std::string redis_addr;

  std::string MysqlHost() const;  // part before the last ':'
  int MysqlPort() const;          // 0 when not a number
  std::string RedisHost() const;
  int RedisPort() const;
  // "user:password@tcp(addr)/db?charset=utf8mb4"; `addr` empty: mysql_addr.
  std::string MysqlDsn(std::string_view addr = {}) const;
};
StackSettings StackFromEnv();

// True when a TCP connection to "host:port" opens within timeout.
bool TcpReachable(std::string_view host_port,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));

// Empty when both stores accept a TCP connection; else why not (for GTEST_SKIP).
std::string StackDownReason(const StackSettings& s = StackFromEnv());

#define VH_REQUIRE_STACK()                                                     \
  do {                                                                         \
    const std::string vh_stack_down_ = ::varnholt::testing::StackDownReason(); \
    if (!vh_stack_down_.empty()) GTEST_SKIP() << vh_stack_down_;               \
  } while (0)

// A port that was free a moment ago, picked at random below the kernel's ephemeral range (so no
// outgoing connection takes it); anyone may still bind it first (see ServeOnFreePort).
int FreePort();

// A TCP listener on 127.0.0.1 that accepts (into its backlog) and never answers; closing it
// resets the connections it holds. For stores and peers that hang.
class SilentListener {
 public:
  SilentListener();  // aborts the test program when it cannot listen
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();  // aborts the test program when it cannot be made
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }
  Status Write(std::string_view name, std::string_view content) const;

 private:
  std::string path_;
};

// Settings of one service run. Unset optionals are left out of the file; texts are written as
// double-quoted YAML scalars.
struct ServiceConfig {
  std::optional<int> port;
  std::optional<std::string> mode = "release";
  std::optional<int> brand;
  std::optional<std::string> cancel_user;
  std::optional<std::string> notify_domain;
  std::optional<int> http_max_conn;
  std::optional<std::string> appkey_brand1;
  std::optional<std::string> appkey_other;
  std::optional<std::string> appstore_sandbox_url;
  std::optional<std::vector<std::string>> appstore_endpoints;

  // The "mysql" and "redis" mappings start from the stack settings (mysql: username, password,
  // addr, db, charset utf8mb4; redis: addr, password "", db 0). An override replaces or adds a
  // key; nullopt removes it. include_* false leaves the whole mapping out.
  bool include_mysql = true;
  bool include_redis = true;
  std::map<std::string, std::optional<std::string>> mysql;
  std::map<std::string, std::optional<std::string>> redis;

  std::string extra_yaml;  // appended as is, for keys in unusual forms

  // VARNHOLT_HTTP_MODE of a RunningService (not written to the file).
  std::string run_mode = "release";
  // false: a RunningService's output is left unread until proc().StartReading().
  bool read_output = true;
  // Set: a RunningService writes its output to this file instead (e.g. /dev/full).
  std::string output_file;
};

// The config.yaml text for these settings.
std::string RenderServiceConfig(const ServiceConfig& c, const StackSettings& s = StackFromEnv());
// Writes dir/config.yaml.
Status WriteServiceConfig(const std::string& dir, const ServiceConfig& c,
                          const StackSettings& s = StackFromEnv());

// A YAML double-quoted scalar of s.
std::string YamlQuote(std::string_view s);

}  // namespace varnholt::testing
