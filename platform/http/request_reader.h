// Reading one request off a connection's buffer with Beast's parser, and the checks made on
// its head: shared by the server's connection and the request fuzz target, so the target
// exercises exactly what the server runs. Internal to platform/http (server.cc, fuzz);
// nothing else includes Beast.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <exception>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "platform/http/context_state.h"
#include "platform/text/ascii.h"

namespace varnholt::http {

namespace bhttp = boost::beast::http;

// A head (and a trailer section) may hold this much; past it, 431.
constexpr size_t kHeaderLimit = 64 << 10;
// What the connection reads at most at once; its buffer holds a head and one read more.
constexpr size_t kReadChunk = 64 << 10;
constexpr size_t kBufferLimit = kHeaderLimit + kReadChunk;

using RequestParser = bhttp::request_parser<bhttp::string_body>;

// The final transfer coding of a Transfer-Encoding list (every field of that name, in order),
// and whether any coding other than chunked comes before it.
struct Codings {
  std::string_view last;
  bool others = false;  // a coding before the last that is not chunked
  bool repeated_chunked = false;
};

inline Codings TransferCodings(const bhttp::fields& f) {
  Codings c;
  for (auto it = f.find(bhttp::field::transfer_encoding);
       it != f.end() && it->name() == bhttp::field::transfer_encoding; ++it) {
    std::string_view v(it->value().data(), it->value().size());
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view item = v.substr(0, comma);
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
      item = text::TrimSpace(item);
      if (item.empty()) continue;
      if (!c.last.empty()) {
        if (text::EqualFold(c.last, "chunked")) {
          c.repeated_chunked = true;
        } else {
          c.others = true;
        }
      }
      c.last = item;
    }
  }
  return c;
}

// host [":" port] as a Host field may carry it: a bracketed IP literal, or a registered name
// of unreserved characters, sub-delimiters and percent escapes; the port all digits. Empty is
// valid (a target without an authority).
inline bool ValidHost(std::string_view h) {
  auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
  auto hex = [&](char ch) { return digit(ch) || ((ch | 0x20) >= 'a' && (ch | 0x20) <= 'f'); };
  auto unreserved_or_sub = [&](char ch) {
    return digit(ch) || ((ch | 0x20) >= 'a' && (ch | 0x20) <= 'z') ||
           std::string_view("-._~!$&'()*+,;=").find(ch) != std::string_view::npos;
  };
  size_t i = 0;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char ch : h.substr(1, close - 1)) {
      if (!unreserved_or_sub(ch) && ch != ':') return false;
    }
    i = close + 1;
  } else {
    while (i < h.size() && h[i] != ':') {
      if (h[i] == '%') {
        if (i + 2 >= h.size() || !hex(h[i + 1]) || !hex(h[i + 2])) return false;
        i += 3;
        continue;
      }
      if (!unreserved_or_sub(h[i])) return false;
      ++i;
    }
  }
  if (i == h.size()) return true;
  if (h[i] != ':') return false;
  for (char ch : h.substr(i + 1)) {
    if (!digit(ch)) return false;
  }
  return true;
}

// Framing the parser accepts but that another reader of the same bytes could frame otherwise
// (request smuggling), a coding the server does not apply, and a Host that is no host[:port]:
// refused before any of the body is read. Returns 0 or the status.
inline int CheckHead(const bhttp::request<bhttp::string_body>& m) {
  if (m.version() >= 11 && m.count(bhttp::field::host) != 1) return 400;
  if (auto host = m.find(bhttp::field::host); host != m.end()) {
    if (!ValidHost(std::string_view(host->value().data(), host->value().size()))) return 400;
  }
  if (m.count(bhttp::field::transfer_encoding) == 0) return 0;
  if (m.version() < 11) return 400;
  if (m.count(bhttp::field::content_length) != 0) return 400;
  const Codings c = TransferCodings(m);
  if (!text::EqualFold(c.last, "chunked") || c.repeated_chunked) return 400;
  return c.others ? 501 : 0;
}

