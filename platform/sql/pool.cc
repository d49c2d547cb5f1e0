#include "platform/sql/pool.h"

#include <algorithm>
#include <cassert>

namespace varnholt::sql {
namespace {

constexpr std::chrono::seconds kPingAfterIdle{60};

// Holds the mutex of the locked shard; a no-op on an I/O thread's own shard.
class ShardLock {
 public:
  explicit ShardLock(Shard& s) : mu_(s.index < 0 ? &s.mu : nullptr) { lock(); }
  ~ShardLock() { unlock(); }
  ShardLock(const ShardLock&) = delete;
  ShardLock& operator=(const ShardLock&) = delete;
  void lock() {
    if (mu_ != nullptr && !held_) {
      mu_->lock();
      held_ = true;
    }
  }
  void unlock() {
    if (held_) {
      mu_->unlock();
      held_ = false;
    }
  }

 private:
  std::mutex* mu_;
  bool held_ = false;
};

void CountIdle(Shard& s) { s.idle_count.store(static_cast<int>(s.idle.size())); }

// A freed slot goes to the first waiter, which then opens a connection of its own.
void PassSlot(Shard& s) {
  if (s.waiters.empty()) return;
  PoolWaiter* w = s.waiters.front();
  s.waiters.pop_front();
  w->slot = true;
  s.open.fetch_add(1);
  w->wake.Notify();
}

}  // namespace

Shard::~Shard() = default;

Lease::~Lease() {
  if (conn_) pool_->Release(shard_, std::move(conn_));
}

Pool::Pool(Dsn dsn, Options options)
    : dsn_(std::move(dsn)),
      opt_(std::move(options)),
      timeouts_{opt_.connect_timeout, opt_.read_timeout, opt_.write_timeout},
      shared_(-1, std::max(0, opt_.max_open_conns)) {
  max_idle_time_ns_ = opt_.conn_max_idle_time.count();
  max_lifetime_ns_ = opt_.conn_max_lifetime.count();
}

Pool::~Pool() {
  {
    std::lock_guard lk(check_mu_);
    check_stop_ = true;
  }
  check_cv_.notify_all();
  if (checker_.joinable()) checker_.join();
  for (auto& slot : loops_) std::unique_ptr<Shard> owned(slot.exchange(nullptr));
}

Dsn Pool::At(size_t index) const {
  Dsn one = dsn_;
  if (index < dsn_.addrs.size()) {
    one.host = dsn_.addrs[index].host;
    one.port = dsn_.addrs[index].port;
  }
  return one;
}

namespace {

// A cluster node takes work only while Synced and ready; a server with wsrep off is no cluster
// node and takes it while it answers.
Status NodeHealthy(Connection& c) {
  Rows rows;
  auto r = c.Run(
      "SELECT @@GLOBAL.wsrep_on, (SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
      "WHERE VARIABLE_NAME = 'WSREP_LOCAL_STATE_COMMENT'), (SELECT VARIABLE_VALUE FROM "
      "information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'WSREP_READY')",
      {}, &rows);
  if (!r.ok()) return r.error();
  if (rows.empty() || rows.rows[0].size() < 3) return Error("sql: node state unreadable");
  const Row& row = rows.rows[0];
  if (row[0].value_or("0") == "0") return Ok();
  const std::string state = row[1].value_or("");
  const std::string ready = row[2].value_or("");
  if (state != "Synced" || ready != "ON") {
    return Error("sql: node is " + (state.empty() ? std::string("in no known state") : state) +
                 (ready == "ON" ? "" : ", not ready"));
  }
  return Ok();
}

}  // namespace

void Pool::CheckNodes(bool first) {
  const size_t n = std::max<size_t>(1, dsn_.addrs.size());
  if (check_conns_.size() != n) {
    check_conns_.resize(n);
    streak_.assign(n, 0);
    healthy_.assign(n, false);
  }
  // A check answers quickly or not at all: it must not hold up the others for long.
  auto limit = [](std::chrono::nanoseconds d) {
    const std::chrono::nanoseconds cap = std::chrono::seconds(1);
    return d.count() > 0 && d < cap ? d : cap;
  };
  const Timeouts t{limit(opt_.connect_timeout), limit(opt_.read_timeout),
                   limit(opt_.write_timeout)};
  for (size_t i = 0; i < n; ++i) {
    Status st = Ok();
    if (!check_conns_[i] || check_conns_[i]->broken()) {
      check_conns_[i].reset();
      auto c = Connection::Connect(At(i), t, 2);
      if (c.ok()) {
        check_conns_[i] = std::move(*c);
      } else {
        st = c.error();
      }
    }
    if (st.ok()) st = NodeHealthy(*check_conns_[i]);
    int& k = streak_[i];
    k = st.ok() ? std::max(k, 0) + 1 : std::min(k, 0) - 1;
    // The first round decides at once; later ones want two answers in a row.
    if (first) {
      healthy_[i] = st.ok();
    } else if (k >= 2 || k <= -2) {
      healthy_[i] = k > 0;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (!healthy_[i]) continue;
    node_.store(static_cast<int>(i), std::memory_order_relaxed);
    return;
  }
  // None healthy: stay where we are (the first of the list before any answer).
  if (node_.load() < 0) node_.store(0, std::memory_order_relaxed);
}

void Pool::CheckLoop() {
  std::unique_lock lk(check_mu_);
  while (!check_stop_) {
    check_cv_.wait_for(lk, opt_.node_check_interval);
    if (check_stop_) break;
    lk.unlock();
    CheckNodes(false);
    lk.lock();
  }
  check_conns_.clear();
}

Result<std::shared_ptr<Pool>> Pool::Open(Dsn dsn, Options options) {
  auto pool = std::make_shared<Pool>(std::move(dsn), std::move(options));
  if (pool->opt_.node_check_interval.count() > 0) {
    pool->CheckNodes(true);
    // The thread holds the pool by a plain pointer: the destructor joins it first.
    pool->checker_ = std::thread([p = pool.get()] { p->CheckLoop(); });
  }
  auto conn = pool->Connect();
  if (!conn.ok()) return conn.error();
  Rows version;
  if (auto r = (*conn)->Run("SELECT VERSION()", {}, &version); !r.ok()) return r.error();
  if (Status s = (*conn)->Ping(); !s.ok()) return s.error();
  Shard* s = pool->Local();
  if (s == nullptr) return Error("sql: too many I/O threads for one pool");
  ShardLock lk(*s);
  s->open.fetch_add(1);
  s->idle.push_back(std::move(*conn));
  CountIdle(*s);
  return pool;
}

std::chrono::steady_clock::time_point Pool::Now() const {
  return opt_.clock ? opt_.clock() : std::chrono::steady_clock::now();
}

bool Pool::Expired(const Connection& c, std::chrono::steady_clock::time_point now) const {
  const std::chrono::nanoseconds lifetime(max_lifetime_ns_.load(std::memory_order_relaxed));
  const std::chrono::nanoseconds idle(max_idle_time_ns_.load(std::memory_order_relaxed));
  if (lifetime.count() > 0 && now - c.created >= lifetime) return true;
  if (idle.count() > 0 && now - c.returned >= idle) return true;
  return false;
}

Result<std::unique_ptr<Connection>> Pool::Connect() {
  // The first address that answers, in the order given, so that the preferred server takes
  // the connections back as soon as it is up again. With the node check: the node it chose.
  const size_t n = std::max<size_t>(1, dsn_.addrs.size());
  std::string tried;
  const int node = node_.load(std::memory_order_relaxed);
  for (size_t i = node < 0 ? 0 : static_cast<size_t>(node);; ++i) {
    Dsn one = At(i);
    auto c = Connection::Connect(one, timeouts_, opt_.statement_cache_size, opt_.wsrep_sync_wait);
    const std::string addr = Address{one.host, one.port}.Text();
    if (c.ok()) {
      (*c)->node = static_cast<int>(i);
      (*c)->created = (*c)->returned = Now();
      (*c)->closed_counter = &closed_total_;
      opened_total_.fetch_add(1);
      NoteAddress(static_cast<int>(i), addr);
      return c;
    }
    tried += (tried.empty() ? "" : ", ") + addr;
    // The client's text names the host only: the port (a typo falls back to 3306) matters too.
    if (node >= 0 || i + 1 >= n) {
      return Error(c.error().kind, c.error().text + " (tried " + tried + ")", c.error().code);
    }
  }
}

void Pool::NoteAddress(int index, const std::string& text) {
  MutexLock lk(addr_mu_);
  if (index == current_) return;
  const bool switched = current_ >= 0;
  if (switched) failovers_.fetch_add(1);
  current_ = index;
  current_text_ = text;
  if (opt_.on_address) opt_.on_address(text, switched);
}

int Pool::LoopCap(int index) const {
  const int total = opt_.max_open_conns;
  if (total <= 0) return 0;
  const int loops = std::max(1, async::LoopCount());
  const int extra = index < loops && index < total % loops ? 1 : 0;
  return std::max(1, total / loops + extra);
}

Shard* Pool::Local() {
  const int k = async::LoopIndex();
  if (k < 0) return &shared_;
  if (k >= kMaxLoops) return nullptr;
  Shard* s = loops_[static_cast<size_t>(k)].load(std::memory_order_acquire);
  if (s == nullptr) {
    // Only loop k's own thread ever gets here for slot k.
    s = std::make_unique<Shard>(k, LoopCap(k)).release();
    loops_[static_cast<size_t>(k)].store(s, std::memory_order_release);
  }
  return s;
}

std::unique_ptr<Connection> Pool::Adopt(Shard& to) {
  std::unique_ptr<Connection> c;
  {
    std::lock_guard lk(shared_.mu);
    if (shared_.idle.empty()) return nullptr;
    c = std::move(shared_.idle.back());
    shared_.idle.pop_back();
    CountIdle(shared_);
    shared_.open.fetch_sub(1);
    PassSlot(shared_);
  }
  to.open.fetch_add(1);
  return c;
}

void Pool::Drain(Shard& s, std::vector<std::unique_ptr<Connection>>& drop) {
  s.open.fetch_sub(static_cast<int>(s.idle.size()));
  for (auto& c : s.idle) drop.push_back(std::move(c));
  s.idle.clear();
  CountIdle(s);
  for (PoolWaiter* w : s.waiters) w->wake.Notify();
  s.waiters.clear();
}

Result<std::unique_ptr<Lease>> Pool::Acquire() {
  Shard* s = Local();
  if (s == nullptr) return Error("sql: too many I/O threads for one pool");
  // A connection borrowed now would only be cut at its first wait.
  if (async::BudgetSpent()) return Error(ErrorKind::kTimeout, "sql: request budget spent");
  const async::Deadline deadline =
      opt_.pool_timeout.count() > 0 ? async::After(opt_.pool_timeout) : async::kNoDeadline;
  std::vector<std::unique_ptr<Connection>> drop;  // closed once the lock is released
  ShardLock lk(*s);
  // Opens a connection in a slot already counted for this borrower.
  auto open_new = [&]() -> Result<std::unique_ptr<Lease>> {
    lk.unlock();
    auto c = Connect();
    if (!c.ok()) {
      lk.lock();
      s->open.fetch_sub(1);
      PassSlot(*s);
      return c.error();
    }
    return std::make_unique<Lease>(shared_from_this(), s, std::move(*c));
  };
  for (;;) {
    if (closed()) {
      Drain(*s, drop);
      return Error(ErrorKind::kClosed, "sql: database is closed");
    }
    const auto now = Now();
    while (!s->idle.empty()) {
      std::unique_ptr<Connection> c = std::move(s->idle.back());
      s->idle.pop_back();
      CountIdle(*s);
      if (Expired(*c, now) || !OnNode(*c)) {
        s->open.fetch_sub(1);
        drop.push_back(std::move(c));
        continue;
      }
      const bool long_idle = now - c->returned >= kPingAfterIdle;
      lk.unlock();
      // The socket check catches a server that closed the connection; after a long rest a
      // ping also catches one that vanished without a word.
      if (c->LooksAlive() && (!long_idle || c->Ping().ok())) {
        return std::make_unique<Lease>(shared_from_this(), s, std::move(c));
      }
      lk.lock();
      s->open.fetch_sub(1);
      drop.push_back(std::move(c));
    }
    // Under the cap and nobody queued before us: adopt or open one.
    if ((s->cap == 0 || s->open.load() < s->cap) && s->waiters.empty()) {
      if (s != &shared_) {
        if (auto c = Adopt(*s)) {
          s->idle.push_back(std::move(c));
          CountIdle(*s);
          continue;  // checked like any idle one
        }
      }
      s->open.fetch_add(1);
      return open_new();
    }
    PoolWaiter w;
    s->waiters.push_back(&w);
    lk.unlock();
    waiting_.fetch_add(1);
    const bool woke = w.wake.Wait(deadline);
    waiting_.fetch_sub(1);
    lk.lock();
    if (w.conn) return std::make_unique<Lease>(shared_from_this(), s, std::move(w.conn));
    if (w.slot) return open_new();
    if (!woke) {
      s->waiters.erase(std::find(s->waiters.begin(), s->waiters.end(), &w));
      const int open = s->open.load();
      return Error(ErrorKind::kTimeout,
                   "sql: no free connection within " + WholeUnitText(opt_.pool_timeout) + " (" +
                       std::to_string(open) + " of " + std::to_string(s->cap) + " in use" +
                       (s->index < 0 ? "" : " on this I/O thread") + ")");
    }
    // Woken by Close: the loop's first check answers.
  }
}

void Pool::Release(Shard* s, std::unique_ptr<Connection> conn) {
  // A loop's shard is only ever touched by its own thread.
  assert(s->index < 0 || s->index == async::LoopIndex());
  const auto now = Now();
  std::vector<std::unique_ptr<Connection>> drop;  // closed once the lock is released
  ShardLock lk(*s);
  // Connections idle for too long sit at the front; drop them on the way.
  while (!s->idle.empty() && Expired(*s->idle.front(), now)) {
    drop.push_back(std::move(s->idle.front()));
    s->idle.pop_front();
    s->open.fetch_sub(1);
  }
  CountIdle(*s);
  if (closed()) {
    s->open.fetch_sub(1);
    drop.push_back(std::move(conn));
    Drain(*s, drop);
    return;
  }
  const bool keep = !conn->broken() && !Expired(*conn, now) && OnNode(*conn);
  if (keep && !s->waiters.empty()) {
    PoolWaiter* w = s->waiters.front();
    s->waiters.pop_front();
    w->conn = std::move(conn);
    w->wake.Notify();
    return;
  }
  if (!keep || static_cast<int>(s->idle.size()) >= opt_.max_idle_conns) {
    s->open.fetch_sub(1);
    drop.push_back(std::move(conn));
    PassSlot(*s);
    return;
  }
  conn->returned = now;
  s->idle.push_back(std::move(conn));
  CountIdle(*s);
}

void Pool::SetMaxIdleTime(std::chrono::nanoseconds d) { max_idle_time_ns_ = d.count(); }

void Pool::SetMaxLifetime(std::chrono::nanoseconds d) { max_lifetime_ns_ = d.count(); }

PoolStats Pool::Stats() {
  PoolStats st;
  st.open = shared_.open.load();
  st.idle = shared_.idle_count.load();
  for (auto& slot : loops_) {
    if (Shard* s = slot.load(std::memory_order_acquire)) {
      st.open += s->open.load();
      st.idle += s->idle_count.load();
    }
  }
  st.opened_total = opened_total_.load();
  st.closed_total = closed_total_.load();
  st.waiting = waiting_.load();
  st.failovers = failovers_.load();
  st.node = opt_.node_check_interval.count() > 0 ? node_.load() : -1;
  MutexLock lk(addr_mu_);
  st.addr = current_text_;
  return st;
}

Status Pool::Close() {
  closed_.store(true, std::memory_order_release);
  {
    std::lock_guard lk(check_mu_);
    check_stop_ = true;
  }
  check_cv_.notify_all();
  std::vector<std::unique_ptr<Connection>> drop;  // closed once the lock is released
  {
    std::lock_guard lk(shared_.mu);
    Drain(shared_, drop);
  }
  // Another loop's shard is that loop's own: it drains on its next use.
  const int k = async::LoopIndex();
  if (k >= 0 && k < kMaxLoops) {
    if (Shard* s = loops_[static_cast<size_t>(k)].load(std::memory_order_acquire)) Drain(*s, drop);
  }
  return Ok();
}

}  // namespace varnholt::sql
