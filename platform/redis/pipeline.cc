#include "platform/redis/pipeline.h"

#include <arpa/inet.h>
#include <hiredis/async.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cctype>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "platform/async/async.h"
#include "platform/async/loop.h"
#include "platform/redis/asio_adapter.h"

namespace varnholt::redis::internal {
namespace {

namespace asio = boost::asio;
using async::Clock;
using async::Deadline;
using boost::system::error_code;

constexpr std::chrono::milliseconds kFirstBackoff{50};
constexpr std::chrono::milliseconds kMaxBackoff{2000};
// With Sentinels each attempt asks them first, so a short cap lets the connection follow a
// promotion soon after they name the new primary.
constexpr std::chrono::milliseconds kMaxBackoffLocated{500};

std::string MsText(std::chrono::milliseconds d) { return std::to_string(Ms(d)) + " ms"; }

bool IsNumericHost(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Name lookup blocks, so it runs off the loop; the connect itself is non-blocking. IPv4
// first, then IPv6, as hiredis's own blocking connect does.
Result<std::string> Resolve(const std::string& host) {
  std::string ip;
  int rc = 0;
  async::RunBlocking([&] {
    for (int family : {AF_INET, AF_INET6}) {
      addrinfo hints{};
      hints.ai_family = family;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
      if (rc != 0) continue;
      char text[INET6_ADDRSTRLEN] = {};
      rc = getnameinfo(res->ai_addr, res->ai_addrlen, text, sizeof(text), nullptr, 0,
                       NI_NUMERICHOST);
      freeaddrinfo(res);
      if (rc == 0) {
        ip = text;
        return;
      }
    }
  });
  if (rc != 0) return Error(gai_strerror(rc));
  return ip;
}

class LoopConn : public std::enable_shared_from_this<LoopConn> {
 public:
  LoopConn(std::shared_ptr<Shared> sh, asio::io_context& loop)
      : sh_(std::move(sh)), loop_(loop), timer_(loop), text_(sh_->addr) {}
  ~LoopConn() { Shutdown(); }
  LoopConn(const LoopConn&) = delete;
  LoopConn& operator=(const LoopConn&) = delete;

  const std::shared_ptr<Shared>& shared() const { return sh_; }

  Result<Reply> Run(const std::vector<std::string>& args) { return RunSeq({&args}); }

  // Sends the commands in one turn, so they leave back to back on the same connection (a WAIT
  // then covers the write before it). The last one's reply, or the first error.
  Result<Reply> RunSeq(const std::vector<const std::vector<std::string>*>& cmds) {
    auto keep = shared_from_this();
    const Options& o = sh_->opt;
    // Sent now, a command's reply would be waited for at once, and the connection dropped.
    if (async::BudgetSpent()) return Error(ErrorKind::kTimeout, "redis: request budget spent");
    if (Status st = Connected(Clock::now() + o.connect_timeout + o.read_timeout); !st.ok()) {
      return st.error();
    }
    if (in_flight_ + static_cast<int>(cmds.size()) > kMaxInFlight) {
      return Error("redis: too many commands in flight");
    }
    std::vector<Call> calls(cmds.size());
    size_t sent = 0;
    for (; sent < cmds.size() && ac_ != nullptr; ++sent) {
      Argv argv(*cmds[sent]);
      if (redisAsyncCommandArgv(ac_, &OnReply, &calls[sent], argv.argc(), argv.ptrs.data(),
                                argv.lens.data()) != REDIS_OK) {
        break;
      }
      ++in_flight_;
    }
    const Deadline deadline = Clock::now() + o.read_timeout;
    for (size_t i = 0; i < sent; ++i) {
      if (!calls[i].result) calls[i].wake.Wait(deadline);
      if (calls[i].result) continue;
      // Replies come back in order: a late one would be handed to the next caller.
      Error e(ErrorKind::kTimeout, "redis: no reply within " + MsText(o.read_timeout));
      Drop(e, "a command had no reply within " + MsText(o.read_timeout));
      return e;  // the drop has answered the calls sent, with the reason for the others
    }
    for (size_t i = 0; i < sent; ++i) {
      if (!calls[i].result->ok()) return std::move(*calls[i].result);
    }
    if (sent < cmds.size())
      return Error(ErrorKind::kConnectionLost, "redis: connection lost: closing");
    return std::move(*calls.back().result);
  }

  // SET, then a share of one WAIT: every acked write sent before a WAIT leaves is covered by
  // it (WAIT waits for all earlier writes of its connection), so the writes of one loop turn,
  // and those sent while a WAIT is out, share the next one. The WAIT's reply (the replicas
  // that confirmed), or the first error.
  Result<Reply> RunAcked(const std::vector<std::string>& set) {
    auto keep = shared_from_this();
    const Options& o = sh_->opt;
    if (async::BudgetSpent()) return Error(ErrorKind::kTimeout, "redis: request budget spent");
    if (Status st = Connected(Clock::now() + o.connect_timeout + o.read_timeout); !st.ok()) {
      return st.error();
    }
    if (in_flight_ + 2 > kMaxInFlight) return Error("redis: too many commands in flight");
    Call written, acked;
    Argv argv(set);
    if (redisAsyncCommandArgv(ac_, &OnReply, &written, argv.argc(), argv.ptrs.data(),
                              argv.lens.data()) != REDIS_OK) {
      return Error(ErrorKind::kConnectionLost, "redis: connection lost: closing");
    }
    ++in_flight_;
    next_group_.push_back(&acked);
    ScheduleWait();
    const Deadline deadline = Clock::now() + o.read_timeout;
    for (Call* c : {&written, &acked}) {
      if (!c->result) c->wake.Wait(deadline);
      if (c->result) continue;
      Error e(ErrorKind::kTimeout, "redis: no reply within " + MsText(o.read_timeout));
      Drop(e, "a command had no reply within " + MsText(o.read_timeout));
      return e;
    }
    if (!written.result->ok()) return std::move(*written.result);
    return std::move(*acked.result);
  }

  // Frees the connection; what waits on it fails with "client is closed".
  void Close() {
    ++attempt_;  // an attempt still in its address lookup gives up when it resumes
    if (ac_ != nullptr) Drop(ClosedError(), "client is closed");
    state_ = State::kDown;
    last_error_ = ClosedError();
    NotifyWaiters();
  }

  // The loop is being destroyed: free the connection without waking anyone.
  void Shutdown() {
    shutting_down_ = true;
    waiters_.clear();
    if (ac_ == nullptr) return;
    redisAsyncContext* ac = ac_;
    ac_ = nullptr;
    sh_->pipelined_open.fetch_sub(1);
    redisAsyncFree(ac);
  }

 private:
  enum class State { kDown, kConnecting, kReady };

  struct Call {
    async::Wakeup wake;
    std::optional<Result<Reply>> result;
  };

  // Makes sure the connection is ready, opening it when due. One attempt per command.
  Status Connected(Deadline deadline) {
    bool tried = false;
    for (;;) {
      if (sh_->closed.load()) return ClosedError();
      switch (state_) {
        case State::kReady:
          return Ok();
        case State::kDown:
          if (tried || (Clock::now() < next_attempt_ && sh_->up_epoch.load() == down_epoch_)) {
            return last_error_.ok() ? Error(ErrorKind::kConnectionLost, "redis: not connected")
                                    : last_error_.error();
          }
          tried = true;
          StartConnect();
          break;
        case State::kConnecting: {
          async::Wakeup w;
          waiters_.push_back(&w);
          if (!w.Wait(deadline)) {
            waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), &w), waiters_.end());
            return Error(ErrorKind::kTimeout, "connect " + text_ + ": connection timed out");
          }
          tried = true;
          break;
        }
      }
    }
  }

