/*
 * Runs Redis commands for a Client and picks between two paths. On a coroutine of an I/O loop a
 * command goes to that loop's pipelined connection; elsewhere it borrows a blocking connection
 * from Pool, sends, reads the reply and hands the connection back. Both paths use one Shared for
 * options, address and the closed flag. When a failure suggests the server is elsewhere,
 * Shared::Moved is called; with a Sentinel locator this marks the cached primary stale, so a later
 * connect asks the Sentinels again.
 */
#include "platform/redis/redis.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <thread>
#include <tuple>

#include "platform/async/async.h"
#include "platform/async/loop.h"
#include "platform/base/mutex.h"
#include "platform/redis/internal.h"
#include "platform/redis/pipeline.h"

namespace varnholt::redis {
namespace {

using internal::Shared;

struct ContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
using Context = std::unique_ptr<redisContext, ContextFree>;

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using RawReply = std::unique_ptr<redisReply, ReplyFree>;

// Splits the duration into whole seconds and the rest in microseconds: 1500 ms becomes {1,
// 500000}.
timeval Timeval(std::chrono::milliseconds d) {
  const auto ms = d.count();
  return timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
}

// Sends one command. `broken` means the connection is unusable.
Result<Reply> Send(redisContext* c, const std::vector<std::string>& args, bool& broken) {
  // The argv form carries a length for each argument, so keys and values may hold zero bytes or
  // spaces.
  internal::Argv argv(args);
  RawReply r(static_cast<redisReply*>(
      redisCommandArgv(c, argv.argc(), argv.ptrs.data(), argv.lens.data())));
  if (!r) {
    // After a time-out the reply may still arrive and would be read as the answer to the next
    // command, so the connection must not be reused. REDIS_ERR_IO covers other socket failures
    // too; only the text tells a time-out apart, and RunSeq needs that to decide whether to call
    // Moved.
    broken = true;
    // A socket time-out surfaces as EAGAIN in blocking mode.
    if (c->err == REDIS_ERR_IO && (std::strcmp(c->errstr, std::strerror(EAGAIN)) == 0 ||
                                   std::strcmp(c->errstr, std::strerror(EWOULDBLOCK)) == 0)) {
      return Error(ErrorKind::kTimeout, "redis: i/o time-out");
    }
    return Error(ErrorKind::kConnectionLost,
                 c->errstr[0] != '\0' ? std::string(c->errstr) : std::string("redis: I/O error"));
  }
  if (r->type == REDIS_REPLY_ERROR) {
    // An ordinary error reply leaves the connection in step and reusable. Only one that says this
    // server is not the primary marks it broken, so the next connect looks up the address again.
    std::string text(r->str, r->len);
    if (IsNotPrimary(text)) broken = true;
    return Error(std::move(text));
  }
  return internal::Convert(r.get());
}

// Tries the Sentinels in the order given and returns the first usable answer. A failing one only
// sets `last`, so when none answers the caller sees the error of the last one tried, or "no
// sentinel configured" for an empty list.
Result<Endpoint> AskSentinels(const std::vector<std::string>& sentinels, const std::string& name) {
  constexpr std::chrono::milliseconds kLimit{1000};
  Status last = Error("redis: no sentinel configured");
  for (const auto& s : sentinels) {
    Options probe;
    probe.addr = s;
    // A temporary Shared turns the Sentinel's address text into an endpoint, as is done for a
    // client's own address.
    auto ep = Shared(probe).Locate();
    if (!ep.ok()) {
      last = ep.error();
      continue;
    }
    Context c(redisConnectWithTimeout(ep->host.c_str(), ep->port, Timeval(kLimit)));
    if (!c) return Error("sentinel " + s + ": out of memory");
    if (c->err != 0) {
      last = Error("sentinel " + s + ": " + c->errstr);
      continue;
    }
    redisSetTimeout(c.get(), Timeval(kLimit));
    bool broken = false;
    auto r = Send(c.get(), {"SENTINEL", "get-master-addr-by-name", name}, broken);
    if (!r.ok()) {
      last = Error("sentinel " + s + ": " + r.error().text);
      continue;
    }
    // A Sentinel that does not know the name replies nil, not an error, so the shape of the reply
    // has to be checked.
    if (r->type != Reply::Type::kArray || r->elements.size() != 2) {
      last = Error("sentinel " + s + ": no primary known for " + name);
      continue;
    }
    Endpoint e;
    e.host = r->elements[0].str;
    const std::string& port = r->elements[1].str;
    // The whole text must be a number: "6379x" parses as 6379 but leaves `end` before the last
    // character, and is refused.
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), e.port);
    if (ec != std::errc() || end != port.data() + port.size() || e.port <= 0 || e.port > 65535) {
      last = Error("sentinel " + s + ": bad primary address for " + name);
      continue;
    }
    return e;
  }
  return last.error();
}