// One request's parse over a connection buffer. Beast throws for a field it cannot store (a
// trailer field of 64 KiB) and bounds no trailer section: both are refused here like an
// oversized head, so no exception leaves a step.
class RequestReader {
 public:
  enum class Step { kNeedMore, kHead, kDone, kRefuse };

  void Reset(size_t body_limit) {
    parser_.emplace();
    parser_->body_limit(body_limit);
    parser_->header_limit(kHeaderLimit);
    head_seen_ = false;
    head_fields_ = 0;
  }
  void Clear() { parser_.reset(); }

  bool active() const { return parser_.has_value(); }
  bool done() const { return parser_->is_done(); }
  // What the body read so far holds.
  size_t body_capacity() const { return parser_ ? parser_->get().body().capacity() : 0; }
  bool got_some() const { return parser_ && parser_->got_some(); }
  bhttp::request<bhttp::string_body>& message() { return parser_->get(); }

  // Runs the parser over what `buffer` holds and consumes what it used, until it needs more,
  // the head is done (reported once), or the message is done. On kRefuse, `code` is the
  // status to answer (400, 413, 431), or 0 to drop the connection silently.
  Step Next(boost::beast::flat_buffer& buffer, int& code) {
    code = 0;
    while (true) {
      boost::system::error_code ec;
      size_t used = 0;
      try {
        used = parser_->put(buffer.data(), ec);
      } catch (const std::length_error&) {
        ec = bhttp::error::header_limit;
      } catch (const std::exception&) {  // out of memory for a field or the body: drop it
        buffer.consume(buffer.size());
        return Refuse(0, code);
      }
      buffer.consume(used);
      if (ec == bhttp::error::need_more) {
        // A body is consumed as it comes: what stays is a chunk line or a trailer section.
        if (head_seen_ && buffer.size() >= kHeaderLimit) return Refuse(431, code);
        return Step::kNeedMore;
      }
      if (ec) return Refuse(RefusalFor(ec), code);
      if (parser_->is_header_done() && !head_seen_) {
        head_seen_ = true;
        const auto& m = parser_->get();
        head_fields_ = static_cast<size_t>(std::distance(m.begin(), m.end()));
        return Step::kHead;
      }
      if (parser_->is_done()) {
        if (TrailerBytes() > kHeaderLimit) return Refuse(431, code);
        return Step::kDone;
      }
      if (buffer.size() == 0) return Step::kNeedMore;
    }
  }

  // Fills `s` with the finished request; the trailer fields stay out of the handler's view.
  void Fill(ContextState& s) {
    auto& msg = parser_->get();
    auto method = msg.method_string();
    s.method = std::string_view(method.data(), method.size());
    auto target = msg.target();
    s.SetTarget(std::string_view(target.data(), target.size()));
    size_t n = 0;
    for (const auto& f : msg) {
      if (n++ == head_fields_) break;
      auto name = f.name_string();
      auto value = f.value();
      s.headers.emplace_back(std::string_view(name.data(), name.size()),
                             std::string_view(value.data(), value.size()));
    }
    s.body = std::move(msg.body());
    s.version = msg.version() == 10 ? 10 : 11;
  }

 private:
  static int RefusalFor(const boost::system::error_code& ec) {
    if (ec == bhttp::error::body_limit) return 413;
    if (ec == bhttp::error::header_limit) return 431;
    if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) return 0;
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return 0;
    return 400;
  }

  static Step Refuse(int status, int& code) {
    code = status;
    return Step::kRefuse;
  }

  // The bytes of the trailer fields, as a head would carry them.
  size_t TrailerBytes() const {
    const auto& m = parser_->get();
    size_t n = 0;
    size_t bytes = 0;
    for (const auto& f : m) {
      if (n++ < head_fields_) continue;
      bytes += f.name_string().size() + f.value().size() + 4;
    }
    return bytes;
  }

  std::optional<RequestParser> parser_;
  bool head_seen_ = false;
  size_t head_fields_ = 0;
};

}  // namespace varnholt::http
