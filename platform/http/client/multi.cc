#include "platform/http/client/multi.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <unordered_map>

#include "platform/async/loop.h"

namespace varnholt::httpclient::detail {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

constexpr long kIdleConnections = 64;

// What the waiting coroutine learns from the multi handle.
struct Transfer {
  async::Wakeup done;
  bool finished = false;
  CURLcode result = CURLE_OK;
};

// The multi handle of one I/O loop, kept as a service of its io_context so that it goes away
// with the loop, before the timer and descriptor services it uses.
class LoopMulti : public asio::io_context::service {
 public:
  static inline asio::io_context::id id;

  explicit LoopMulti(asio::io_context& ioc)
      : asio::io_context::service(ioc), ioc_(ioc), timer_(ioc) {
    // Registers the descriptor service before this one, so that it outlives it.
    asio::posix::stream_descriptor probe(ioc);
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, OnSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, OnTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    // Idle connections kept for reuse; curl's own default grows with the transfers added.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kIdleConnections);
  }
  ~LoopMulti() override { Close(); }
  LoopMulti(const LoopMulti&) = delete;
  LoopMulti& operator=(const LoopMulti&) = delete;

  CURLcode Perform(CURL* easy, async::Deadline give_up) {
    if (multi_ == nullptr) return CURLE_OUT_OF_MEMORY;
    Transfer t;
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, CloseSocket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    while (!t.finished && t.done.Wait(give_up)) {
    }
    // Back to the connection cache when done; closed when cut short.
    curl_multi_remove_handle(multi_, easy);
    return t.finished ? t.result : CURLE_OPERATION_TIMEDOUT;
  }

 private:
  struct Socket {
    explicit Socket(asio::io_context& ioc) : desc(ioc) {}
    asio::posix::stream_descriptor desc;  // never owns the descriptor: curl closes it
    int want = 0;                         // CURL_POLL_IN / CURL_POLL_OUT bits
    bool reading = false;                 // a read wait is pending
    bool writing = false;
    bool gone = false;  // curl let go of it; pending handlers must not touch it
  };

  void shutdown() override { Close(); }

  void Close() {
    if (multi_ != nullptr) {
      // Closes cached connections through CloseSocket, which still needs the members.
      curl_multi_cleanup(multi_);
      multi_ = nullptr;
    }
    while (!sockets_.empty()) Forget(sockets_.begin()->first);
    error_code ignored;
    timer_.cancel(ignored);
  }

  static curl_socket_t OpenSocket(void*, curlsocktype purpose, curl_sockaddr* a) {
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
  }

  static int CloseSocket(void* self, curl_socket_t fd) {
    // Off the reactor first: the number may come back with curl's next socket.
    static_cast<LoopMulti*>(self)->Forget(fd);
    return ::close(fd);
  }

  static int OnSocket(CURL*, curl_socket_t fd, int what, void* self_p, void* socketp) {
    auto* self = static_cast<LoopMulti*>(self_p);
    if (what == CURL_POLL_REMOVE) {
      self->Forget(fd);
      return 0;
    }
    auto it = self->sockets_.find(fd);
    if (it != self->sockets_.end() && it->second.get() != socketp) {
      // Ours is of an earlier socket of that number that curl closed without telling.
      self->Forget(fd);
      it = self->sockets_.end();
    }
    if (it == self->sockets_.end()) {
      auto s = std::make_shared<Socket>(self->ioc_);
      error_code ec;
      s->desc.assign(fd, ec);
      if (ec) {
        // Cannot be watched: let curl fail the transfer on it rather than wait for the deadline.
        asio::post(self->ioc_, [self, fd] { self->Action(fd, CURL_CSELECT_ERR); });
        return 0;
      }
      it = self->sockets_.emplace(fd, std::move(s)).first;
      curl_multi_assign(self->multi_, fd, it->second.get());
    }
    std::shared_ptr<Socket> s = it->second;
    s->want = what;
    self->Arm(s, fd);
    return 0;
  }

  static int OnTimer(CURLM*, long ms, void* self_p) {
    auto* self = static_cast<LoopMulti*>(self_p);
    self->timer_.cancel();
    if (ms < 0) return 0;
    // Never act from inside curl's own call: the timer handler runs on the loop afterwards.
    self->timer_.expires_after(std::chrono::milliseconds(ms));
    self->timer_.async_wait([self](const error_code& ec) {
      if (!ec) self->Action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  void Arm(const std::shared_ptr<Socket>& s, curl_socket_t fd) {
    if ((s->want & CURL_POLL_IN) && !s->reading) Wait(s, fd, true);
    if ((s->want & CURL_POLL_OUT) && !s->writing) Wait(s, fd, false);
  }

  // Asio's reactor is edge-triggered and its waits are not speculative: readiness that came
  // before the wait would not be reported, and curl need not read a socket dry. So look first.
  static bool ReadyNow(curl_socket_t fd, bool read) {
    pollfd p{fd, static_cast<short>(read ? POLLIN : POLLOUT), 0};
    return ::poll(&p, 1, 0) > 0;
  }

  void Wait(const std::shared_ptr<Socket>& s, curl_socket_t fd, bool read) {
    (read ? s->reading : s->writing) = true;
    auto done = [this, s, fd, read](const error_code& ec) {
      (read ? s->reading : s->writing) = false;
      if (ec == asio::error::operation_aborted || s->gone) return;
      if (!ec && !(s->want & (read ? CURL_POLL_IN : CURL_POLL_OUT))) return;
      Action(fd, ec ? CURL_CSELECT_ERR : read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
      if (!s->gone) Arm(s, fd);
    };
    if (ReadyNow(fd, read)) {
      asio::post(ioc_, [done] { done(error_code()); });
    } else {
      s->desc.async_wait(
          read ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
          done);
    }
  }

  void Forget(curl_socket_t fd) {
    auto it = sockets_.find(fd);
    if (it == sockets_.end()) return;
    std::shared_ptr<Socket> s = std::move(it->second);
    sockets_.erase(it);
    s->gone = true;
    error_code ignored;
    s->desc.cancel(ignored);
    (void)s->desc.release();
  }

  void Action(curl_socket_t fd, int bits) {
    if (multi_ == nullptr) return;
    int running = 0;
    curl_multi_socket_action(multi_, fd, bits, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &t);
      if (t == nullptr) continue;
      t->result = m->data.result;
      t->finished = true;
      t->done.Notify();
    }
  }

  asio::io_context& ioc_;
  asio::steady_timer timer_;
  CURLM* multi_ = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
};

}  // namespace

CURLcode PerformOnLoop(CURL* easy, async::Deadline give_up) {
  asio::io_context* loop = async::ThisLoop();
  if (loop == nullptr) return CURLE_FAILED_INIT;
  return asio::use_service<LoopMulti>(*loop).Perform(easy, give_up);
}

}  // namespace varnholt::httpclient::detail