  // Runs on the coroutine of the command that found the connection down.
  void StartConnect() {
    state_ = State::kConnecting;
    const uint64_t attempt = ++attempt_;
    Result<Endpoint> ep = sh_->Locate();
    if (attempt != attempt_) return;  // closed meanwhile
    if (!ep.ok()) return ConnectFailed(ep.error());
    text_ = sh_->opt.locate ? EndpointText(*ep) : sh_->addr;
    std::string host = ep->host;
    if (!IsNumericHost(host)) {
      auto ip = Resolve(host);
      if (attempt != attempt_) return;
      if (!ip.ok())
        return ConnectFailed(
            Error(ErrorKind::kConnectionLost, "connect " + text_ + ": " + ip.error().text));
      host = std::move(*ip);
    }
    redisAsyncContext* ac = redisAsyncConnect(host.c_str(), ep->port);
    if (ac == nullptr) return ConnectFailed(Error("connect " + text_ + ": out of memory"));
    if (ac->c.err != 0) {
      Error e("connect " + text_ + ": " + ac->c.errstr);
      redisAsyncFree(ac);
      sh_->Moved();
      return ConnectFailed(e);
    }
    ac->data = this;
    if (!AttachAsio(ac, loop_, sh_->opt.write_timeout, &OnStall)) {
      redisAsyncFree(ac);
      return ConnectFailed(Error("connect " + text_ + ": cannot watch the socket"));
    }
    ac_ = ac;
    sh_->pipelined_open.fetch_add(1);
    redisAsyncSetConnectCallback(ac, &OnConnect);  // waits for connect(2) to finish
    redisAsyncSetDisconnectCallback(ac, &OnDisconnect);
    // Set-up goes first on the pipe; commands wait for its replies (a failed SELECT must not
    // let them reach database 0).
    setup_pending_ = 0;
    if (!sh_->opt.password.empty()) {
      const std::vector<std::string> auth{"AUTH", sh_->opt.password};
      Send(ac, auth);
    }
    if (sh_->opt.db != 0) {
      const std::vector<std::string> select{"SELECT", std::to_string(sh_->opt.db)};
      Send(ac, select);
    }
    ArmTimer(sh_->opt.connect_timeout);
  }

