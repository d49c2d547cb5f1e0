/*
 * Accepts loopback connections on one thread and serves each on its own, unless connections are
 * being held silently. A serving thread reads a request, records it, wakes waiters, picks a
 * behaviour and acts it out, then closes or, for whole replies with keep-alive on, reads again.
 * The mutex guards the settings, the recorded requests and the connection list, and is not held
 * during reads, sends or the handler. Destruction runs in a fixed order: flag and shutdown, wake
 * the acceptor, join it, join the serving threads, then close what is left.
 */
#include "tests/support/mock_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/text/ascii.h"

namespace varnholt::testing {
namespace {

// Codes outside the list still get a reason text, so a test can answer with other numbers too.
std::string Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// False means the peer is gone or was shut down; MSG_NOSIGNAL keeps that from raising SIGPIPE in
// the test program.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads more bytes into buf; false on EOF or error (also when the mock shuts the socket down).
bool ReadMore(int fd, std::string& buf) {
  char chunk[16384];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

// Limits the head only, and is checked before each read, so the buffer can pass it by up to one
// 16384-byte chunk.
constexpr size_t kMaxHead = 1 << 20;

// Reads one request from fd into r. false when the peer went away before a whole request.
bool ReadRequest(int fd, RecordedRequest& r) {
  std::string buf;
  size_t head_end;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHead || !ReadMore(fd, buf)) return false;
  }
  std::string_view head(buf.data(), head_end);
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  // A line with fewer than two spaces is refused. The target is what lies between the first and
  // the last space, so "GET /a b HTTP/1.1" gives "/a b".
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  r.method = std::string(line.substr(0, sp1));
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  size_t q = r.target.find('?');
  // Without a '?' q is npos and substr takes the whole target. The first '?' splits: "/a?x=1?y"
  // gives path "/a" and query "x=1?y".
  r.path = r.target.substr(0, q);
  r.query = q == std::string::npos ? "" : r.target.substr(q + 1);

  std::string_view rest = eol == std::string_view::npos ? "" : head.substr(eol + 2);
  r.headers = ParseHeaderLines(rest);

  // The last read may have brought part of the body, or all of it, along with the head.
  std::string body = buf.substr(head_end + 4);
  // A client that sent this header may hold its body back until it sees the interim answer, and
  // the reads below would then wait for nothing.
  if (text::EqualFold(r.Header("Expect"), "100-continue") &&
      !SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n"))
    return false;

  if (text::EqualFold(r.Header("Transfer-Encoding"), "chunked")) {
    std::optional<std::string> whole;
    // Decoding starts over from the first chunk after each read, so body must keep all the bytes
    // received.
    while (!(whole = DecodeChunked(body)))
      if (!ReadMore(fd, body)) return false;
    r.body = std::move(*whole);
    return true;
  }
  // With neither chunked framing nor a length the body is taken as empty, and nothing more is
  // read.
  size_t want = 0;
  std::string cl = r.Header("Content-Length");
  if (!cl.empty()) want = std::strtoul(cl.c_str(), nullptr, 10);
  while (body.size() < want)
    if (!ReadMore(fd, body)) return false;
  // Bytes past the length are not carried over to the next call, so with keep-alive on a client
  // has to wait for each answer before it sends its next request.
  r.body = body.substr(0, want);
  return true;
}

// The length is announced as given and not checked against a body, which is what lets kCutBody
// promise more than it sends.
std::string Head(int status, const HeaderList& headers, size_t length, bool close = true) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(length) +
         (close ? "\r\nConnection: close\r\n\r\n" : "\r\n\r\n");
  return out;
}

void Die(const char* what) {
  std::fprintf(stderr, "MockHttp: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  return HeaderValue(headers, name);
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  return FindHeader(headers, name) != nullptr;
}

Behaviour Behaviour::Reply(int status, std::string body, HeaderList headers) {
  Behaviour b;
  b.kind = Kind::kReply;
  b.status = status;
  b.body = std::move(body);
  b.headers = std::move(headers);
  return b;
}
Behaviour Behaviour::Json(std::string body, int status) {
  return Reply(status, std::move(body), {{"Content-Type", "application/json"}});
}
Behaviour Behaviour::Html(std::string body, int status) {
  return Reply(status, std::move(body), {{"Content-Type", "text/html; charset=utf-8"}});
}
Behaviour Behaviour::Redirect(int status, std::string location) {
  return Reply(status, "", {{"Location", std::move(location)}});
}
Behaviour Behaviour::Drop() {
  Behaviour b;
  b.kind = Kind::kDrop;
  return b;
}
Behaviour Behaviour::Reset() {
  Behaviour b;
  b.kind = Kind::kReset;
  return b;
}
// CutBody(200, "abc", 10) announces 10 bytes, sends 3 and closes. declared_length has to exceed
// the size of partial_body for the client to see a cut.
Behaviour Behaviour::CutBody(int status, std::string partial_body, size_t declared_length) {
  Behaviour b;
  b.kind = Kind::kCutBody;
  b.status = status;
  b.body = std::move(partial_body);
  b.declared_length = declared_length;
  return b;
}
Behaviour Behaviour::Stall() {
  Behaviour b;
  b.kind = Kind::kStall;
  return b;
}
Behaviour Behaviour::Huge(size_t length, bool announce_length) {
  Behaviour b;
  b.kind = Kind::kHuge;
  b.declared_length = length;
  b.announce_length = announce_length;
  return b;
}

MockHttp::MockHttp(int port) : default_(Behaviour::Reply(404, "")) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) Die("socket");
  // SO_REUSEADDR lets a fixed port be bound again while connections of an earlier mock are still
  // in TIME_WAIT.
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::string what = "bind 127.0.0.1:" + std::to_string(port);
    Die(what.c_str());
  }
  if (::listen(listen_fd_, 1024) != 0) Die("listen");
  // With port 0 the kernel has chosen the port by now, and this reads it back for Port and Url.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_, O_CLOEXEC) != 0) Die("pipe");
  // Started last: the thread uses the listener and the pipe without a lock, so both must exist
  // first.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

