#include "platform/redis/redis.h"

#include <hiredis/hiredis.h>
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace varnholt::redis {
namespace {

struct ContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
using Context = std::unique_ptr<redisContext, ContextFree>;

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using RawReply = std::unique_ptr<redisReply, ReplyFree>;

Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::kArray;
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default:
      out.type = Reply::Type::kNil;
  }
  return out;
}

// Sends one command. A null result means the connection is unusable.
Result<Reply> Send(redisContext* c, const std::vector<std::string>& args, bool& broken) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  RawReply r(static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data())));
  if (!r) {
    broken = true;
    return Error(c->errstr[0] != '\0' ? std::string(c->errstr) : std::string("redis: I/O error"));
  }
  if (r->type == REDIS_REPLY_ERROR) return Error(std::string(r->str, r->len));
  return Convert(r.get());
}

}  // namespace

int DefaultPoolSize() {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<int>(10 * cores);
}

class Pool {
 public:
  explicit Pool(Options o) : opt_(std::move(o)) {
    if (opt_.pool_size <= 0) opt_.pool_size = DefaultPoolSize();
    std::string_view addr = opt_.addr;
    if (addr.empty()) addr = "127.0.0.1:6379";
    const size_t colon = addr.rfind(':');
    host_ = std::string(addr.substr(0, colon));
    if (host_.size() >= 2 && host_.front() == '[' && host_.back() == ']') {
      host_ = host_.substr(1, host_.size() - 2);
    }
    if (host_.empty()) host_ = "127.0.0.1";
    if (colon != std::string_view::npos) {
      std::string_view p = addr.substr(colon + 1);
      auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port_);
      if (ec != std::errc() || end != p.data() + p.size()) port_ = -1;
    }
    addr_ = std::string(addr);
  }

  ~Pool() = default;

  Result<Reply> Run(const std::vector<std::string>& args) {
    auto c = Acquire();
    if (!c.ok()) return c.error();
    bool broken = false;
    Result<Reply> r = Send(c->get(), args, broken);
    Release(std::move(*c), broken);
    return r;
  }

  Status Close() {
    std::deque<Context> drop;
    std::lock_guard lk(mu_);
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    drop.swap(idle_);
    freed_.notify_all();
    return std::nullopt;
  }

  bool closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }

  PoolStats Stats() {
    std::lock_guard lk(mu_);
    return {open_, static_cast<int>(idle_.size()), opened_total_};
  }

  int size() const { return opt_.pool_size; }

 private:
  Result<Context> Acquire() {
    std::vector<Context> drop;
    std::unique_lock lk(mu_);
    const auto deadline = std::chrono::steady_clock::now() + opt_.pool_timeout;
    for (;;) {
      if (closed_) return Error("redis: client is closed");
      while (!idle_.empty()) {
        Context c = std::move(idle_.back());
        idle_.pop_back();
        pollfd p{c->fd, POLLIN, 0};
        // An idle connection has nothing to read; anything there means the server closed it.
        if (poll(&p, 1, 0) == 0) return c;
        --open_;
        drop.push_back(std::move(c));
      }
      if (open_ < opt_.pool_size) {
        ++open_;
        lk.unlock();
        auto c = Connect();
        lk.lock();
        if (!c.ok()) {
          --open_;
          freed_.notify_one();
        } else {
          ++opened_total_;
        }
        return c;
      }
      if (freed_.wait_until(lk, deadline) == std::cv_status::timeout && idle_.empty() &&
          open_ >= opt_.pool_size) {
        return Error("redis: connection pool timeout");
      }
    }
  }

  void Release(Context c, bool broken) {
    std::lock_guard lk(mu_);
    freed_.notify_one();
    if (closed_ || broken) {
      --open_;
      Context drop = std::move(c);
      return;
    }
    idle_.push_back(std::move(c));
  }

  Result<Context> Connect() {
    if (port_ <= 0 || port_ > 65535) return Error("connect " + addr_ + ": invalid address");
    const auto ms = opt_.connect_timeout.count();
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    Context c(redisConnectWithTimeout(host_.c_str(), port_, tv));
    if (!c) return Error("connect " + addr_ + ": out of memory");
    if (c->err != 0) return Error("connect " + addr_ + ": " + c->errstr);
    // No read or write time limit once connected.
    redisSetTimeout(c.get(), timeval{0, 0});
    redisEnableKeepAlive(c.get());
    bool broken = false;
    if (!opt_.password.empty()) {
      auto r = Send(c.get(), {"AUTH", opt_.password}, broken);
      if (!r.ok()) return r.error();
    }
    if (opt_.db != 0) {
      auto r = Send(c.get(), {"SELECT", std::to_string(opt_.db)}, broken);
      if (!r.ok()) return r.error();
    }
    return c;
  }

  Options opt_;
  std::string host_;
  int port_ = 6379;
  std::string addr_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::deque<Context> idle_;
  int open_ = 0;
  uint64_t opened_total_ = 0;
  bool closed_ = false;
};

namespace {

const Error& NotOpen() {
  static const Error e("redis: client is not open");
  return e;
}

}  // namespace

Client::Client(Options options) : pool_(std::make_shared<Pool>(std::move(options))) {}

bool Client::is_open() const { return pool_ && !pool_->closed(); }
int Client::pool_size() const { return pool_ ? pool_->size() : 0; }
PoolStats Client::Stats() const { return pool_ ? pool_->Stats() : PoolStats{}; }

Result<Reply> Client::Command(const std::vector<std::string>& args) const {
  if (!pool_) return NotOpen();
  return pool_->Run(args);
}

Status Client::Ping() const { return Command({"PING"}).status(); }

Status Client::Set(std::string_view key, std::string_view value,
                   std::chrono::milliseconds ttl) const {
  std::vector<std::string> args{"SET", std::string(key), std::string(value)};
  if (ttl.count() > 0) {
    args.emplace_back("PX");
    args.push_back(std::to_string(ttl.count()));
  }
  return Command(args).status();
}

Result<std::optional<std::string>> Client::Get(std::string_view key) const {
  auto r = Command({"GET", std::string(key)});
  if (!r.ok()) return r.error();
  if (r->type == Reply::Type::kNil) return std::optional<std::string>();
  return std::optional<std::string>(std::move(r->str));
}

Result<std::chrono::milliseconds> Client::Ttl(std::string_view key) const {
  auto r = Command({"PTTL", std::string(key)});
  if (!r.ok()) return r.error();
  return std::chrono::milliseconds(r->integer);
}

Result<bool> Client::Expire(std::string_view key, std::chrono::milliseconds ttl) const {
  auto r = Command({"PEXPIRE", std::string(key), std::to_string(ttl.count())});
  if (!r.ok()) return r.error();
  return r->integer == 1;
}

Result<int64_t> Client::Del(std::string_view key) const {
  auto r = Command({"DEL", std::string(key)});
  if (!r.ok()) return r.error();
  return r->integer;
}

Status Client::Close() const {
  if (!pool_) return NotOpen();
  return pool_->Close();
}

}  // namespace varnholt::redis
