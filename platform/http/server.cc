// The only translation unit with Asio and Beast in it: keep it that way, they are slow to
// compile.
#include "platform/http/server.h"

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/intrusive/list.hpp>

#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/async/async.h"
#include "platform/async/loop.h"
#include "platform/base/mutex.h"
#include "platform/base/released_memory.h"
#include "platform/http/context_state.h"
#include "platform/http/request_reader.h"
#include "platform/http/response_head.h"
#include "platform/log/output.h"
#include "platform/text/ascii.h"

namespace varnholt::http {

using text::EqualFold;
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// A client whose request was refused may still be sending its body; reading a bounded amount
// of it before closing lets the refusal reach the client instead of a reset.
constexpr size_t kLingerLimit = 16 << 20;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// Lets the owner drop every pending handler (and what they hold) without destroying the
// context, so that objects still referring to it stay valid.
class LoopContext : public asio::io_context {
 public:
  LoopContext() : asio::io_context(1) {}
  void DropPending() { shutdown(); }
};

class Session;

// Links a connection into its loop's list of those waiting for a request.
using WaitingHook =
    boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;
using WaitingList =
    boost::intrusive::list<WaitingHook, boost::intrusive::constant_time_size<false>>;

// One I/O thread: its context, its listener and its connections, and the coroutines that
// run their chains. Touched on the loop's thread only, or by the server once that has ended;
// waiting_count is read by the other loops too.
struct Loop {
  LoopContext ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  tcp::acceptor acceptor{ioc};
  std::unordered_set<Session*> sessions;
  size_t held = 0;  // bytes its connections hold for requests still arriving
  // Waiting for a request, longest waiting first: new connections and heads under way, and
  // kept-alive connections idle since their last answer.
  WaitingList waiting;
  WaitingList idle;
  // Since when the first of each waits (steady clock ticks), for the other loops.
  std::atomic<int64_t> oldest_wait{INT64_MAX};
  std::atomic<int64_t> oldest_idle{INT64_MAX};
  std::optional<asio::steady_timer> trim_timer;  // loop 0 only
  bool closing = false;
  bool dead = false;       // torn down: sessions no longer unregister
  bool abandoned = false;  // stopped with coroutines still suspended on it
};

// What every connection shares.
struct Shared {
  const Router* router = nullptr;
  size_t body_limit = 0;
  std::chrono::milliseconds header_timeout{0};
  std::chrono::milliseconds idle_timeout{0};
  std::chrono::milliseconds body_timeout{0};
  size_t body_window_bytes = 0;                  // the minimum rate's bytes per body_timeout
  size_t pending_share = 0;                      // each loop's share of the pending-bytes budget
  std::chrono::milliseconds request_timeout{0};  // 0: no budget
  std::function<void(int code)> on_refused;
  size_t max_clients = 0;
  size_t near_cap = 0;  // from here on, answers close their connection
  std::chrono::milliseconds evict_idle_after{0};
  std::atomic<size_t> clients{0};     // open client connections, all loops
  std::atomic<bool> draining{false};  // stopping: every answer closes its connection
  std::atomic<size_t> cut{0};         // requests still running at the end of the drain
  std::atomic<size_t> released{0};    // buffer bytes freed since the last trim
  Mutex mu;
  CondVar cv;
  size_t sessions GUARDED_BY(mu) = 0;
};

// How long coroutines still running when a loop ends (after the drain, with every wait cut
// short) get to finish before the loop stops without them.
constexpr auto kUnwindLimit = std::chrono::seconds(1);

thread_local const Loop* t_current_loop = nullptr;

// --- connection ---

// Strings a connection keeps between requests up to this capacity; larger ones go back.
constexpr size_t kKeepCapacity = 16 << 10;
constexpr size_t kFirstRead = 4 << 10;  // most requests fit
// At a stop, how long a new connection that has sent nothing yet may take to send its first
// request: a balancer connects and sends at once, so a moment is enough.
constexpr std::chrono::milliseconds kFirstRequestGrace{1000};

class Session : public std::enable_shared_from_this<Session>, public WaitingHook {
 public:
  Session(std::shared_ptr<Shared> shared, std::shared_ptr<Loop> loop, tcp::socket socket)
      : shared_(std::move(shared)),
        loop_(std::move(loop)),
        socket_(std::move(socket)),
        timer_(loop_->ioc),
        buffer_(kBufferLimit) {
    error_code ec;
    socket_.non_blocking(true, ec);  // reads after a readiness wait must not block
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) {
      auto addr = ep.address();
      if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
      }
      peer_ip_ = addr.to_string();
    }
    MutexLock lock(shared_->mu);
    ++shared_->sessions;
  }

  ~Session() {
    Close();
    if (!loop_->dead) loop_->sessions.erase(this);
    {
      MutexLock lock(shared_->mu);
      --shared_->sessions;
    }
    shared_->cv.notify_all();
  }

  void Start() {
    loop_->sessions.insert(this);
    StartRequest(/*kept_alive=*/false);
  }

  // At shutdown: a kept-alive connection waiting for its next request goes once it has idled
  // past the usual send interval (a request sent before then is answered, with close); a new
  // one gets a moment for its first request (it may be on its way); a busy one goes after its
  // answer, one in the middle of a head at its deadline.
  void CloseIfIdle() {
    if (phase_ == Phase::kLinger) return Close();
    if (phase_ != Phase::kWaiting || buffer_.size() != 0 || reader_.got_some()) return;
    if (kept_alive_) {
      const async::Deadline idle_since{async::Clock::duration(wait_start_)};
      return SetDeadline(std::min(deadline_, idle_since + shared_->evict_idle_after));
    }
    SetDeadline(std::min(deadline_, In(kFirstRequestGrace)));
  }

  // At the end of the drain: true for a request whose chain is still running (it is answered
  // once its cut-short waits let it end, or by AnswerCut); anything else is closed now.
  bool CloseUnlessRunning() {
    if (phase_ == Phase::kBusy) return true;
    Close();
    return false;
  }

  // After the drain and the unwind: a chain that still has not answered gets 503 in its place,
  // written as far as the socket takes it at once, and the connection closes.
  void AnswerCut() {
    if (phase_ == Phase::kBusy) {
      const std::string& rsp = ErrorResponse(503);
      error_code ignored;
      socket_.write_some(asio::buffer(rsp), ignored);
    }
    Close();
  }

  bool closed() const { return phase_ == Phase::kClosed; }

 private:
  enum class Phase { kWaiting, kBody, kBusy, kWriting, kLinger, kClosed };

  static async::Deadline In(std::chrono::milliseconds d) { return async::After(d); }

  // Waits for the next request. A new connection has the head deadline from its start; a
  // kept-alive one the idle time-out until the first byte, then the head deadline.
  void StartRequest(bool kept_alive) {
    kept_alive_ = kept_alive;
    if (loop_->closing && kept_alive && buffer_.size() == 0) return Close();
    phase_ = Phase::kWaiting;
    state_.Reset();
    reader_.Reset(shared_->body_limit);
    JoinWaiting(/*idle=*/kept_alive && buffer_.size() == 0);
    if (buffer_.size() > 0) {  // pipelined
      first_byte_seen_ = true;
      SetDeadline(In(shared_->header_timeout));
      return Parse();
    }
    first_byte_seen_ = !kept_alive;
    SetDeadline(In(kept_alive ? shared_->idle_timeout : shared_->header_timeout));
    ReadSome();
  }

  void ReadSome() {
    if (Hold(buffer_.capacity() + reader_.body_capacity())) return;
    if (buffer_.size() == 0) {
      // Nothing buffered (an idle or new connection): wait for data without holding a
      // buffer, so that idle connections cost no read memory.
      socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
        if (!self->Reading()) return;  // closed, or shed while waiting
        if (ec) return self->Close();
        size_t n = self->socket_.read_some(self->buffer_.prepare(kFirstRead), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
          return self->ReadSome();
        }
        self->OnRead(ec, n);
      });
      return;
    }
    // The parser consumes bodies as they come, so only a head (431 past its limit) or a
    // chunk line can fill the buffer.
    size_t room = std::min(kReadChunk, buffer_.max_size() - buffer_.size());
    if (room == 0) return Refuse(phase_ == Phase::kWaiting ? 431 : 400);
    socket_.async_read_some(
        buffer_.prepare(room),
        [self = shared_from_this()](error_code ec, size_t n) { self->OnRead(ec, n); });
  }

  bool Reading() const { return phase_ == Phase::kWaiting || phase_ == Phase::kBody; }

  void OnRead(const error_code& ec, size_t n) {
    if (!Reading()) return;  // closed, or shed while reading
    if (ec) return Close();  // end of stream, reset; a message cut short is dropped
    buffer_.commit(n);
    if (phase_ == Phase::kWaiting && !first_byte_seen_) {
      first_byte_seen_ = true;
      SetDeadline(In(shared_->header_timeout));
      LeaveWaiting();  // no longer idle: a head under way
      JoinWaiting(/*idle=*/false);
    } else if (phase_ == Phase::kBody) {
      // The body deadline restarts only once a window's worth has come (the minimum rate):
      // a trickle of a byte now and then does not keep a large body open.
      window_bytes_ += n;
      if (window_bytes_ >= shared_->body_window_bytes) StartBodyWindow();
    }
    Parse();
  }

  void StartBodyWindow() {
    window_bytes_ = 0;
    SetDeadline(In(shared_->body_timeout));
  }

  // Accounts what this connection holds for a request still arriving against its loop's share
  // of the pending-bytes budget. Past the share, the connection holding the most is refused
  // 503 and closed; true when that was this one.
  bool Hold(size_t bytes) {
    loop_->held += bytes;
    loop_->held -= held_;
    held_ = bytes;
    if (loop_->held <= shared_->pending_share) return false;
    Session* most = this;
    for (Session* s : loop_->sessions) {
      if (s->held_ > most->held_ && s->Reading()) most = s;
    }
    most->Shed();
    return most == this;
  }

  // What a request still arriving held is freed or handed to its chain: counted for the trim.
  void Release() {
    loop_->held -= held_;
    shared_->released.fetch_add(held_, std::memory_order_relaxed);
    held_ = 0;
  }

  void Shed() {
    if (shared_->on_refused) shared_->on_refused(503);
    error_code ignored;
    socket_.cancel(ignored);  // a pending read ends aborted, before it can touch the buffer
    LeaveWaiting();
    phase_ = Phase::kWriting;
    Release();
    state_.Reset();
    reader_.Clear();
    buffer_.clear();
    buffer_.shrink_to_fit();
    SetDeadline(In(shared_->body_timeout));
    asio::async_write(socket_, asio::buffer(ErrorResponse(503)),
                      [self = shared_from_this()](error_code, size_t) { self->Close(); });
  }

  void Parse() {
    while (true) {
      int code = 0;
      switch (reader_.Next(buffer_, code)) {
        case RequestReader::Step::kNeedMore:
          return ReadSome();
        case RequestReader::Step::kRefuse:
          return code != 0 ? Refuse(code) : Close();
        case RequestReader::Step::kDone:
          return Handle();
        case RequestReader::Step::kHead:
          break;
      }
      LeaveWaiting();
      if (int refused = CheckHead(reader_.message())) return Refuse(refused);
      if (reader_.done()) return Handle();
      phase_ = Phase::kBody;
      StartBodyWindow();
      auto expect = reader_.message()[bhttp::field::expect];
      if (EqualFold(std::string_view(expect.data(), expect.size()), "100-continue")) {
        return SendContinue();
      }
    }
  }

  void SendContinue() {
    asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](error_code ec, size_t) {
                        if (ec) return self->Close();
                        if (self->phase_ != Phase::kBody) return;
                        self->Parse();
                      });
  }

  void Handle() {
    Release();
    phase_ = Phase::kBusy;
    SetDeadline(async::kNoDeadline);
    reader_.Fill(state_);
    state_.peer_ip = peer_ip_;
    keep_alive_ = reader_.message().keep_alive();

    if (shared_->router->Resolve(state_)) {
      RunChain();
      Respond();
      return;
    }
    // A chain that may wait runs on a coroutine of this loop: its waits suspend only itself.
    async::Spawn(loop_->ioc, [self = shared_from_this()] {
      self->RunChain();
      self->Respond();
    });
  }

  void RunChain() {
    const auto budget = shared_->request_timeout;
    async::BudgetScope scope(budget.count() > 0 ? async::After(budget) : async::kNoDeadline);
    Context c(state_);
    try {
      shared_->router->Run(c);
    } catch (...) {
      // Nothing in the chain recovered the failure: answer 500 and drop the connection.
      state_.status = 500;
      state_.written = true;
      state_.content_type.clear();
      state_.out_body.clear();
      state_.out_headers.clear();
      keep_alive_ = false;
    }
  }

  std::array<asio::const_buffer, 2> AnswerBuffers() const {
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head_), asio::const_buffer()};
    if (state_.method != "HEAD" && BodyAllowed(state_.status))
      bufs[1] = asio::buffer(state_.out_body);
    return bufs;
  }

  void Respond() {
    if (phase_ == Phase::kClosed) return;
    if (state_.drop_connection) return Close();
    // Near the cap a kept-alive client is told on its answer, rather than closed under a
    // request it may be sending when room is made.
    keep_alive_ = keep_alive_ && !loop_->closing &&
                  !shared_->draining.load(std::memory_order_relaxed) &&
                  shared_->clients.load(std::memory_order_relaxed) < shared_->near_cap;
    BuildHead(head_, state_, keep_alive_);
    phase_ = Phase::kWriting;
    SetDeadline(In(shared_->body_timeout));
    asio::async_write(socket_, AnswerBuffers(), [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->Close();
      self->AfterWrite();
    });
  }

  void AfterWrite() {
    if (phase_ == Phase::kClosed) return;
    if (!keep_alive_) return Close();
    ReleaseIdle();
    StartRequest(/*kept_alive=*/true);
  }

  // What the last request took is given back while the connection waits for the next one.
  void ReleaseIdle() {
    state_.Reset();  // its views point into the parser's message
    reader_.Clear();
    if (buffer_.size() == 0 && buffer_.capacity() > 0) {
      shared_->released.fetch_add(buffer_.capacity(), std::memory_order_relaxed);
      buffer_.shrink_to_fit();
    }
    for (std::string* s : {&state_.body, &state_.out_body, &head_}) {
      if (s->capacity() > kKeepCapacity) std::string().swap(*s);
    }
  }

  void Refuse(int code) {
    if (shared_->on_refused) shared_->on_refused(code);
    Release();
    LeaveWaiting();
    phase_ = Phase::kWriting;
    SetDeadline(In(shared_->body_timeout));
    const std::string& rsp = ErrorResponse(code);
    asio::async_write(socket_, asio::buffer(rsp),
                      [self = shared_from_this()](error_code ec, size_t) {
                        if (ec) return self->Close();
                        self->StartLinger();
                      });
  }

  void StartLinger() {
    if (phase_ == Phase::kClosed) return;
    Release();
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    phase_ = Phase::kLinger;
    state_.Reset();
    reader_.Clear();
    buffer_.clear();
    buffer_.shrink_to_fit();
    lingered_ = 0;
    discard_.resize(16 << 10);
    SetDeadline(In(shared_->body_timeout));
    Linger();
  }

  void Linger() {
    if (phase_ != Phase::kLinger) return;
    socket_.async_read_some(asio::buffer(discard_),
                            [self = shared_from_this()](error_code ec, size_t n) {
                              self->lingered_ += n;
                              if (ec || self->lingered_ > kLingerLimit) return self->Close();
                              self->SetDeadline(In(self->shared_->body_timeout));
                              self->Linger();
                            });
  }

  // --- deadlines: one timer, re-armed lazily when a deadline moves later ---

  void SetDeadline(async::Deadline d) {
    deadline_ = d;
    if (d == async::kNoDeadline || (timer_armed_ && timer_.expiry() <= d)) return;
    timer_armed_ = true;
    timer_.expires_at(d);
    timer_.async_wait([self = shared_from_this()](error_code ec) { self->OnTimer(ec); });
  }

  void OnTimer(const error_code& ec) {
    if (ec == asio::error::operation_aborted) return;  // moved earlier, or closed
    timer_armed_ = false;
    if (phase_ == Phase::kClosed || deadline_ == async::kNoDeadline) return;
    if (async::Clock::now() < deadline_) return SetDeadline(deadline_);
    Close();
  }

  // --- the loop's lists of connections waiting for a request, oldest first ---

  void JoinWaiting(bool idle) {
    if (is_linked()) return;
    wait_start_ = async::Clock::now().time_since_epoch().count();
    list_ = idle ? &loop_->idle : &loop_->waiting;
    list_->push_back(*this);
    if (&list_->front() == this) NoteOldest(*loop_);
  }

  void LeaveWaiting() {
    if (!is_linked()) return;
    const bool first = &list_->front() == this;
    unlink();
    if (first) NoteOldest(*loop_);
  }

  static void NoteOldest(Loop& loop) {
    auto oldest = [](const WaitingList& l) {
      return l.empty() ? INT64_MAX : static_cast<const Session&>(l.front()).wait_start_;
    };
    loop.oldest_wait.store(oldest(loop.waiting), std::memory_order_relaxed);
    loop.oldest_idle.store(oldest(loop.idle), std::memory_order_relaxed);
  }

  void Close() {
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kClosed;
    LeaveWaiting();
    Release();
    error_code ignored;
    timer_.cancel(ignored);
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    shared_->clients.fetch_sub(1, std::memory_order_relaxed);
    shared_->released.fetch_add(buffer_.capacity(), std::memory_order_relaxed);
    buffer_.clear();
    buffer_.shrink_to_fit();
    reader_.Clear();
    std::vector<char>().swap(discard_);
  }

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Loop> loop_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  async::Deadline deadline_ = async::kNoDeadline;
  bool timer_armed_ = false;
  boost::beast::flat_buffer buffer_;
  RequestReader reader_;
  bool first_byte_seen_ = false;
  bool kept_alive_ = false;  // waiting for a request after answering one
  ContextState state_;
  std::string peer_ip_;
  std::string head_;
  std::vector<char> discard_;
  size_t lingered_ = 0;
  bool keep_alive_ = false;
  Phase phase_ = Phase::kWaiting;
  int64_t wait_start_ = 0;
  WaitingList* list_ = nullptr;  // the loop's list this one is linked into
  size_t held_ = 0;              // accounted in loop_->held
  size_t window_bytes_ = 0;      // body bytes since the body deadline last restarted

  friend bool EvictOldest(Loop& loop, int64_t idle_before);
};