MockHttp::~MockHttp() {
  {
    // Setting the flag and shutting down under one lock leaves no gap: a connection is either in
    // the list already and is shut down here, or the acceptor sees stopping_ and closes it.
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Unblocks connection threads waiting in recv; stalled ones wake through cv_.
    for (auto& c : conns_)
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
  }
  cv_.notify_all();
  char x = 1;
  (void)!::write(wake_[1], &x, 1);
  // Joined before the loop below because the acceptor adds to conns_ and erases from it.
  acceptor_.join();
  // No new connections now; the list is only touched by finishing threads (fd and done).
  for (auto& c : conns_) c.thread.join();
  // Serve sets fd to -1 when it closes, so no descriptor is closed twice.
  for (auto& c : conns_)
    if (c.fd >= 0) ::close(c.fd);
  for (int fd : held_) ::close(fd);
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string MockHttp::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void MockHttp::SetDefault(Behaviour b) {
  std::lock_guard lock(mu_);
  default_ = std::move(b);
}

// Entries left over from an earlier script are discarded.
void MockHttp::Script(std::vector<Behaviour> sequence) {
  std::lock_guard lock(mu_);
  script_.assign(std::make_move_iterator(sequence.begin()),
                 std::make_move_iterator(sequence.end()));
}

void MockHttp::Route(std::string path, Behaviour b) {
  std::lock_guard lock(mu_);
  routes_[std::move(path)] = std::move(b);
}

void MockHttp::SetHandler(Handler h) {
  std::lock_guard lock(mu_);
  handler_ = std::move(h);
}

// A copy, so the caller can walk through it while further requests are being recorded.
std::vector<RecordedRequest> MockHttp::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t MockHttp::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

bool MockHttp::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Counts what is in the list now, so after ClearRequests the count starts again from zero.
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

size_t MockHttp::StalledCount() const {
  std::lock_guard lock(mu_);
  return stalled_;
}

void MockHttp::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void MockHttp::KeepAlive(bool on) {
  std::lock_guard lock(mu_);
  keep_alive_ = on;
}

// Looked at when a connection is accepted: those already being served are not affected, and those
// already held stay held after it is turned off.
void MockHttp::HoldSilently(bool on) {
  std::lock_guard lock(mu_);
  hold_silently_ = on;
}

size_t MockHttp::HeldCount() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

// Called for each newly accepted connection that is to be served, so finished threads do not pile
// up over a long test.
void MockHttp::ReapFinished() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (it->done) {
      it->thread.join();  // the thread no longer needs mu_ once done is set
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

void MockHttp::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // The wake pipe is checked before the listener, so destruction wins over connections still
    // waiting to be accepted.
    if (n < 0 || (fds[1].revents & POLLIN)) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Held until the new thread has been stored in its Conn; Serve begins by taking the same lock
    // and so cannot get ahead of that.
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    if (hold_silently_) {
      held_.push_back(fd);
      continue;
    }
    ReapFinished();
    // A std::list keeps its elements in place, so the pointer given to the thread stays valid
    // while others are added or erased.
    Conn& c = conns_.emplace_back();
    c.fd = fd;
    c.thread = std::thread([this, conn = &c] { Serve(conn); });
  }
}

