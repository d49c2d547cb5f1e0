// Request parsing and routing as the server does them: the server's request reader (Beast's
// parser with its limits, the head checks, the trailer bounds) fed in small reads over one
// connection (pipelined requests share the buffer), then the request state filled by the same
// reader and run through a router shaped like the service's route table. Every JSON answer
// must parse strictly, and no exception may leave a step.
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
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
#include "platform/http/request_reader.h"
#include "platform/http/router.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

namespace http = varnholt::http;
using varnholt::fuzz::Check;

// The server's body limit (ServerOptions::body_limit); the others come with its reader.
constexpr size_t kBodyLimit = 8u << 20;

// A connection that hands out the input `chunk` bytes per read, then end of stream (0).
class InputStream {
 public:
  InputStream(std::string_view data, size_t chunk) : data_(data), chunk_(chunk) {}

  size_t Read(boost::asio::mutable_buffer out) {
    size_t n = boost::asio::buffer_copy(
        out, boost::asio::buffer(data_.data(), std::min(chunk_, data_.size())));
    data_.remove_prefix(n);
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

// One request off the connection, read the way the server's connection reads it; false when
// the connection would be closed after it.
bool ServeOne(InputStream& stream, boost::beast::flat_buffer& buffer, http::ContextState& state) {
  http::RequestReader reader;
  reader.Reset(kBodyLimit);
  while (true) {
    int code = 0;
    http::RequestReader::Step step = reader.Next(buffer, code);
    if (step == http::RequestReader::Step::kRefuse) {
      Check(code == 0 || code == 400 || code == 413 || code == 431);
      return false;  // the server answers and closes
    }
    if (step == http::RequestReader::Step::kHead) {
      int refused = http::CheckHead(reader.message());
      Check(refused == 0 || refused == 400 || refused == 501);
      if (refused != 0) return false;
      if (reader.done()) break;
      continue;
    }
    if (step == http::RequestReader::Step::kDone) break;
    size_t room = std::min(http::kReadChunk, buffer.max_size() - buffer.size());
    Check(room > 0);  // the reader refuses before a head or trailer fills the buffer
    size_t n = stream.Read(buffer.prepare(room));
    if (n == 0) return false;  // end of stream: a message cut short is dropped
    buffer.commit(n);
  }

  state.Reset();
  reader.Fill(state);
  state.peer_ip = "192.0.2.1";
  for (const auto& [name, value] : state.headers) Check(!name.empty());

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
  return reader.message().keep_alive();
}

// Inputs whose first byte has its top bit set grow into a chunked request with a trailer
// section built from the next bytes: field count and value size (up to past 64 KiB, which the
// length limit of the fuzzer alone never reaches), then the rest as a pipelined tail.
std::string Expand(std::string_view in) {
  if (in.size() < 4) return std::string(in);
  const size_t count = 1 + static_cast<unsigned char>(in[0]) * 64u;
  const size_t value = static_cast<size_t>(static_cast<unsigned char>(in[1])) << 9 |
                       static_cast<unsigned char>(in[2]) << 1;
  const size_t budget = 200u << 10;  // enough to pass every limit, bounded per run
  std::string out =
      "POST /varnholt/v1/login HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n0\r\n";
  for (size_t i = 0; i < count && out.size() < budget; ++i) {
    out.append("X-T").append(std::to_string(i % 7)).append(": ");
    out.append(std::min(value, budget), 'v');
    out.append("\r\n");
  }
  out.append("\r\n");
  out.append(in.substr(3));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte sets the read size, so requests split at every point are tried.
  size_t chunk = data[0] % 16 == 0 ? 65536 : data[0] % 16;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string expanded;
  if (data[0] & 0x80) {
    expanded = Expand(rest);
    rest = expanded;
    if (chunk < 4) chunk *= 1024;  // big trailers in small reads stay fast
  }
  InputStream stream(rest, chunk);
  boost::beast::flat_buffer buffer(http::kBufferLimit);
  http::ContextState state;
  for (int i = 0; i < 16 && ServeOne(stream, buffer, state); ++i) {
  }
  return 0;
}