// The primary the Sentinels named, shared by every connection that finds it through them: asked
// once, and again only after a connection said it moved, at most once per back-off step.
class SentinelCache {
 public:
  SentinelCache(std::vector<std::string> sentinels, std::string name)
      : sentinels_(std::move(sentinels)), name_(std::move(name)) {}

  // Returns the known primary while nothing has reported a move. Otherwise one caller asks the
  // Sentinels without holding the lock, and the rest wait for its result.
  Result<Endpoint> Get() {
    using Clock = std::chrono::steady_clock;
    MutexLock lk(mu_);
    // One look-up at a time; the others wait for its answer (each Sentinel is bounded).
    const auto until = Clock::now() + kAskLimit * static_cast<int>(sentinels_.size() + 1);
    // With three Sentinels the wait ends after 2 s x 4 = 8 s. If it times out, asking_ is still
    // true and the branch below answers without starting a second look-up.
    while (asking_ && freed_.wait_until(mu_, until) != std::cv_status::timeout) {
    }
    if (known_ && !stale_) return *known_;
    const auto now = Clock::now();
    // Too early to ask again: the old address, even if stale, is better than none, since the
    // server may still be there. Without one, the last look-up's error is repeated.
    if (asking_ || now < next_ask_) {
      if (known_) return *known_;
      return last_error_.ok() ? Error("redis: sentinel lookup did not run") : last_error_.error();
    }
    if (now - next_ask_ > 4 * kMaxStep) step_ = kFirstStep;  // a new move, long after the last
    asking_ = true;
    // The look-up can take seconds; unlocked, it does not hold up Moved() or asks().
    lk.unlock();
    Result<Endpoint> r = AskSentinels(sentinels_, name_);
    lk.lock();
    asking_ = false;
    freed_.notify_all();
    const bool moved = r.ok() && (!known_ || known_->host != r->host || known_->port != r->port);
    // While the answer stays the same or fails, the step doubles up to its cap: 50, 100, 200, 400,
    // 500 ms. A new address sets it back to 50 ms.
    step_ = moved ? kFirstStep : std::min(step_ * 2, kMaxStep);
    next_ask_ = Clock::now() + step_;
    ++asks_;
    if (!r.ok()) {
      // known_ and stale_ stay as they were, so calls within the step still get the old address
      // and the first one after it asks again.
      last_error_ = r.error();
      return r;
    }
    known_ = *r;
    stale_ = false;
    return r;
  }

  void Moved() {
    MutexLock lk(mu_);
    stale_ = true;
  }

  uint64_t asks() {
    MutexLock lk(mu_);
    return asks_;
  }

 private:
  static constexpr std::chrono::milliseconds kAskLimit{2000};  // connect and reply, 1 s each
  static constexpr std::chrono::milliseconds kFirstStep{50};
  // Short, so connections follow a promotion soon after the Sentinels name the new primary.
  static constexpr std::chrono::milliseconds kMaxStep{500};

  const std::vector<std::string> sentinels_;
  const std::string name_;
  Mutex mu_;
  CondVar freed_;
  std::optional<Endpoint> known_ GUARDED_BY(mu_);
  bool stale_ GUARDED_BY(mu_) = true;
  bool asking_ GUARDED_BY(mu_) = false;
  Status last_error_ GUARDED_BY(mu_);
  // Starts at the clock's epoch, so the first Get asks without delay.
  std::chrono::steady_clock::time_point next_ask_ GUARDED_BY(mu_){};
  std::chrono::milliseconds step_ GUARDED_BY(mu_) = kFirstStep;
  uint64_t asks_ GUARDED_BY(mu_) = 0;
};

// One cache per Sentinel list and primary name in the process, for as long as a client uses it.
std::shared_ptr<SentinelCache> CacheFor(const std::vector<std::string>& sentinels,
                                        const std::string& name) {
  // The map holds weak pointers, so the locators' closures alone keep a cache alive; an expired
  // slot is filled anew. The key joins name and addresses in order, so the same Sentinels listed
  // in another order get a separate cache.
  static Mutex mu;
  static std::map<std::string, std::weak_ptr<SentinelCache>> caches;
  std::string key = name;
  for (const auto& s : sentinels) key += "\n" + s;
  MutexLock lk(mu);
  auto& slot = caches[key];
  if (auto c = slot.lock()) return c;
  auto c = std::make_shared<SentinelCache>(sentinels, name);
  slot = c;
  return c;
}

}  // namespace

