// The ceiling for a route: the same MySQL statements and Redis commands the service issues for
// it, sent directly by N threads on N connections of their own, with no HTTP in between.
//   varnholt-ceiling --scenario login|login_new|bean|order --connections N --seconds S
//                    --mysql host:port --redis host:port
// Prints "WRKJSON {...}" like the wrk scripts do.
//   varnholt-ceiling --prepare-orders N --players FILE --out FILE [--mysql host:port]
// stores N unsettled orders for the payback benchmark and lists them.
#include <hiredis.h>
#include <mysql.h>

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The --prepare-orders mode uses only the mysql address from here.
struct Options {
  std::string scenario = "login";
  int connections = 64;
  int seconds = 10;
  std::string mysql = "127.0.0.1:13306";
  std::string redis = "127.0.0.1:16379";
};

std::pair<std::string, int> HostPort(const std::string& s) {
  // Splits at the last colon, so a host that contains colons itself stays whole: "::1:3306" gives
  // "::1" and 3306.
  auto colon = s.rfind(':');
  const int port = std::stoi(s.substr(colon + 1));
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "bad port in %s\n", s.c_str());
    std::exit(2);
  }
  return {s.substr(0, colon), port};
}

// One prepared statement with text parameters; results are fetched and dropped.
class Stmt {
 public:
  // A statement that cannot be prepared ends the whole process, since its timings would mean
  // nothing.
  Stmt(MYSQL* db, const char* sql) : stmt_(mysql_stmt_init(db)) {
    if (mysql_stmt_prepare(stmt_, sql, std::strlen(sql)) != 0) {
      std::fprintf(stderr, "prepare: %s\n", mysql_stmt_error(stmt_));
      std::exit(1);
    }
  }
  ~Stmt() { mysql_stmt_close(stmt_); }
  // Needs one parameter per placeholder, in order, because the bind call reads as many entries as
  // the statement has question marks. The strings are taken by value so that the binds can point
  // into them until the execute is done.
  bool Run(std::vector<std::string> params) {
    std::vector<MYSQL_BIND> binds(params.size());
    // Sized up front: the binds keep pointers to these elements, so the vector must not
    // reallocate.
    std::vector<unsigned long> lens(params.size());
    for (size_t i = 0; i < params.size(); ++i) {
      // Zeroed fields leave the NULL indicator unset, so an empty string is sent as an empty
      // string and not as NULL.
      std::memset(&binds[i], 0, sizeof(MYSQL_BIND));
      lens[i] = params[i].size();
      // Numbers travel as text too, and the server converts them to the column's type.
      binds[i].buffer_type = MYSQL_TYPE_STRING;
      binds[i].buffer = params[i].data();
      binds[i].buffer_length = lens[i];
      binds[i].length = &lens[i];
    }
    if (!params.empty() && mysql_stmt_bind_param(stmt_, binds.data()) != 0) return false;
    if (mysql_stmt_execute(stmt_) != 0) return false;
    // Only statements that return columns get here. Their rows must be taken off the connection
    // before the next statement can use it.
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

// Each thread writes only its own Worker and main reads them after the joins, so no lock is
// needed.
struct Worker {
  std::vector<double> latencies_ms;
  long errors = 0;
};

// The caller closes the connection. A failed connect ends the process, also when a worker thread
// makes the call.
MYSQL* ConnectMysql(const Options& o) {
  auto [mh, mp] = HostPort(o.mysql);
  MYSQL* db = mysql_init(nullptr);
  if (!mysql_real_connect(db, mh.c_str(), "varnholt", "varnholt", "varnholt",
                          static_cast<unsigned>(mp), nullptr, 0)) {
    std::fprintf(stderr, "mysql: %s\n", mysql_error(db));
    std::exit(1);
  }
  return db;
}

// The statements below are the service's own texts (record mapping, wallet, identification),
// so the server does the same work for them.
constexpr const char* kSelectUser =
    "SELECT `id`,`openid`,`nickname`,`bean`,`is_auth` FROM `user` WHERE openid = ? "
    "ORDER BY `user`.`id` LIMIT 1";
constexpr const char* kInsertUser =
    "INSERT INTO `user` (`openid`,`nickname`,`bean`,`is_auth`) VALUES (?,?,?,?)";
// LAST_INSERT_ID(expr) stores the new balance and also hands it to the connection as its insert
// id, so no second SELECT is needed. A bean of 5 credited with 1 becomes 6, and 6 is reported.
constexpr const char* kCredit =
    "UPDATE `user` SET `bean` = LAST_INSERT_ID(`bean` + ?) WHERE `openid` = ?";
// PrepareOrders appends more value groups to this text, so it must end with its VALUES list.
constexpr const char* kInsertOrder =
    "INSERT INTO `apple_order` (`order_id`,`award`,`status`,`url`,`openid`) VALUES (?,?,?,?,?)";
// 24 * 60 * 60 * 1000 milliseconds, the 24 hours a token record lives; kept as text because it
// goes straight into the commands.
constexpr const char* kTokenTtlMs = "86400000";

void Run(const Options& o, int index, std::atomic<bool>& stop, Worker& out) {
  auto [rh, rp] = HostPort(o.redis);
  MYSQL* db = ConnectMysql(o);
  redisContext* rds = redisConnect(rh.c_str(), rp);
  if (rds == nullptr || rds->err) {
    std::fprintf(stderr, "redis connect failed\n");
    std::exit(1);
  }
  // Worker index plus process id keeps threads and simultaneous runs on one host apart: index 3 in
  // process 4242 gives "3_4242".
  const std::string tag = std::to_string(index) + "_" + std::to_string(getpid());
  // One player per connection, like the benchmark's rotation over many logged-in players.
  const std::string openid = "CEILING" + tag;
  const std::string token_key = "varnholt_ceiling_" + tag;
  Stmt select(db, kSelectUser);
  Stmt insert_user(db, kInsertUser);
  Stmt credit(db, kCredit);
  Stmt order(db, kInsertOrder);
  // Creates the player before timing starts, so the lookups and the credit have a row to work on.
  // IGNORE tolerates a row that is already there.
  mysql_query(db, ("INSERT IGNORE INTO `user` (`openid`,`nickname`,`bean`,`is_auth`) VALUES ('" +
                   openid + "','',0,0)")
                      .c_str());
  // Takes ownership of the reply and frees it. A null reply (the connection failed) and an error
  // reply are failures; a nil reply is not.
  auto redis_ok = [&](void* reply) {
    auto* r = static_cast<redisReply*>(reply);
    bool ok = r != nullptr && r->type != REDIS_REPLY_ERROR;
    if (r) freeReplyObject(r);
    return ok;
  };
  long seq = 0;
  // Relaxed order is enough, as the flag carries no other data and the results are handed over by
  // the join. A round already begun is finished and counted.
  while (!stop.load(std::memory_order_relaxed)) {
    ++seq;
    auto t0 = Clock::now();
    // The results are combined with &=, which does not short-circuit, so a round issues all its
    // statements even after one has failed.
    bool ok = true;
    if (o.scenario == "login" || o.scenario == "login_new") {
      // Lookup, the insert of a player seen for the first time, then a fresh token record.
      if (o.scenario == "login") {
        ok &= select.Run({openid});
      } else {
        // A new name each round, such as "CEILNEW3_4242_7", so the lookup misses and the insert
        // adds a row.
        const std::string fresh = "CEILNEW" + tag + "_" + std::to_string(seq);
        ok &= select.Run({fresh});
        ok &= insert_user.Run({fresh, "n", "0", "0"});
      }
      // Each login writes a key of its own, as a real login issues a new token; the expiry removes
      // them later.
      const std::string key = token_key + "_" + std::to_string(seq);
      ok &=
          redis_ok(redisCommand(rds, "SET %s %s PX %s", key.c_str(), openid.c_str(), kTokenTtlMs));
    } else {
      // The identification middleware: token read with its expiry restarted, the row looked up.
      ok &= redis_ok(redisCommand(rds, "GETEX %s PX %s", token_key.c_str(), kTokenTtlMs));
      ok &= select.Run({openid});
      if (o.scenario == "bean") {
        // The handler's own lookup, then the atomic change that returns its balance.
        ok &= select.Run({openid});
        ok &= credit.Run({"1", openid});
      } else {
        char id[64];
        // Worker tag and sequence number make the order id unique, for example "C3_4242_17".
        std::snprintf(id, sizeof id, "C%s_%ld", tag.c_str(), seq);
        ok &= order.Run({id, "[15,60]", "0", "", openid});
      }
    }
    // One sample covers the whole round with all its statements, failed rounds included.
    auto ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    out.latencies_ms.push_back(ms);
    // Counts rounds, not statements: two failures in one round add one.
    if (!ok) ++out.errors;
  }
  redisFree(rds);
  mysql_close(db);
}

// Unsettled orders for the payback benchmark, spread round-robin over the players in
// `players` ("openid token" lines); writes "orderid openid token" lines to `out`.
int PrepareOrders(const Options& o, long count, const std::string& players,
                  const std::string& out) {
  std::vector<std::pair<std::string, std::string>> who;
  if (FILE* f = std::fopen(players.c_str(), "r")) {
    // Each buffer has room for the 255 characters the scan format allows plus the terminator.
    char a[256], b[256];
    while (std::fscanf(f, "%255s %255s", a, b) == 2) who.emplace_back(a, b);
    std::fclose(f);
  }
  // Also protects the modulo by who.size() below.
  if (who.empty()) {
    std::fprintf(stderr, "no players in %s\n", players.c_str());
    return 1;
  }
  FILE* sink = std::fopen(out.c_str(), "w");
  if (sink == nullptr) {
    std::fprintf(stderr, "cannot write %s\n", out.c_str());
    return 1;
  }
  MYSQL* db = ConnectMysql(o);
  constexpr long kBatch = 500;
  std::string sql = kInsertOrder;
  // 499 groups are added to the one already in the text, making 500 rows and 2500 placeholders,
  // well under MySQL's limit of 65535 per statement.
  for (long i = 1; i < kBatch; ++i) sql += ",(?,?,?,?,?)";
  Stmt batch(db, sql.c_str());
  Stmt one(db, kInsertOrder);
  // Process id and time keep the order ids of separate runs apart.
  const std::string run = std::to_string(getpid()) + "_" + std::to_string(time(nullptr));
  long done = 0;
  while (done < count) {
    // A count of 1200 gives rounds of 500, 500 and 200.
    const long n = std::min(kBatch, count - done);
    std::vector<std::string> params;
    std::vector<std::string> lines;
    for (long i = 0; i < n; ++i) {
      // With three players, order 4 goes to index 1. The position counts over all rounds, so the
      // rotation continues across batches.
      const auto& [openid, token] = who[static_cast<size_t>(done + i) % who.size()];
      std::string id = "B" + run + "_" + std::to_string(done + i);
      // Five values per order, in the column order of kInsertOrder; the slicing below relies on
      // it.
      params.insert(params.end(), {id, "[15,1]", "0", "", openid});
      lines.push_back(id + " " + openid + " " + token + "\n");
    }
    bool ok = true;
    // The batch statement fits exactly kBatch rows, so a shorter last round goes in row by row.
    // Row i takes parameters i * 5 to i * 5 + 4; row 2 takes 10 to 14.
    if (n == kBatch) {
      ok = batch.Run(params);
    } else {
      for (long i = 0; i < n && ok; ++i) {
        ok = one.Run({params.begin() + i * 5, params.begin() + i * 5 + 5});
      }
    }
    if (!ok) {
      std::fprintf(stderr, "insert orders: %s\n", mysql_error(db));
      return 1;
    }
    // Written only after the inserts succeeded, so the file never lists an order from a failed
    // round.
    for (const auto& l : lines) std::fputs(l.c_str(), sink);
    done += n;
  }
  std::fclose(sink);
  mysql_close(db);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  long prepare = 0;
  std::string players, out;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--prepare-orders") prepare = std::stol(v);
    if (k == "--players") players = v;
    if (k == "--out") out = v;
    if (k == "--scenario") o.scenario = v;
    if (k == "--connections") o.connections = std::stoi(v);
    if (k == "--seconds") o.seconds = std::stoi(v);
    if (k == "--mysql") o.mysql = v;
    if (k == "--redis") o.redis = v;
  }
  // Must run before the threads start, because the client library's initialisation is not
  // thread-safe.
  mysql_library_init(0, nullptr, nullptr);
  if (prepare > 0) return PrepareOrders(o, prepare, players, out);
  if (o.connections <= 0 || o.seconds < 0) {
    std::fprintf(stderr, "--connections must be positive and --seconds not negative\n");
    return 2;
  }
  std::atomic<bool> stop{false};
  // Full size from the start, so the references given to the threads stay valid.
  std::vector<Worker> workers(static_cast<size_t>(o.connections));
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int i = 0; i < o.connections; ++i) {
    threads.emplace_back([&, i] {
      // Sets up the client library's per-thread state; the matching end call releases it before
      // the thread exits.
      mysql_thread_init();
      Run(o, i, stop, workers[static_cast<size_t>(i)]);
      mysql_thread_end();
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
  stop = true;
  for (auto& t : threads) t.join();
  // Taken after the joins, so rounds that finish after the stop are matched by the time they
  // needed.
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  long errors = 0;
  for (auto& w : workers) {
    all.insert(all.end(), w.latencies_ms.begin(), w.latencies_ms.end());
    errors += w.errors;
  }
  std::sort(all.begin(), all.end());
  // Takes the sorted sample at index p * n, rounded down and capped at the last one. With 250
  // samples p50 reads index 125 and p99 index 247; with no samples it yields 0.
  auto pct = [&](double p) {
    return all.empty() ? 0.0
                       : all[std::min(all.size() - 1,
                                      static_cast<size_t>(p * static_cast<double>(all.size())))];
  };
  std::printf(
      "WRKJSON {\"rps\":%.1f,\"p50_ms\":%.3f,\"p99_ms\":%.3f,\"errors\":%ld,\"requests\":%zu}\n",
      static_cast<double>(all.size()) / secs, pct(0.50), pct(0.99), errors, all.size());
  mysql_library_end();
  return 0;
}