  void Send(redisAsyncContext* ac, const std::vector<std::string>& args) {
    Argv argv(args);
    if (redisAsyncCommandArgv(ac, &OnSetup, nullptr, argv.argc(), argv.ptrs.data(),
                              argv.lens.data()) == REDIS_OK) {
      ++setup_pending_;
    }
  }

  // Bounds an attempt: connect(2), then the set-up replies.
  void ArmTimer(std::chrono::milliseconds d) {
    const uint64_t gen = ++timer_gen_;
    timer_.expires_after(d);
    timer_.async_wait([w = weak_from_this(), gen](const error_code& ec) {
      auto self = w.lock();
      if (!self || ec || gen != self->timer_gen_) return;
      if (self->state_ != State::kConnecting || self->ac_ == nullptr) return;
      self->sh_->Moved();
      self->Drop(Error(ErrorKind::kTimeout, "connect " + self->text_ + ": connection timed out"),
                 "connection timed out");
    });
  }

  void StopTimer() {
    ++timer_gen_;
    timer_.cancel();
  }

  // The WAIT for the writes gathered so far leaves once the calling turn has ended, so the
  // other writes of that turn join it; while one is out, the next waits for its reply.
  void ScheduleWait() {
    if (wait_out_ || wait_posted_) return;
    wait_posted_ = true;
    asio::post(loop_, [w = weak_from_this()] {
      auto self = w.lock();
      if (!self) return;
      self->wait_posted_ = false;
      self->SendWait();
    });
  }

