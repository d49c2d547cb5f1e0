// An in-process HTTP/1.1 peer for tests: stands in for the App Store, real-name and
// cancellation services. Binds 127.0.0.1 on a free port, one thread per connection, answers
// one request per connection and then closes it ("Connection: close") unless KeepAlive is on.
//
//   varnholt::testing::MockHttp peer;
//   peer.ServeJson(R"({"status":0})");                  // every request, until changed
//   peer.Script({Behaviour::Drop(), Behaviour::Drop(), Behaviour::Json(R"({"status":0})")});
//   peer.Route("/api/auth/add", Behaviour::Json(...));  // by path, takes precedence
//   ... peer.Url() + "/verifyReceipt" ...
//   peer.Requests()[0].body
//
// Which behaviour serves a request: the handler set by SetHandler, if any; else a Route for the
// request's path; else the next scripted behaviour (each used once, in order); else the default
// (ServeJson/ServeHtml/SetDefault; initially 404 with an empty body).
//
// Thread safety: every method may be called while requests are being served.
// Destruction closes the listener and every connection, stalled ones included, and joins all
// threads; it does not wait for peers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/headers.h"

namespace varnholt::testing {

// What the mock saw of one request. Recorded before it is answered (also for Drop and Stall).
struct RecordedRequest {
  std::string method;
  std::string target;          // as sent: path and query
  std::string path;            // target up to '?'
  std::string query;           // after '?', empty when none
  HeaderList headers;          // in the order received
  std::string body;            // Content-Length or chunked body, decoded
  std::size_t connection = 0;  // serial number of the connection it came on, from 1

  // First header of that name, compared without regard to case; empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// How to answer one request.
struct Behaviour {
  enum class Kind {
    kReply,    // status line, headers, Content-Length and the whole body
    kDrop,     // close right after reading the request, without answering (an empty reply)
    kReset,    // like kDrop but with a TCP reset (SO_LINGER 0)
    kCutBody,  // status line and headers announcing declared_length, then body (shorter), close
    kStall,    // read the request and never answer, until the mock is destroyed
    kHuge,     // status 200 and declared_length filler bytes, streamed without building them
  };
  Kind kind = Kind::kReply;
  int status = 200;
  HeaderList headers;  // extra answer headers (Content-Length and Connection are added)
  std::string body;
  std::size_t declared_length = 0;  // kCutBody, kHuge
  bool announce_length = true;      // kHuge: with Content-Length, else ended by the close

  static Behaviour Reply(int status, std::string body, HeaderList headers = {});
  static Behaviour Json(std::string body, int status = 200);
  static Behaviour Html(std::string body, int status = 200);
  static Behaviour Redirect(int status, std::string location);
  static Behaviour Drop();
  static Behaviour Reset();
  static Behaviour CutBody(int status, std::string partial_body, std::size_t declared_length);
  static Behaviour Stall();
  static Behaviour Huge(std::size_t length, bool announce_length = true);
};

class MockHttp {
 public:
  using Handler = std::function<Behaviour(const RecordedRequest&)>;

  // Listens on 127.0.0.1:port; 0 picks a free port (the usual case; a fixed port is for peers
  // whose address is compiled into a program). Aborts the test program when it cannot bind.
  explicit MockHttp(int port = 0);
  ~MockHttp();
  MockHttp(const MockHttp&) = delete;
  MockHttp& operator=(const MockHttp&) = delete;

  int Port() const { return port_; }
  std::string Url() const;  // "http://127.0.0.1:<port>", no trailing slash

  void SetDefault(Behaviour b);
  void ServeJson(std::string body, int status = 200) { SetDefault(Behaviour::Json(body, status)); }
  void ServeHtml(std::string body, int status = 200) { SetDefault(Behaviour::Html(body, status)); }
  // Replaces the scripted queue; successive requests take one entry each, then the default.
  void Script(std::vector<Behaviour> sequence);
  void Route(std::string path, Behaviour b);  // every request whose path matches exactly
  void SetHandler(Handler h);                 // decides for every request; empty to clear

  std::vector<RecordedRequest> Requests() const;
  std::size_t RequestCount() const;
  // True once at least n requests have been recorded; false after timeout.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;
  // Connections currently held open by kStall.
  std::size_t StalledCount() const;
  void ClearRequests();

  // While on, kReply answers keep the connection open for the next request.
  void KeepAlive(bool on);
  // While on, connections are accepted and held open unread and unanswered on no thread of
  // their own (thousands cost no threads), until the mock is destroyed; nothing is recorded.
  void HoldSilently(bool on);
  std::size_t HeldCount() const;

 private:
  struct Conn {
    int fd = -1;
    bool done = false;
    std::thread thread;
  };

  void AcceptLoop();
  void Serve(Conn* conn);
  Behaviour Choose(const RecordedRequest& r);
  void ReapFinished();  // with mu_ held

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // wakes the accept loop on destruction
  int port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // requests recorded, stop
  bool stopping_ = false;
  std::list<Conn> conns_;
  std::vector<RecordedRequest> requests_;
  std::deque<Behaviour> script_;
  std::map<std::string, Behaviour> routes_;
  Behaviour default_;
  Handler handler_;
  std::size_t stalled_ = 0;
  bool hold_silently_ = false;
  bool keep_alive_ = false;
  std::size_t connections_ = 0;
  std::vector<int> held_;  // descriptors of silently held connections
};

}  // namespace varnholt::testing