// Redis starts an error with its code word, so a prefix test is enough. READONLY is a replica
// refusing a write; MASTERDOWN is a replica that has lost its primary and will not serve stale
// data.
bool IsNotPrimary(std::string_view text) {
  return text.starts_with("READONLY") || text.starts_with("MASTERDOWN");
}

Locator SentinelLocator(const std::vector<std::string>& sentinels, const std::string& master_name) {
  auto cache = CacheFor(sentinels, master_name);
  Locator l;
  l.locate = [cache]() -> Result<Endpoint> {
    // Get can block on the mutex and on the network. On a coroutine it therefore runs through
    // RunBlocking, so that the loop keeps serving others.
    if (!async::InCoroutine()) return cache->Get();
    Result<Endpoint> out = Error("redis: sentinel lookup did not run");
    async::RunBlocking([&] { out = cache->Get(); });
    return out;
  };
  l.moved = [cache] { cache->Moved(); };
  l.asks = [cache] { return cache->asks(); };
  return l;
}

void Locator::Use(Options& o) const {
  o.locate = locate;
  o.moved = moved;
}

int DefaultPoolSize() {
  // hardware_concurrency may return 0 when the count is unknown; the floor of one core then gives
  // 10 connections. Eight cores give 80.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<int>(10 * cores);
}

// The blocking connections, and the client's shared state that the loop connections use too.
class Pool {
 public:
  explicit Pool(Options o) : sh_(std::make_shared<Shared>(std::move(o))) {}

  // After an earlier Close this finds no loops left, as ClosePipelined empties the list. Loop
  // connections hold their own reference to Shared, so it outlives the Pool while they are being
  // closed.
  ~Pool() { internal::ClosePipelined(sh_); }

  const std::shared_ptr<Shared>& shared() const { return sh_; }

  Result<Reply> Run(const std::vector<std::string>& args) { return RunSeq({args}); }

  // One borrowed connection for all of them; stops at the first error.
  Result<Reply> RunSeq(const std::vector<std::vector<std::string>>& cmds) {
    async::CheckMayBlock("redis command");
    if (cmds.empty()) return Error("redis: empty command");
    if (async::BudgetSpent()) return Error(ErrorKind::kTimeout, "redis: request budget spent");
    auto c = Acquire();
    if (!c.ok()) return c.error();
    // A caller's budget shortens the reply limit for these commands only.
    const std::chrono::milliseconds own = sh_->opt.read_timeout.count() > 0
                                              ? sh_->opt.read_timeout
                                              : std::chrono::milliseconds::max();
    // A read_timeout of zero or less means no limit of its own, so max() stands in for it and only
    // a budget can shorten it.
    const std::chrono::milliseconds limit = async::BudgetLeft(own);
    // The floor of 1 ms matters: a zero timeval would switch the socket's limit off.
    if (limit != own)
      redisSetTimeout(c->get(), Timeval(std::max(limit, std::chrono::milliseconds(1))));
    bool broken = false;
    Result<Reply> r = Error("redis: empty command");
    for (const auto& args : cmds) {
      r = Send(c->get(), args, broken);
      if (!r.ok()) break;
    }
    // The next borrower must get the configured limit back. A broken connection is about to be
    // freed, so it is left alone.
    if (limit != own && !broken) redisSetTimeout(c->get(), Timeval(sh_->opt.read_timeout));
    // A lost connection or a former primary; a time-out says nothing of where the server is.
    if (broken && !r.error().Is(ErrorKind::kTimeout)) sh_->Moved();
    Release(std::move(*c), broken);
    return r;
  }

  Status Close() {
    internal::ClosePipelined(sh_);
    // Declared before the lock, so it is destroyed after the unlock and the sockets are closed
    // without holding up other threads. Borrowed connections stay counted in open_ until Release
    // frees them.
    std::deque<Context> drop;
    MutexLock lk(mu_);
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    drop.swap(idle_);
    freed_.notify_all();
    return Ok();
  }

  bool closed() {
    MutexLock lk(mu_);
    return closed_;
  }

