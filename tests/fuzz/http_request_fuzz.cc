// Request parsing and routing as the server does them: the Beast request parser with the
// server's header and body limits, fed in small reads over one connection (pipelined requests
// share the buffer), then the request state filled the way the server fills it and run through
// a router shaped like the service's route table. Every JSON answer must parse strictly.
//
// The server's connection class is private to server.cc and needs sockets; its parser set-up
// and the hand-over to the router are repeated here.
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/parse.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/services/req.h"
#include "pkg/xnet/xnet.h"
#include "platform/http/bind.h"
#include "platform/http/context_state.h"
#include "platform/http/router.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

namespace bhttp = boost::beast::http;
namespace http = varnholt::http;
using varnholt::fuzz::Check;

// The server's limits (server.cc kHeaderLimit, ServerOptions::body_limit).
constexpr size_t kHeaderLimit = 64 << 10;
constexpr size_t kBodyLimit = 8u << 20;

// A connection that hands out the input `chunk` bytes per read, then end of stream.
class InputStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  InputStream(std::string_view data, size_t chunk) : data_(data), chunk_(chunk) {}

  template <typename Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    if (data_.empty()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    ec = {};
    size_t n = boost::asio::buffer_copy(
        buffers, boost::asio::buffer(data_.data(), std::min(chunk_, data_.size())));
    data_.remove_prefix(n);
    return n;
  }
  template <typename Buffers>
  size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  std::string_view data_;
  size_t chunk_;
};

void AnswerRecord(http::Context& c) {
  varnholt::services::Req r;
  http::Bind(c, r);
  varnholt::xnet::base b = varnholt::xnet::NewDefaultResponse();
  if (r.Uuid.empty()) {
    b.Status = 99;
    b.Msg = "参数错误";
  } else {
    b.SetDataWith([&](http::JsonWriter& w) {
      w.BeginObject()
          .Key("uuid")
          .String(r.Uuid)
          .Key("nickname")
          .String(r.Nickname)
          .Key("bean")
          .Int(r.Bean)
          .Key("orderid")
          .String(r.Orderid)
          .Key("app_id")
          .String(c.Param("app_id"))
          .Key("data")
          .String(c.Header("Data"))
          .EndObject();
    });
  }
  varnholt::xnet::Successful(c, b);
}

std::unique_ptr<http::Router> BuildRouter() {
  auto r = std::make_unique<http::Router>(false);
  // Stand-ins for the global middlewares: they read what the real ones read.
  r->Use({"recorder", [](http::Context& c) {
            (void)c.ClientIP();
            (void)c.UserAgent();
            (void)c.DumpRequestHead();
            (void)c.FullPath();
            c.Next();
          }});
  r->GET("/test", {"Demo", [](http::Context& c) { varnholt::xnet::Successful(c, "kk"); }}, true);
  r->GET("/metrics", {"metrics", [](http::Context& c) { c.Data(200, "text/plain", "m 1\n"); }},
         true);
  auto& v1 = r->Group("/varnholt/v1");
  http::Handler rec{"Record", AnswerRecord};
  v1.POST("/login", rec);
  v1.POST("/verify", rec);
  v1.POST("/is_verify", rec);
  v1.GET("/verify", rec);
  v1.GET("/is_verify", rec);
  v1.Any("/is_verify2", rec);
  v1.POST("/wapi/cancel/user", rec);
  v1.GET("/wapi/cancel/user", rec);
  auto& auth = v1.Group("/auth");
  auth.Use({"AuthUser", [](http::Context& c) {
              std::string_view id = c.Query("userid");
              if (id.empty()) id = c.PostForm("userid");
              if (id.empty()) id = c.Header("userid");
              if (id.empty()) {
                c.JSON(401, R"({"msg":"传userid","status":"401"})");
                c.Abort();
                return;
              }
              c.Set("user", std::string(id));
            }});
  auth.POST("/bean/:app_id/:channel_id/:version/:region", rec);
  auth.POST("/order/:app_id/:channel_id/:version/:region", rec);
  auth.POST("/payback/appstore/:app_id/:channel_id/:version/:region", rec);
  return r;
}

const http::Router& ServiceRouter() {
  static const std::unique_ptr<http::Router> router = BuildRouter();
  return *router;
}

// One request off the connection; false when the connection would be closed after it.
bool ServeOne(InputStream& stream, boost::beast::flat_buffer& buffer, http::ContextState& state) {
  bhttp::request_parser<bhttp::string_body> parser;
  parser.body_limit(kBodyLimit);
  parser.header_limit(kHeaderLimit);
  boost::system::error_code ec;
  bhttp::read_header(stream, buffer, parser, ec);
  if (!ec && !parser.is_done()) bhttp::read(stream, buffer, parser, ec);
  if (ec) return false;  // 400/413/431 or end of stream: the server answers and closes

  state.Reset();
  auto& msg = parser.get();
  auto method = msg.method_string();
  state.method = std::string_view(method.data(), method.size());
  auto target = msg.target();
  state.SetTarget(std::string_view(target.data(), target.size()));
  for (const auto& f : msg) {
    auto name = f.name_string();
    auto value = f.value();
    state.headers.emplace_back(std::string_view(name.data(), name.size()),
                               std::string_view(value.data(), value.size()));
  }
  state.body = std::move(msg.body());
  state.peer_ip = "192.0.2.1";
  state.version = msg.version() == 10 ? 10 : 11;

  const http::Router& router = ServiceRouter();
  router.Resolve(state);
  http::Context c(state);
  router.Run(c);

  Check(state.written);
  if (state.status == 301 || state.status == 307) {
    Check(!state.redirect.empty() && state.redirect.front() == '/');
  }
  if (state.content_type.starts_with("application/json")) {
    boost::system::error_code jec;
    boost::json::parse(state.out_body, jec);
    Check(!jec);
  }
  return msg.keep_alive();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte sets the read size, so requests split at every point are tried.
  size_t chunk = data[0] % 16 == 0 ? 65536 : data[0] % 16;
  InputStream stream(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), chunk);
  boost::beast::flat_buffer buffer;
  http::ContextState state;
  for (int i = 0; i < 16 && ServeOne(stream, buffer, state); ++i) {
  }
  return 0;
}