  void SendWait() {
    if (wait_out_ || next_group_.empty() || ac_ == nullptr) return;
    const Options& o = sh_->opt;
    // WAIT's own limit stays well inside the reply limit: a write that joins a group while the
    // previous WAIT is out still has its answer in time.
    const auto limit = std::min(o.ack_timeout, o.read_timeout / 2);
    const std::vector<std::string> wait{"WAIT", std::to_string(o.min_replicas_ack),
                                        std::to_string(limit.count())};
    auto* group = new AckGroup{std::move(next_group_)};
    next_group_.clear();
    Argv argv(wait);
    if (redisAsyncCommandArgv(ac_, &OnWaitReply, group, argv.argc(), argv.ptrs.data(),
                              argv.lens.data()) != REDIS_OK) {
      Answer(*group, Error(ErrorKind::kConnectionLost, "redis: connection lost: closing"));
      delete group;
      return;
    }
    ++in_flight_;
    wait_out_ = true;
  }

  struct AckGroup {
    std::vector<Call*> members;
  };

  static void Answer(AckGroup& g, const Result<Reply>& r) {
    for (Call* c : g.members) {
      c->result = r;
      c->wake.Notify();
    }
  }

  static void OnWaitReply(redisAsyncContext* ac, void* reply, void* privdata) {
    std::unique_ptr<AckGroup> group(static_cast<AckGroup*>(privdata));
    LoopConn* self = Of(ac);
    if (self->shutting_down_) return;
    --self->in_flight_;
    const auto* r = static_cast<const redisReply*>(reply);
    const bool current = ac == self->ac_;
    if (current) self->wait_out_ = false;
    if (r == nullptr) {
      Answer(*group, self->LostError(ac));
    } else if (r->type == REDIS_REPLY_ERROR) {
      Error e(std::string(r->str, r->len));
      Answer(*group, e);
      if (IsNotPrimary(e.text) && current) {
        self->sh_->Moved();
        self->Drop(e, "server is not the primary");
      }
    } else {
      Answer(*group, Convert(r));
    }
    if (current && self->ac_ == ac) self->SendWait();
  }

  // The error of a connection ending for `reason`, as its state names it.
  Error Failure(const std::string& reason) const {
    if (state_ == State::kConnecting)
      return Error(ErrorKind::kConnectionLost, "connect " + text_ + ": " + reason);
    return Error(ErrorKind::kConnectionLost, "redis: connection lost: " + reason);
  }

  Error LostError(const redisAsyncContext* ac) const {
    if (sh_->closed.load()) return ClosedError();
    if (ac->c.err != 0)
      return Error(ErrorKind::kConnectionLost,
                   std::string("redis: connection lost: ") + ac->c.errstr);
    return Error(ErrorKind::kConnectionLost, "redis: connection lost: " + drop_reason_);
  }

  // Frees the connection now (later when inside one of its callbacks); calls in flight fail
  // with `in_flight_reason`.
  void Drop(const Error& e, std::string in_flight_reason) {
    redisAsyncContext* ac = ac_;
    if (ac == nullptr) return;
    drop_reason_ = std::move(in_flight_reason);
    Gone(e);
    redisAsyncFree(ac);
  }

  // The current context is gone (or going): move to the next state.
  void Gone(const Error& e) {
    ac_ = nullptr;
    // Writes whose WAIT never left: the WAIT out, if any, is answered by hiredis.
    wait_out_ = false;
    AckGroup orphans{std::move(next_group_)};
    next_group_.clear();
    Answer(orphans, e);
    sh_->pipelined_open.fetch_sub(1);
    StopTimer();
    if (state_ == State::kConnecting) {
      ConnectFailed(e);
    } else if (state_ == State::kReady) {
      state_ = State::kDown;
      last_error_ = e;
      next_attempt_ = Clock::now();  // after a loss the next command tries again at once
    }
  }

  void Ready() {
    StopTimer();
    state_ = State::kReady;
    backoff_ = kFirstBackoff;
    last_error_ = Ok();
    sh_->pipelined_opened.fetch_add(1);
    sh_->up_epoch.fetch_add(1);
    sh_->NoteAddress(text_);
    NotifyWaiters();
  }