  PoolStats Stats() {
    MutexLock lk(mu_);
    PoolStats s;
    s.open = open_;
    s.idle = static_cast<int>(idle_.size());
    s.opened_total = opened_total_;
    // These counters are not under mu_, so they may be slightly newer than the pool's numbers
    // above.
    s.pipelined = sh_->pipelined_open.load();
    s.pipelined_opened_total = sh_->pipelined_opened.load();
    std::tie(s.addr, s.failovers) = sh_->Address();
    return s;
  }

  int size() const { return sh_->opt.pool_size; }

 private:
  Result<Context> Acquire() {
    std::vector<Context> drop;
    MutexLock lk(mu_);
    const auto deadline =
        std::min(std::chrono::steady_clock::now() + sh_->opt.pool_timeout, async::Budget());
    for (;;) {
      if (closed_) return internal::ClosedError();
      while (!idle_.empty()) {
        // The connection returned last is taken first. Dead ones met on the way go to `drop`,
        // which is freed once the lock is gone.
        Context c = std::move(idle_.back());
        idle_.pop_back();
        pollfd p{c->fd, POLLIN, 0};
        // An idle connection has nothing to read; anything there means the server closed it.
        if (poll(&p, 1, 0) == 0) return c;
        --open_;
        drop.push_back(std::move(c));
      }
      if (open_ < sh_->opt.pool_size) {
        // The slot is taken before unlocking, so callers connecting at the same time cannot exceed
        // pool_size. A failed connect gives it back and wakes one waiter. If Close runs meanwhile,
        // the caller still gets this connection and Release frees it.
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
      // A time-out alone is not a failure: if a connection or a slot came free at the last moment,
      // the loop goes round and takes it.
      if (freed_.wait_until(mu_, deadline) == std::cv_status::timeout && idle_.empty() &&
          open_ >= sh_->opt.pool_size) {
        return Error(ErrorKind::kTimeout, "redis: connection pool timeout");
      }
    }
  }

  void Release(Context c, bool broken) {
    MutexLock lk(mu_);
    // A waiter cannot go on until mu_ is released, so notifying before the push is fine. A broken
    // connection wakes one too, because its slot is free.
    freed_.notify_one();
    if (closed_ || broken) {
      --open_;
      Context drop = std::move(c);
      return;
    }
    idle_.push_back(std::move(c));
  }

  Result<Context> Connect() {
    const Options& o = sh_->opt;
    auto ep = sh_->Locate();
    if (!ep.ok()) return ep.error();
    const std::string text = o.locate ? internal::EndpointText(*ep) : sh_->addr;
    Context c(redisConnectWithTimeout(ep->host.c_str(), ep->port, Timeval(o.connect_timeout)));
    if (!c) return Error("connect " + text + ": out of memory");
    if (c->err != 0) {
      sh_->Moved();
      return Error(ErrorKind::kConnectionLost, "connect " + text + ": " + c->errstr);
    }
    // One limit for a reply (SO_RCVTIMEO) and one for sending (SO_SNDTIMEO).
    redisSetTimeout(c.get(), Timeval(o.read_timeout));
    // redisSetTimeout sets both socket limits, so the sending limit has to be set after it.
    const timeval wt = Timeval(o.write_timeout);
    setsockopt(c->fd, SOL_SOCKET, SO_SNDTIMEO, &wt, sizeof(wt));
    redisEnableKeepAlive(c.get());
    bool broken = false;
    // If AUTH or SELECT fails, the connection is freed on return and never enters the pool, so no
    // command can run unauthenticated or in the wrong database.
    if (!o.password.empty()) {
      auto r = Send(c.get(), {"AUTH", o.password}, broken);
      if (!r.ok()) return r.error();
    }
    if (o.db != 0) {
      auto r = Send(c.get(), {"SELECT", std::to_string(o.db)}, broken);
      if (!r.ok()) return r.error();
    }
    sh_->up_epoch.fetch_add(1);
    sh_->NoteAddress(text);
    return c;
  }

  std::shared_ptr<Shared> sh_;
  Mutex mu_;
  CondVar freed_;
  std::deque<Context> idle_ GUARDED_BY(mu_);
  // Counts idle and borrowed connections and those still being connected.
  int open_ GUARDED_BY(mu_) = 0;
  uint64_t opened_total_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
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

const Options& Client::options() const {
  static const Options none;
  return pool_ ? pool_->shared()->opt : none;
}

// The paths differ after an error: the pool waits for each reply and stops at the first error,
// while the pipelined path has already sent the commands, so later ones may still run. The
// pipelined path also refuses commands such as SELECT or MULTI.
Result<Reply> Client::Sequence(const std::vector<std::vector<std::string>>& cmds) const {
  if (!pool_) return NotOpen();
  if (async::InCoroutine() && async::ThisLoop() != nullptr) {
    return internal::RunPipelinedSeq(pool_->shared(), cmds);
  }
  return pool_->RunSeq(cmds);
}

Status Client::SetAcked(std::string_view key, std::string_view value,
                        std::chrono::milliseconds ttl) const {
  if (!pool_) return NotOpen();
  const Options& o = pool_->shared()->opt;
  if (o.min_replicas_ack <= 0) return Set(key, value, ttl);
  std::vector<std::string> set{"SET", std::string(key), std::string(value)};
  if (ttl.count() > 0) {
    set.push_back("PX");
    set.push_back(std::to_string(ttl.count()));
  }
  // WAIT's own limit stays well inside the reply limit, so its answer arrives in time.
  const auto wait = std::min(o.ack_timeout, o.read_timeout / 2);
  // SET and WAIT must share a connection, as WAIT covers only the writes of its own. With a
  // read_timeout of 1000 ms and an ack_timeout of 800 ms, WAIT gets 500 ms.
  auto r =
      async::InCoroutine() && async::ThisLoop() != nullptr
          ? internal::RunPipelinedAcked(pool_->shared(), set)
          : pool_->RunSeq(
                {set, {"WAIT", std::to_string(o.min_replicas_ack), std::to_string(wait.count())}});
  if (!r.ok()) return r.error();
  // WAIT that runs out of time is not an error; it replies with the replicas reached so far. With
  // two required, a reply of 1 fails here.
  if (r->type != Reply::Type::kInteger || r->integer < o.min_replicas_ack) {
    // The primary holds the value all the same: take it back, so that a write the caller
    // treats as failed cannot be read (the DEL reaches the replicas as the SET would have).
    (void)Command({"DEL", std::string(key)});
    return Error("redis: write confirmed by " + std::to_string(r->integer) + " of " +
                 std::to_string(o.min_replicas_ack) + " replicas within " +
                 std::to_string(wait.count()) + " ms");
  }
  return Ok();
}

Result<Reply> Client::Command(const std::vector<std::string>& args) const {
  if (!pool_) return NotOpen();
  if (async::InCoroutine() && async::ThisLoop() != nullptr) {
    return internal::RunPipelined(pool_->shared(), args);
  }
  return pool_->Run(args);
}

Status Client::Ping() const { return Command({"PING"}).status(); }

Status Client::Set(std::string_view key, std::string_view value,
                   std::chrono::milliseconds ttl) const {
  std::vector<std::string> args{"SET", std::string(key), std::string(value)};
  // Without a positive ttl the key is stored with no expiry.
  if (ttl.count() > 0) {
    args.emplace_back("PX");
    args.push_back(std::to_string(ttl.count()));
  }
  return Command(args).status();
}

Result<std::optional<std::string>> Client::Get(std::string_view key) const {
  auto r = Command({"GET", std::string(key)});
  if (!r.ok()) return r.error();
  // Nil means the key does not exist; an empty value comes back as an optional holding an empty
  // string.
  if (r->type == Reply::Type::kNil) return std::optional<std::string>();
  return std::optional<std::string>(std::move(r->str));
}

Result<std::chrono::milliseconds> Client::Ttl(std::string_view key) const {
  auto r = Command({"PTTL", std::string(key)});
  if (!r.ok()) return r.error();
  // PTTL's special replies pass through as negative durations: -2 ms for a missing key, -1 ms for
  // a key without expiry.
  return std::chrono::milliseconds(r->integer);
}

Result<bool> Client::Expire(std::string_view key, std::chrono::milliseconds ttl) const {
  auto r = Command({"PEXPIRE", std::string(key), std::to_string(ttl.count())});
  if (!r.ok()) return r.error();
  // False means the key does not exist. A ttl of zero or less makes Redis delete the key at once.
  return r->integer == 1;
}

Result<int64_t> Client::Del(std::string_view key) const {
  auto r = Command({"DEL", std::string(key)});
  if (!r.ok()) return r.error();
  return r->integer;
}

// Const because it changes the Pool, not the Client: pool_ stays set, so options() and Stats()
// still work.
Status Client::Close() const {
  if (!pool_) return NotOpen();
  return pool_->Close();
}

}  // namespace varnholt::redis
