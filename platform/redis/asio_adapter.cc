#include "platform/redis/asio_adapter.h"

#include <hiredis/async.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <memory>

namespace varnholt::redis {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// hiredis reads 16 KiB per call; this many calls (1 MiB) per turn before other work of the
// loop gets its turn.
constexpr int kReadsPerTurn = 64;

class Events : public std::enable_shared_from_this<Events> {
 public:
  Events(redisAsyncContext* ac, asio::io_context& loop, std::chrono::milliseconds write_limit,
         WriteStallFn on_stall)
      : ac_(ac),
        fd_(ac->c.fd),
        loop_(loop),
        sd_(loop),
        stall_timer_(loop),
        write_limit_(write_limit),
        on_stall_(on_stall) {}

  bool Bind(std::shared_ptr<Events> self) {
    error_code ec;
    sd_.assign(fd_, ec);
    if (ec) return false;
    self_ = std::move(self);
    ac_->ev.data = this;
    ac_->ev.addRead = [](void* p) { static_cast<Events*>(p)->AddRead(); };
    ac_->ev.delRead = [](void* p) { static_cast<Events*>(p)->reading_ = false; };
    ac_->ev.addWrite = [](void* p) { static_cast<Events*>(p)->AddWrite(); };
    ac_->ev.delWrite = [](void* p) { static_cast<Events*>(p)->DelWrite(); };
    ac_->ev.cleanup = [](void* p) { static_cast<Events*>(p)->Cleanup(); };
    return true;
  }

 private:
  bool connected() const { return (ac_->c.flags & REDIS_CONNECTED) != 0; }

  void AddRead() {
    reading_ = true;
    ArmRead();
  }

  void ArmRead() {
    if (read_armed_ || ac_ == nullptr) return;
    read_armed_ = true;
    sd_.async_wait(asio::posix::descriptor_base::wait_read,
                   [s = shared_from_this()](const error_code& ec) {
                     s->read_armed_ = false;
                     if (!ec && s->ac_ != nullptr && s->reading_) s->Drain();
                   });
  }

  // The reactor reports arrivals, not what is still buffered: keep reading while the socket
  // holds bytes, or a burst larger than one read would wait for the next arrival.
  void Drain() {
    for (int i = 0; i < kReadsPerTurn; ++i) {
      redisAsyncHandleRead(ac_);  // may free the context; Cleanup then clears ac_
      if (ac_ == nullptr || !reading_ || !MoreToRead()) return;
    }
    asio::post(loop_, [s = shared_from_this()] {
      if (s->ac_ != nullptr && s->reading_) s->Drain();
    });
  }

  bool MoreToRead() const {
    char b;
    const ssize_t n = ::recv(fd_, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0) return true;  // data, or the end of the stream for the next read to report
    return errno != EAGAIN && errno != EWOULDBLOCK;  // other errors: the next read reports them
  }

  void AddWrite() {
    writing_ = true;
    // Before the connection is up only real writability means connect(2) has finished, and
    // inside a write call hiredis asks again only when the socket is full.
    if (!connected() || in_write_) {
      ArmWrite();
      return;
    }
    // New output: write it once the commands issued in this turn have joined it.
    if (flush_posted_) return;
    flush_posted_ = true;
    asio::post(loop_, [s = shared_from_this()] {
      s->flush_posted_ = false;
      if (s->ac_ != nullptr && s->writing_ && !s->write_armed_) s->Write();
    });
  }

  void DelWrite() {
    writing_ = false;
    StopStallClock();
  }

  // A generation, not a flag: a handler already queued when the clock restarts must not fire.
  void StopStallClock() {
    if (!stall_armed_) return;
    stall_armed_ = false;
    ++stall_gen_;
    stall_timer_.cancel();
  }

  void ArmWrite() {
    if (write_armed_ || ac_ == nullptr) return;
    write_armed_ = true;
    if (connected() && !stall_armed_ && write_limit_.count() > 0) {
      stall_armed_ = true;
      stall_timer_.expires_after(write_limit_);
      stall_timer_.async_wait([s = shared_from_this(), gen = stall_gen_](const error_code& ec) {
        if (ec || gen != s->stall_gen_ || s->ac_ == nullptr) return;
        s->stall_armed_ = false;
        if (s->on_stall_ != nullptr) s->on_stall_(s->ac_);
      });
    }
    sd_.async_wait(asio::posix::descriptor_base::wait_write,
                   [s = shared_from_this()](const error_code& ec) {
                     s->write_armed_ = false;
                     if (!ec && s->ac_ != nullptr && s->writing_) s->Write();
                   });
  }

  void Write() {
    // The socket took something: the stall clock starts again if hiredis still has output.
    StopStallClock();
    in_write_ = true;
    redisAsyncHandleWrite(ac_);  // may free the context
    in_write_ = false;
  }

  void Cleanup() {
    if (ac_ == nullptr) return;
    ac_->ev.addRead = ac_->ev.delRead = ac_->ev.addWrite = ac_->ev.delWrite = nullptr;
    ac_->ev.cleanup = nullptr;
    ac_->ev.data = nullptr;
    ac_ = nullptr;
    reading_ = writing_ = false;
    StopStallClock();
    sd_.release();  // cancels pending waits; hiredis closes the socket itself
    self_.reset();  // pending handlers keep this alive until they have run
  }

  redisAsyncContext* ac_;
  const int fd_;
  asio::io_context& loop_;
  asio::posix::stream_descriptor sd_;
  asio::steady_timer stall_timer_;
  const std::chrono::milliseconds write_limit_;
  const WriteStallFn on_stall_;
  std::shared_ptr<Events> self_;  // owned by the context until its cleanup
  bool reading_ = false;
  bool writing_ = false;
  bool read_armed_ = false;
  bool write_armed_ = false;
  bool flush_posted_ = false;
  bool in_write_ = false;
  bool stall_armed_ = false;
  uint64_t stall_gen_ = 0;
};

}  // namespace

bool AttachAsio(redisAsyncContext* ac, asio::io_context& loop,
                std::chrono::milliseconds write_limit, WriteStallFn on_stall) {
  if (ac == nullptr || ac->ev.data != nullptr || ac->c.fd < 0) return false;
  auto ev = std::make_shared<Events>(ac, loop, write_limit, on_stall);
  return ev->Bind(ev);
}

}  // namespace varnholt::redis
