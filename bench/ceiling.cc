// The ceiling for a route: the same MySQL statements and Redis commands the service issues for
// it, sent directly by N threads on N connections of their own, with no HTTP in between.
//   varnholt-ceiling --scenario login|bean|order --connections N --seconds S
//                    --mysql host:port --redis host:port
// Prints "WRKJSON {...}" like the wrk scripts do.
#include <hiredis.h>
#include <mysql.h>

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string scenario = "login";
  int connections = 64;
  int seconds = 10;
  std::string mysql = "127.0.0.1:13306";
  std::string redis = "127.0.0.1:16379";
};

std::pair<std::string, int> HostPort(const std::string& s) {
  auto colon = s.rfind(':');
  return {s.substr(0, colon), std::stoi(s.substr(colon + 1))};
}

// One prepared statement with text parameters; results are fetched and dropped.
class Stmt {
 public:
  Stmt(MYSQL* db, const char* sql) : stmt_(mysql_stmt_init(db)) {
    if (mysql_stmt_prepare(stmt_, sql, std::strlen(sql)) != 0) {
      std::fprintf(stderr, "prepare %s: %s\n", sql, mysql_stmt_error(stmt_));
      std::exit(1);
    }
  }
  ~Stmt() { mysql_stmt_close(stmt_); }
  bool Run(std::vector<std::string> params) {
    std::vector<MYSQL_BIND> binds(params.size());
    std::vector<unsigned long> lens(params.size());
    for (size_t i = 0; i < params.size(); ++i) {
      std::memset(&binds[i], 0, sizeof(MYSQL_BIND));
      lens[i] = params[i].size();
      binds[i].buffer_type = MYSQL_TYPE_STRING;
      binds[i].buffer = params[i].data();
      binds[i].buffer_length = lens[i];
      binds[i].length = &lens[i];
    }
    if (!params.empty() && mysql_stmt_bind_param(stmt_, binds.data()) != 0) return false;
    if (mysql_stmt_execute(stmt_) != 0) return false;
    if (mysql_stmt_field_count(stmt_) > 0) {
      mysql_stmt_store_result(stmt_);
      while (mysql_stmt_fetch(stmt_) == 0) {
      }
      mysql_stmt_free_result(stmt_);
    }
    return true;
  }

 private:
  MYSQL_STMT* stmt_;
};

struct Worker {
  std::vector<double> latencies_ms;
  long errors = 0;
};

void Run(const Options& o, int index, std::atomic<bool>& stop, Worker& out) {
  auto [mh, mp] = HostPort(o.mysql);
  auto [rh, rp] = HostPort(o.redis);
  MYSQL* db = mysql_init(nullptr);
  if (!mysql_real_connect(db, mh.c_str(), "varnholt", "varnholt", "varnholt", mp, nullptr, 0)) {
    std::fprintf(stderr, "mysql: %s\n", mysql_error(db));
    std::exit(1);
  }
  redisContext* rds = redisConnect(rh.c_str(), rp);
  if (rds == nullptr || rds->err) {
    std::fprintf(stderr, "redis connect failed\n");
    std::exit(1);
  }
  const std::string openid = "CEILING" + std::to_string(index) + "_" + std::to_string(getpid());
  const std::string token_key = "varnholt_ceiling_" + openid;
  Stmt ensure(db,
              "INSERT IGNORE INTO `user` (`openid`,`nickname`,`bean`,`is_auth`) VALUES (?,'',0,0)");
  Stmt select(db,
              "SELECT `id`,`openid`,`nickname`,`bean`,`is_auth` FROM `user` WHERE `openid` = ? "
              "ORDER BY `id` LIMIT 1");
  Stmt credit(db, "UPDATE `user` SET `bean` = `bean` + ? WHERE `openid` = ?");
  Stmt balance(db, "SELECT `bean` FROM `user` WHERE `openid` = ?");
  Stmt order(db,
             "INSERT INTO `apple_order` (`order_id`,`award`,`status`,`url`,`openid`) "
             "VALUES (?,?,0,'',?)");
  ensure.Run({openid});
  auto redis_ok = [&](redisReply* r) {
    bool ok = r != nullptr && r->type != REDIS_REPLY_ERROR;
    if (r) freeReplyObject(r);
    return ok;
  };
  long seq = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    auto t0 = Clock::now();
    bool ok = true;
    if (o.scenario == "login") {
      ok &= select.Run({openid});
      ok &= redis_ok(static_cast<redisReply*>(
          redisCommand(rds, "SET %s %s EX 86400", token_key.c_str(), openid.c_str())));
    } else {
      // The identification middleware: token read and its expiry restarted, then the row
      // found or created.
      ok &= redis_ok(static_cast<redisReply*>(redisCommand(rds, "GET %s", token_key.c_str())));
      ok &= redis_ok(static_cast<redisReply*>(
          redisCommand(rds, "SET %s %s EX 86400", token_key.c_str(), openid.c_str())));
      ok &= ensure.Run({openid});
      if (o.scenario == "bean") {
        ok &= select.Run({openid});
        ok &= mysql_query(db, "BEGIN") == 0;
        ok &= credit.Run({"1", openid});
        ok &= balance.Run({openid});
        ok &= mysql_query(db, "COMMIT") == 0;
      } else {
        char id[64];
        std::snprintf(id, sizeof id, "C%d%ld%ld", index, static_cast<long>(getpid()), ++seq);
        ok &= order.Run({id, "[15,60]", openid});
      }
    }
    auto ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    out.latencies_ms.push_back(ms);
    if (!ok) ++out.errors;
  }
  redisFree(rds);
  mysql_close(db);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--scenario") o.scenario = v;
    if (k == "--connections") o.connections = std::stoi(v);
    if (k == "--seconds") o.seconds = std::stoi(v);
    if (k == "--mysql") o.mysql = v;
    if (k == "--redis") o.redis = v;
  }
  mysql_library_init(0, nullptr, nullptr);
  std::atomic<bool> stop{false};
  std::vector<Worker> workers(o.connections);
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int i = 0; i < o.connections; ++i) {
    threads.emplace_back([&, i] {
      mysql_thread_init();
      Run(o, i, stop, workers[i]);
      mysql_thread_end();
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
  stop = true;
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  long errors = 0;
  for (auto& w : workers) {
    all.insert(all.end(), w.latencies_ms.begin(), w.latencies_ms.end());
    errors += w.errors;
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    return all.empty() ? 0.0 : all[std::min(all.size() - 1, size_t(p * all.size()))];
  };
  std::printf(
      "WRKJSON {\"rps\":%.1f,\"p50_ms\":%.3f,\"p99_ms\":%.3f,\"errors\":%ld,\"requests\":%zu}\n",
      all.size() / secs, pct(0.50), pct(0.99), errors, all.size());
  mysql_library_end();
  return 0;
}