Behaviour MockHttp::Choose(const RecordedRequest& r) {
  // The handler runs without mu_: it may be slow or call back into the mock.
  Handler handler;
  {
    std::lock_guard lock(mu_);
    handler = handler_;
    if (!handler) {
      // A route is copied and serves again, whereas a scripted entry is moved out and used up. A
      // request that matches a route leaves the script untouched.
      if (auto it = routes_.find(r.path); it != routes_.end()) return it->second;
      if (!script_.empty()) {
        Behaviour b = std::move(script_.front());
        script_.pop_front();
        return b;
      }
      return default_;
    }
  }
  return handler(r);
}

void MockHttp::Serve(Conn* conn) {
  int fd;
  size_t serial;
  {
    std::lock_guard lock(mu_);
    fd = conn->fd;
    // Taken once per connection, so requests that share a kept-alive connection carry the same
    // number.
    serial = ++connections_;
  }
  for (;;) {
    RecordedRequest req;
    req.connection = serial;
    // Also the normal end of a kept-alive connection, when the client closes instead of sending
    // another request.
    if (!ReadRequest(fd, req)) break;
    {
      std::lock_guard lock(mu_);
      // Recorded before a behaviour is chosen, so the handler can already find this request
      // through Requests.
      requests_.push_back(req);
    }
    cv_.notify_all();
    Behaviour b = Choose(req);
    bool keep_alive;
    {
      std::lock_guard lock(mu_);
      // Read after Choose, so a handler that switches keep-alive affects the answer in hand. Kinds
      // other than kReply end the connection regardless.
      keep_alive = keep_alive_ && b.kind == Behaviour::Kind::kReply;
    }
    if (keep_alive) {
      if (!SendAll(fd, Head(b.status, b.headers, b.body.size(), false) + b.body)) break;
      continue;
    }
    switch (b.kind) {
      case Behaviour::Kind::kReply:
        SendAll(fd, Head(b.status, b.headers, b.body.size()) + b.body);
        break;
      case Behaviour::Kind::kCutBody:
        SendAll(fd, Head(b.status, b.headers, b.declared_length) + b.body);
        break;
      case Behaviour::Kind::kHuge: {
        std::string head = b.announce_length ? Head(200, b.headers, b.declared_length)
                                             : "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
        // One 64 KiB block is sent over and over: 150000 bytes go out as 65536, 65536 and 18928. A
        // failed send ends the loop, since the client may give up early.
        const std::string chunk(64 << 10, 'h');
        bool sent = SendAll(fd, head);
        for (size_t left = b.declared_length; sent && left > 0;) {
          size_t n = std::min(left, chunk.size());
          sent = SendAll(fd, std::string_view(chunk).substr(0, n));
          left -= n;
        }
        break;
      }
      case Behaviour::Kind::kDrop:
        break;
      case Behaviour::Kind::kReset: {
        // Lingering with a time of zero makes the close at the end of Serve send a reset instead
        // of an orderly end.
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        break;
      }
      case Behaviour::Kind::kStall: {
        std::unique_lock lock(mu_);
        ++stalled_;
        // The wait releases mu_, so other connections go on being served. Notifications for new
        // requests wake it too, but only stopping_ ends it.
        cv_.wait(lock, [&] { return stopping_; });
        --stalled_;
        break;
      }
    }
    break;  // one request per connection
  }
  // Closing and setting fd to -1 under one lock keeps the destructor from shutting down a
  // descriptor number that has since been reused. Once done is set, ReapFinished may join this
  // thread and erase conn, so nothing may use conn after that.
  std::lock_guard lock(mu_);
  ::close(fd);
  conn->fd = -1;
  conn->done = true;
}

}  // namespace varnholt::testing