  void ConnectFailed(const Error& e) {
    state_ = State::kDown;
    down_epoch_ = sh_->up_epoch.load();
    last_error_ = e;
    next_attempt_ = Clock::now() + backoff_;
    backoff_ = std::min(backoff_ * 2, sh_->opt.locate ? kMaxBackoffLocated : kMaxBackoff);
    NotifyWaiters();
  }

  void NotifyWaiters() {
    std::vector<async::Wakeup*> ws;
    ws.swap(waiters_);
    for (auto* w : ws) w->Notify();
  }

  static LoopConn* Of(const redisAsyncContext* ac) { return static_cast<LoopConn*>(ac->data); }

  static void OnConnect(const redisAsyncContext* ac, int status) {
    LoopConn* self = Of(ac);
    if (ac != self->ac_) return;
    if (status != REDIS_OK) {
      self->sh_->Moved();
      return self->Gone(self->Failure(ac->c.errstr));  // hiredis frees it
    }
    if (self->setup_pending_ == 0) return self->Ready();
    self->ArmTimer(self->sh_->opt.read_timeout);
  }

  static void OnDisconnect(const redisAsyncContext* ac, int /*status*/) {
    LoopConn* self = Of(ac);
    if (ac != self->ac_) return;  // dropped by us: already handled
    self->sh_->Moved();
    self->Gone(self->Failure(ac->c.err != 0 ? ac->c.errstr : "closed"));
  }

  static void OnSetup(redisAsyncContext* ac, void* reply, void* /*privdata*/) {
    LoopConn* self = Of(ac);
    if (ac != self->ac_ || reply == nullptr) return;  // a dying connection reports in Gone
    const auto* r = static_cast<const redisReply*>(reply);
    if (r->type == REDIS_REPLY_ERROR) {
      return self->Drop(Error(std::string(r->str, r->len)), "set-up failed");
    }
    if (--self->setup_pending_ == 0) self->Ready();
  }

  static void OnReply(redisAsyncContext* ac, void* reply, void* privdata) {
    LoopConn* self = Of(ac);
    if (self->shutting_down_) return;  // the callers are being torn down with the loop
    --self->in_flight_;
    auto* call = static_cast<Call*>(privdata);
    const auto* r = static_cast<const redisReply*>(reply);
    if (r == nullptr) {
      call->result = self->LostError(ac);
    } else if (r->type == REDIS_REPLY_ERROR) {
      Error e(std::string(r->str, r->len));
      // A former primary: drop it so the next command locates the current one.
      if (IsNotPrimary(e.text) && ac == self->ac_) {
        self->sh_->Moved();
        self->Drop(e, "server is not the primary");
      }
      call->result = std::move(e);
    } else {
      call->result = Convert(r);
    }
    call->wake.Notify();
  }

  static void OnStall(redisAsyncContext* ac) {
    LoopConn* self = Of(ac);
    if (ac != self->ac_) return;
    const std::string what = "write stalled for " + MsText(self->sh_->opt.write_timeout);
    self->Drop(self->Failure(what), what);
  }

  std::shared_ptr<Shared> sh_;
  asio::io_context& loop_;
  asio::steady_timer timer_;
  std::string text_;  // the address in messages
  redisAsyncContext* ac_ = nullptr;
  State state_ = State::kDown;
  int setup_pending_ = 0;
  int in_flight_ = 0;
  uint64_t attempt_ = 0;
  uint64_t timer_gen_ = 0;
  Status last_error_;
  Deadline next_attempt_{};
  std::chrono::milliseconds backoff_ = kFirstBackoff;
  uint64_t down_epoch_ = 0;              // up_epoch when the last attempt failed
  std::vector<async::Wakeup*> waiters_;  // commands waiting for an attempt to end
  std::string drop_reason_;
  bool shutting_down_ = false;
  std::vector<Call*> next_group_;  // acked writes sent, waiting for their WAIT to leave
  bool wait_out_ = false;          // a WAIT sent and not yet answered
  bool wait_posted_ = false;
};

