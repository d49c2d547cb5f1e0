#include "platform/sql/pool.h"

#include <vector>

namespace varnholt::sql {
namespace {

constexpr std::chrono::seconds kPingAfterIdle{60};

}  // namespace

Lease::~Lease() {
  if (conn_) pool_->Release(std::move(conn_));
}

Result<std::shared_ptr<Pool>> Pool::Open(Dsn dsn, Options options) {
  auto pool = std::make_shared<Pool>(std::move(dsn), std::move(options));
  pool->max_idle_time_ = pool->opt_.conn_max_idle_time;
  pool->max_lifetime_ = pool->opt_.conn_max_lifetime;
  auto conn = pool->Connect();
  if (!conn.ok()) return conn.error();
  Rows version;
  if (auto r = (*conn)->Run("SELECT VERSION()", {}, &version); !r.ok()) return r.error();
  if (Status s = (*conn)->Ping()) return *s;
  std::lock_guard lk(pool->mu_);
  ++pool->open_;
  pool->idle_.push_back(std::move(*conn));
  return pool;
}

std::chrono::steady_clock::time_point Pool::Now() const {
  return opt_.clock ? opt_.clock() : std::chrono::steady_clock::now();
}

bool Pool::Expired(const Connection& c, std::chrono::steady_clock::time_point now) const {
  if (max_lifetime_.count() > 0 && now - c.created >= max_lifetime_) return true;
  if (max_idle_time_.count() > 0 && now - c.returned >= max_idle_time_) return true;
  return false;
}

Result<std::unique_ptr<Connection>> Pool::Connect() {
  auto c = Connection::Connect(dsn_, opt_.connect_timeout, opt_.statement_cache_size);
  if (c.ok()) {
    (*c)->created = (*c)->returned = Now();
    std::lock_guard lk(mu_);
    ++opened_total_;
  }
  return c;
}

Result<std::unique_ptr<Lease>> Pool::Acquire() {
  std::vector<std::unique_ptr<Connection>> drop;  // closed after the lock is released
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed()) return Error("sql: database is closed");
    const auto now = Now();
    while (!idle_.empty()) {
      std::unique_ptr<Connection> c = std::move(idle_.back());
      idle_.pop_back();
      if (Expired(*c, now)) {
        --open_;
        drop.push_back(std::move(c));
        continue;
      }
      const bool long_idle = now - c->returned >= kPingAfterIdle;
      lk.unlock();
      // The socket check catches a server that closed the connection; after a long rest a
      // ping also catches one that vanished without a word.
      if (c->LooksAlive() && (!long_idle || !c->Ping())) {
        return std::make_unique<Lease>(shared_from_this(), std::move(c));
      }
      lk.lock();
      --open_;
      drop.push_back(std::move(c));
      freed_.notify_one();
    }
    if (opt_.max_open_conns <= 0 || open_ < opt_.max_open_conns) {
      ++open_;
      lk.unlock();
      auto c = Connect();
      if (!c.ok()) {
        lk.lock();
        --open_;
        freed_.notify_one();
        return c.error();
      }
      return std::make_unique<Lease>(shared_from_this(), std::move(*c));
    }
    freed_.wait(lk);
  }
}

void Pool::Release(std::unique_ptr<Connection> conn) {
  const auto now = Now();
  std::vector<std::unique_ptr<Connection>> drop;
  std::lock_guard lk(mu_);
  freed_.notify_one();
  // Connections idle for too long sit at the front; drop them on the way.
  while (!idle_.empty() && Expired(*idle_.front(), now)) {
    drop.push_back(std::move(idle_.front()));
    idle_.pop_front();
    --open_;
  }
  if (closed() || conn->broken() || Expired(*conn, now) ||
      static_cast<int>(idle_.size()) >= opt_.max_idle_conns) {
    --open_;
    drop.push_back(std::move(conn));
    return;
  }
  conn->returned = now;
  idle_.push_back(std::move(conn));
}

void Pool::SetMaxIdleTime(std::chrono::nanoseconds d) {
  std::lock_guard lk(mu_);
  max_idle_time_ = d;
}

void Pool::SetMaxLifetime(std::chrono::nanoseconds d) {
  std::lock_guard lk(mu_);
  max_lifetime_ = d;
}

PoolStats Pool::Stats() {
  std::lock_guard lk(mu_);
  return PoolStats{open_, static_cast<int>(idle_.size()), opened_total_};
}

Status Pool::Close() {
  std::deque<std::unique_ptr<Connection>> drop;
  std::lock_guard lk(mu_);
  closed_.store(true, std::memory_order_release);
  open_ -= static_cast<int>(idle_.size());
  drop.swap(idle_);
  freed_.notify_all();
  return std::nullopt;
}

}  // namespace varnholt::sql