// Since when the connection of `loop` that may make room at the cap has waited: the longest
// waiting new connection or head under way, or a kept-alive one idle since before
// `idle_before` (a client between two requests may be sending the next one right now).
// INT64_MAX when none may.
int64_t EvictableSince(const Loop& loop, int64_t idle_before) {
  int64_t w = loop.oldest_wait.load(std::memory_order_relaxed);
  int64_t i = loop.oldest_idle.load(std::memory_order_relaxed);
  return std::min(w, i < idle_before ? i : INT64_MAX);
}

// At the connection cap: closes that connection of `loop`. False when there is none.
bool EvictOldest(Loop& loop, int64_t idle_before) {
  Session* w = loop.waiting.empty() ? nullptr : &static_cast<Session&>(loop.waiting.front());
  Session* i = loop.idle.empty() ? nullptr : &static_cast<Session&>(loop.idle.front());
  if (i != nullptr && i->wait_start_ >= idle_before) i = nullptr;
  Session* victim = w == nullptr ? i : i == nullptr || w->wait_start_ <= i->wait_start_ ? w : i;
  if (victim == nullptr) return false;
  victim->Close();
  return true;
}

// Loops stopped with coroutines still suspended on them: never destroyed, since destroying
// their pending handlers would unwind those coroutines on a foreign thread.
Mutex g_abandoned_mu;
std::vector<std::shared_ptr<Loop>> g_abandoned GUARDED_BY(g_abandoned_mu);