// The connections of one loop, by client. Lives as long as the loop's io_context, so the
// connections are freed before the loop they are registered with.
class LoopService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit LoopService(asio::io_context& ioc) : service(ioc), ioc_(ioc) {}

  // The client's connection on this loop; nullptr once the client is closed.
  std::shared_ptr<LoopConn> Get(const std::shared_ptr<Shared>& sh) {
    auto it = conns_.find(sh->id);
    if (it != conns_.end()) return it->second;
    {
      MutexLock lk(sh->loops_mu);
      if (sh->closed.load()) return nullptr;
      sh->loops.push_back(&ioc_);
    }
    auto c = std::make_shared<LoopConn>(sh, ioc_);
    conns_.emplace(sh->id, c);
    return c;
  }

  void Close(uint64_t client) {
    auto it = conns_.find(client);
    if (it == conns_.end()) return;
    auto c = std::move(it->second);
    conns_.erase(it);
    c->Close();
  }

  void shutdown() override {
    auto conns = std::move(conns_);
    conns_.clear();
    for (auto& [client, c] : conns) {
      {
        auto& sh = *c->shared();
        MutexLock lk(sh.loops_mu);
        sh.loops.erase(std::remove(sh.loops.begin(), sh.loops.end(), &ioc_), sh.loops.end());
      }
      c->Shutdown();
    }
  }

 private:
  asio::io_context& ioc_;
  std::unordered_map<uint64_t, std::shared_ptr<LoopConn>> conns_;
};

// Commands that change the connection's state for every caller sharing it, or take it over.
bool SharesBadly(const std::vector<std::string>& args) {
  static constexpr std::string_view kRefused[] = {
      "subscribe", "psubscribe", "ssubscribe", "unsubscribe", "punsubscribe", "sunsubscribe",
      "monitor",   "select",     "auth",       "quit",        "reset",        "multi",
      "exec",      "discard",    "watch",      "unwatch",     "hello"};
  if (args.empty()) return false;
  std::string name = args[0];
  for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return std::find(std::begin(kRefused), std::end(kRefused), name) != std::end(kRefused);
}

}  // namespace

Result<Reply> RunPipelined(const std::shared_ptr<Shared>& shared,
                           const std::vector<std::string>& args) {
  return RunPipelinedSeq(shared, {args});
}

Result<Reply> RunPipelinedAcked(const std::shared_ptr<Shared>& shared,
                                const std::vector<std::string>& set) {
  if (shared->closed.load()) return ClosedError();
  auto conn = asio::use_service<LoopService>(*async::ThisLoop()).Get(shared);
  if (!conn) return ClosedError();
  return conn->RunAcked(set);
}

Result<Reply> RunPipelinedSeq(const std::shared_ptr<Shared>& shared,
                              const std::vector<std::vector<std::string>>& cmds) {
  if (shared->closed.load()) return ClosedError();
  if (cmds.empty()) return Error("redis: empty command");
  std::vector<const std::vector<std::string>*> ptrs;
  for (const auto& args : cmds) {
    if (args.empty()) return Error("redis: empty command");
    if (SharesBadly(args)) {
      return Error("redis: " + args[0] + " is refused on a shared connection");
    }
    ptrs.push_back(&args);
  }
  auto conn = asio::use_service<LoopService>(*async::ThisLoop()).Get(shared);
  if (!conn) return ClosedError();
  return conn->RunSeq(ptrs);
}

void ClosePipelined(const std::shared_ptr<Shared>& shared) {
  std::vector<asio::io_context*> loops;
  {
    MutexLock lk(shared->loops_mu);
    shared->closed.store(true);
    loops.swap(shared->loops);
  }
  asio::io_context* here = async::ThisLoop();
  const uint64_t client = shared->id;
  for (asio::io_context* l : loops) {
    if (l == here) {
      asio::use_service<LoopService>(*l).Close(client);
    } else {
      asio::post(*l, [l, client] { asio::use_service<LoopService>(*l).Close(client); });
    }
  }
}

}  // namespace varnholt::redis::internal