constexpr std::chrono::milliseconds kDefaultHeaderTimeout{10'000};
constexpr std::chrono::milliseconds kDefaultIdleTimeout{75'000};
constexpr std::chrono::milliseconds kDefaultBodyTimeout{10'000};
constexpr size_t kDefaultBodyMinRate = 1024;
constexpr std::chrono::milliseconds kDefaultEvictIdleAfter{2'000};
constexpr size_t kNearCapShare = 16;  // the last sixteenth of the cap is "near"
constexpr size_t kDefaultPendingBytes = 512u << 20;
constexpr size_t kTrimAfter = 16 << 20;

// The descriptor limit, first raised to the hard limit: the usual soft limit of 1024 (systemd's
// default too) would cap a server at a few hundred clients.
size_t DescriptorLimit() {
  constexpr rlim_t kMost = 1 << 20;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  rlim_t want = std::min(rl.rlim_max, kMost);
  if (rl.rlim_cur < want) {
    rlimit raised = rl;
    raised.rlim_cur = want;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return static_cast<size_t>(std::min(rl.rlim_cur, kMost));
}

// Client connections are capped below the descriptor limit, keeping a quarter of it (at least
// 256) for the stores, the outbound calls, the listeners and the logs.
size_t DefaultMaxClients() {
  const size_t limit = DescriptorLimit();
  const size_t reserve = std::max<size_t>(256, limit / 4);
  return limit > 2 * reserve ? limit - reserve : std::max<size_t>(1, limit / 2);
}

// The CPUs this process may run on (taskset, cpusets), at least 1.
size_t AffinityCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

struct Server::Impl {
  const Router& router;
  ServerOptions options;
  std::shared_ptr<Shared> shared;
  std::vector<std::shared_ptr<Loop>> loops;
  std::atomic<int> port{0};
  asio::ip::address bind_addr;

  Mutex mu;
  CondVar cv;
  bool stop_requested GUARDED_BY(mu) = false;  // Shutdown before serving started
  bool serving GUARDED_BY(mu) = false;
  bool shutting_down GUARDED_BY(mu) = false;
  bool serve_done GUARDED_BY(mu) = false;

  Impl(const Router& r, ServerOptions o) : router(r), options(std::move(o)) {}

  std::string Address() const {
    std::string a =
        options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
    a.append(":").append(std::to_string(options.port));
    return a;
  }

  Status OpenListeners() {
    size_t n = options.io_threads > 0 ? static_cast<size_t>(options.io_threads) : AffinityCpus();
    error_code ec;
    if (!options.host.empty()) {
      bind_addr = asio::ip::make_address(options.host, ec);
      if (ec) return Error("listen tcp " + Address() + ": not an IP address");
    }
    // Every local address: IPv6 with mapped IPv4 where the host has IPv6.
    bool v6 = options.host.empty() || bind_addr.is_v6();
    auto port_number = static_cast<unsigned short>(options.port);
    // Every listener shares the port through SO_REUSEPORT, which would also let this process
    // share a port that another one of ours already serves: check first that it is free.
    if (options.port != 0) {
      asio::io_context probe_ctx;
      tcp::acceptor probe(probe_ctx);
      if (!OpenListener(probe, v6, port_number, false, ec) && IsFamilyError(ec) &&
          options.host.empty()) {
        v6 = false;
        OpenListener(probe, v6, port_number, false, ec);
      }
      if (ec) return Error("listen tcp " + Address() + ": " + ec.message());
    }
    for (size_t i = 0; i < n; ++i) {
      auto loop = std::make_shared<Loop>();
      bool ok = OpenListener(loop->acceptor, v6, port_number, true, ec);
      if (!ok && v6 && i == 0 && IsFamilyError(ec) && options.host.empty()) {
        v6 = false;
        ok = OpenListener(loop->acceptor, v6, port_number, true, ec);
      }
      if (!ok) {
        loops.clear();
        return Error("listen tcp " + Address() + ": " + ec.message());
      }
      if (i == 0) port_number = loop->acceptor.local_endpoint().port();
      loops.push_back(std::move(loop));
    }
    port = port_number;
    return Ok();
  }

  static bool IsFamilyError(const error_code& ec) {
    namespace errc = boost::system::errc;
    return ec == errc::address_family_not_supported || ec == errc::address_not_available ||
           ec == errc::protocol_not_supported;
  }

  // Binds `a` to the configured address (none: every local address) on `at`; `reuse` adds
  // SO_REUSEPORT and listens.
  bool OpenListener(tcp::acceptor& a, bool v6, unsigned short at, bool reuse,
                    error_code& ec) const {
    error_code ignored;
    a.close(ignored);
    const bool any = options.host.empty();
    tcp::endpoint ep(!any ? bind_addr
                     : v6 ? asio::ip::address(asio::ip::address_v6::any())
                          : asio::ip::address(asio::ip::address_v4::any()),
                     at);
    if (a.open(ep.protocol(), ec)) return false;
    if (any && v6 && a.set_option(asio::ip::v6_only(false), ec)) return false;
    if (a.set_option(asio::socket_base::reuse_address(true), ec)) return false;
    if (reuse && a.set_option(ReusePort(true), ec)) return false;
    if (a.bind(ep, ec)) return false;
    if (reuse && a.listen(asio::socket_base::max_listen_connections, ec)) return false;
    return true;
  }

  void Accept(const std::shared_ptr<Loop>& loop) {
    loop->acceptor.async_accept([this, loop](error_code ec, tcp::socket socket) {
      if (ec) {
        if (ec == asio::error::operation_aborted || !loop->acceptor.is_open()) return;
        // Out of descriptors and the like: try again shortly instead of spinning.
        auto timer = std::make_shared<asio::steady_timer>(loop->ioc, std::chrono::milliseconds(50));
        timer->async_wait([this, loop, timer](error_code) {
          if (loop->acceptor.is_open()) Accept(loop);
        });
        return;
      }
      Admit(loop, std::move(socket));
      Accept(loop);
    });
  }

  void Admit(const std::shared_ptr<Loop>& loop, tcp::socket socket) {
    error_code ignored;
    if (shared->clients.load(std::memory_order_relaxed) >= shared->max_clients &&
        !MakeRoom(*loop)) {
      // Every connection is busy with a request: this one cannot be served.
      socket.close(ignored);
      return;
    }
    shared->clients.fetch_add(1, std::memory_order_relaxed);
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<Session>(shared, loop, std::move(socket))->Start();
  }

  // At a stop: connections the kernel has completed but we have not accepted yet. A balancer
  // may already have sent them a request, and closing the listener would reset them.
  void AcceptQueued(const std::shared_ptr<Loop>& loop) {
    error_code ec;
    loop->acceptor.non_blocking(true, ec);
    while (!ec) {
      tcp::socket socket(loop->ioc);
      loop->acceptor.accept(socket, ec);  // would_block once the queue is empty
      if (!ec) Admit(loop, std::move(socket));
    }
  }

  // At the cap: closes the connection that has waited longest for a request, of any loop
  // (another loop's is closed by that loop, a moment later). False when none waits.
  bool MakeRoom(Loop& here) {
    const int64_t idle_before =
        (async::Clock::now() - shared->evict_idle_after).time_since_epoch().count();
    Loop* oldest = nullptr;
    int64_t since = INT64_MAX;
    for (auto& l : loops) {
      int64_t t = EvictableSince(*l, idle_before);
      if (t < since) {
        since = t;
        oldest = l.get();
      }
    }
    if (oldest == nullptr) return false;
    if (oldest == &here) return EvictOldest(here, idle_before);
    asio::post(oldest->ioc, [oldest, idle_before] {
      if (!oldest->closing) EvictOldest(*oldest, idle_before);
    });
    return true;
  }

  // After a burst of connections (or of outside answers) their freed buffers sit in malloc's
  // arenas; give them back to the system once enough have been freed.
  void TrimLater(const std::shared_ptr<Loop>& loop) {
    loop->trim_timer->expires_after(std::chrono::seconds(1));
    loop->trim_timer->async_wait([this, loop](error_code ec) {
      if (ec || loop->closing) return;
      shared->released.fetch_add(TakeReleasedMemory(), std::memory_order_relaxed);
      if (shared->released.load(std::memory_order_relaxed) >= kTrimAfter) {
        shared->released.store(0, std::memory_order_relaxed);
        ::malloc_trim(0);
      }
      TrimLater(loop);
    });
  }

  void BeginClose(const std::shared_ptr<Loop>& loop) {
    loop->closing = true;
    AcceptQueued(loop);
    error_code ignored;
    loop->acceptor.close(ignored);
    if (loop->trim_timer) loop->trim_timer->cancel();
    std::vector<Session*> all(loop->sessions.begin(), loop->sessions.end());
    for (Session* s : all) s->CloseIfIdle();
  }

  // After the drain: closes every connection but those whose chain still runs, cuts the waits
  // of those chains short so that each answers its own failure, and stops the loop once they
  // have answered (or after kUnwindLimit, answering 503 for those that have not).
  static void EndLoop(const std::shared_ptr<Loop>& loop, Shared& shared) {
    std::vector<Session*> all(loop->sessions.begin(), loop->sessions.end());
    size_t running = 0;
    for (Session* s : all) running += s->CloseUnlessRunning() ? 1u : 0u;
    shared.cut.fetch_add(running, std::memory_order_relaxed);
    async::StopWaits();
    loop->work.reset();
    auto timer = std::make_shared<asio::steady_timer>(loop->ioc);
    WaitForCoroutines(loop, timer, async::After(kUnwindLimit));
  }

  static bool AllClosed(const Loop& loop) {
    for (const Session* s : loop.sessions) {
      if (!s->closed()) return false;
    }
    return true;
  }

  static void WaitForCoroutines(const std::shared_ptr<Loop>& loop,
                                const std::shared_ptr<asio::steady_timer>& timer,
                                async::Deadline limit) {
    if ((async::LiveCoroutines() == 0 && AllClosed(*loop)) || async::Clock::now() >= limit) {
      std::vector<Session*> all(loop->sessions.begin(), loop->sessions.end());
      for (Session* s : all) s->AnswerCut();
      loop->abandoned = async::LiveCoroutines() > 0;
      loop->ioc.stop();
      return;
    }
    timer->expires_after(std::chrono::milliseconds(1));
    timer->async_wait([loop, timer, limit](error_code) { WaitForCoroutines(loop, timer, limit); });
  }
};

Server::Server(const Router& router, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, std::move(options))) {
  impl_->shared = std::make_shared<Shared>();
  impl_->shared->router = &router;
  const ServerOptions& o = impl_->options;
  Shared& sh = *impl_->shared;
  sh.body_limit = o.body_limit;
  sh.header_timeout = o.header_timeout.count() > 0 ? o.header_timeout : kDefaultHeaderTimeout;
  sh.idle_timeout = o.idle_timeout.count() > 0 ? o.idle_timeout : kDefaultIdleTimeout;
  sh.body_timeout = o.body_timeout.count() > 0 ? o.body_timeout : kDefaultBodyTimeout;
  sh.request_timeout = o.request_timeout;
  sh.on_refused = o.on_refused;
  const size_t rate =
      o.body_min_rate > 0 ? static_cast<size_t>(o.body_min_rate) : kDefaultBodyMinRate;
  sh.body_window_bytes =
      std::max<size_t>(1, rate * static_cast<size_t>(sh.body_timeout.count()) / 1000);
  sh.max_clients = o.max_clients;  // 0: set when serving starts
  sh.evict_idle_after =
      o.evict_idle_after.count() > 0 ? o.evict_idle_after : kDefaultEvictIdleAfter;
}

// NOLINTNEXTLINE(bugprone-exception-escape): only a failed allocation in asio::post throws
Server::~Server() {
  Shutdown(std::chrono::milliseconds(0));
  for (auto& loop : impl_->loops) {
    if (loop->abandoned) {
      MutexLock lock(g_abandoned_mu);
      g_abandoned.push_back(loop);
      continue;
    }
    loop->dead = true;
    loop->ioc.DropPending();
  }
  impl_->loops.clear();
}

Status Server::Serve() {
  Impl& m = *impl_;
  {
    MutexLock lock(m.mu);
    if (m.stop_requested || m.serving) return Ok();
  }
  bool notes = m.router.debug_notes();
  if (m.shared->max_clients == 0) m.shared->max_clients = DefaultMaxClients();
  m.shared->near_cap =
      m.shared->max_clients - std::max<size_t>(1, m.shared->max_clients / kNearCapShare);
  if (Status st = m.OpenListeners(); !st.ok()) {
    if (notes) {
      log::Emit(STDERR_FILENO, "[HTTP-debug] [ERROR] " + st.error().text + "\n");
    }
    return st;
  }
  {
    MutexLock lock(m.mu);
    if (m.stop_requested) {
      m.loops.clear();
      m.port = 0;
      return Ok();
    }
    m.serving = true;
  }
  const size_t budget =
      m.options.pending_bytes > 0 ? m.options.pending_bytes : kDefaultPendingBytes;
  m.shared->pending_share = std::max<size_t>(1, budget / m.loops.size());
  if (notes) {
    log::Emit(STDOUT_FILENO, "[HTTP-debug] Listening and serving HTTP on " + m.Address() + "\n");
  }
  if (m.options.on_listening) m.options.on_listening(m.port);

  for (auto& loop : m.loops) m.Accept(loop);
  m.loops[0]->trim_timer.emplace(m.loops[0]->ioc);
  m.TrimLater(m.loops[0]);
  std::vector<std::thread> threads;
  const int count = static_cast<int>(m.loops.size());
  const int base = m.options.loop_base;
  auto run = [count, base](Loop* loop, int index) {
    async::LoopScope scope(loop->ioc, base + index, base == 0 ? count : 0);
    t_current_loop = loop;
    loop->ioc.run();
    t_current_loop = nullptr;
  };
  for (int i = 1; i < count; ++i)
    threads.emplace_back(run, m.loops[static_cast<size_t>(i)].get(), i);
  run(m.loops[0].get(), 0);
  for (auto& t : threads) t.join();
  if (size_t cut = m.shared->cut.load(); cut > 0 && m.options.on_cut) m.options.on_cut(cut);
  {
    MutexLock lock(m.mu);
    m.serve_done = true;
  }
  m.cv.notify_all();
  return Ok();
}

void Server::Shutdown(std::chrono::milliseconds drain, std::chrono::milliseconds unready) {
  Impl& m = *impl_;
  MutexLock lock(m.mu);
  if (!m.serving) {
    m.stop_requested = true;
    return;
  }
  bool on_loop_thread = t_current_loop != nullptr;
  if (m.shutting_down) {
    if (!on_loop_thread) m.cv.wait(m.mu, [&]() REQUIRES(m.mu) { return m.serve_done; });
    return;
  }
  m.shutting_down = true;
  lock.unlock();

  // Still accepting and serving, every answer closing its connection, while the balancer
  // learns from the readiness probe that this instance is going.
  m.shared->draining.store(true, std::memory_order_relaxed);
  if (unready.count() > 0 && !on_loop_thread) std::this_thread::sleep_for(unready);

  for (auto& loop : m.loops) asio::post(loop->ioc, [&m, loop] { m.BeginClose(loop); });
  {
    Shared& sh = *m.shared;
    MutexLock g(sh.mu);
    sh.cv.wait_for(sh.mu, drain, [&]() REQUIRES(sh.mu) { return sh.sessions == 0; });
  }
  for (auto& loop : m.loops) {
    asio::post(loop->ioc, [loop, shared = m.shared] { Impl::EndLoop(loop, *shared); });
  }

  if (on_loop_thread) return;
  lock.lock();
  m.cv.wait(m.mu, [&]() REQUIRES(m.mu) { return m.serve_done; });
}

int Server::port() const { return impl_->port; }

}  // namespace varnholt::http
