#include "platform/http/context.h"

#include <algorithm>

#include "platform/http/context_state.h"
#include "platform/http/multipart.h"
#include "platform/text/ascii.h"

namespace varnholt::http {
namespace {

using text::EqualFold;
using text::TrimSpace;

// The result is a view into v. With no comma the whole text is the entry; a leading comma gives an
// empty one.
std::string_view FirstListEntry(std::string_view v) {
  return TrimSpace(v.substr(0, std::min(v.find(','), v.size())));
}

bool IsBodyMethod(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

// Header names that carry credentials; their values never reach a failure record.
bool IsSecretHeader(std::string_view name) {
  return EqualFold(name, "Authorization") || EqualFold(name, "Cookie") || EqualFold(name, "token");
}

}  // namespace

// An absent key and a key with an empty value look the same here; FindValue tells them apart.
std::string_view FirstValue(const FormValues& values, std::string_view key) {
  const std::string* v = FindValue(values, key);
  return v ? std::string_view(*v) : std::string_view();
}

const std::string* FindValue(const FormValues& values, std::string_view key) {
  for (const auto& [k, v] : values) {
    if (k == key) return &v;
  }
  return nullptr;
}

FormValues ParseForm(std::string_view text) {
  FormValues out;
  std::string key;
  std::string value;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // A ';' used to be a separator too; such pieces are ambiguous, so they are dropped.
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    // Only the first '=' splits, so "a=b=c" gives key "a" and value "b=c"; a piece without '='
    // becomes a key with an empty value.
    size_t eq = piece.find('=');
    std::string_view k = piece.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    // Decoding comes after the splitting, so an escaped %26 or %3D stays part of the key or value.
    if (!FormUnescape(k, key) || !FormUnescape(v, value)) continue;
    out.emplace_back(key, value);
  }
  return out;
}

void ContextState::Reset() {
  method = {};
  target = {};
  authority = {};
  path = {};
  raw_query = {};
  headers.clear();
  body.clear();
  peer_ip = {};
  version = 11;
  route = nullptr;
  chain = nullptr;
  params.clear();
  redirect.clear();
  index = 0;
  started = false;
  aborted = false;
  status = 200;
  written = false;
  content_type.clear();
  out_body.clear();
  out_headers.clear();
  drop_connection = false;
  query_parsed = false;
  query.clear();
  post_parsed = false;
  post_form.clear();
  keys.clear();
  errors.clear();
}

void ContextState::SetTarget(std::string_view t) {
  target = t;
  authority = {};
  // Absolute form ("http://host/path?q", as sent to proxies): served as its path, and its
  // authority stands for the Host header.
  if (!t.empty() && t.front() != '/') {
    size_t sep = t.find("://");
    if (sep != std::string_view::npos && sep > 0 &&
        t.substr(0, sep).find_first_of("/?#") == std::string_view::npos) {
      std::string_view rest = t.substr(sep + 3);
      size_t end = rest.find_first_of("/?");
      authority = rest.substr(0, end);
      if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
      }
      t = end == std::string_view::npos ? std::string_view("/") : rest.substr(end);
      if (t.front() == '?') {
        path = "/";
        raw_query = t.substr(1);
        return;
      }
    }
  }
  size_t q = t.find('?');
  if (q == std::string_view::npos) {
    path = t;
    raw_query = {};
  } else {
    path = t.substr(0, q);
    raw_query = t.substr(q + 1);
  }
}

// --- request ---

std::string_view Context::Method() const { return s_.method; }
std::string_view Context::Path() const { return s_.path; }
std::string_view Context::RawQuery() const { return s_.raw_query; }
std::string_view Context::Host() const {
  return s_.authority.empty() ? Header("Host") : s_.authority;
}

std::string_view Context::Header(std::string_view name) const {
  for (const auto& [k, v] : s_.headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

// Tells a header sent with an empty value from a missing one, which Header cannot.
bool Context::HasHeader(std::string_view name) const {
  for (const auto& h : s_.headers) {
    if (EqualFold(h.first, name)) return true;
  }
  return false;
}

std::string Context::ClientIP() const {
  // An empty first entry counts as absent, so the next source is tried; the peer address comes
  // last.
  std::string_view ip = FirstListEntry(Header("X-Forwarded-For"));
  if (ip.empty()) ip = FirstListEntry(Header("X-Real-IP"));
  if (ip.empty()) ip = s_.peer_ip;
  return std::string(ip);
}

std::string_view Context::PeerIP() const { return s_.peer_ip; }

std::string_view Context::ContentType() const {
  std::string_view ct = Header("Content-Type");
  size_t end = ct.find_first_of("; ");
  return end == std::string_view::npos ? ct : ct.substr(0, end);
}

const std::string& Context::Body() const { return s_.body; }

void Context::SetBody(std::string body) {
  s_.body = std::move(body);
  // Dropping the cached form makes the next PostFormValues parse the new body; views got earlier
  // from PostForm must not be used after this.
  s_.post_parsed = false;
  s_.post_form.clear();
}

std::string Context::DumpRequestHead() const {
  std::string out;
  out.append(s_.method).append(" ").append(s_.target);
  out.append(s_.version == 10 ? " HTTP/1.0" : " HTTP/1.1");
  for (const auto& [k, v] : s_.headers) {
    out.append("\r\n").append(k).append(": ");
    if (IsSecretHeader(k)) {
      out.append("*");
    } else {
      out.append(v);
    }
  }
  return out;
}

// --- routing ---

std::string_view Context::Param(std::string_view name) const {
  for (const auto& [k, v] : s_.params) {
    if (k == name) return v;
  }
  return {};
}

std::string_view Context::HandlerName() const {
  if (s_.chain == nullptr || s_.chain->empty()) return {};
  return s_.chain->back().name;
}

// FullPath lives in router.cc, next to Route.

// --- query and form ---

const FormValues& Context::QueryValues() const {
  // The cache can be filled from a const method because s_ is a reference. SetTarget does not
  // clear this flag, so the target has to be set before the first call.
  if (!s_.query_parsed) {
    s_.query = ParseForm(s_.raw_query);
    s_.query_parsed = true;
  }
  return s_.query;
}

const FormValues& Context::PostFormValues() const {
  if (!s_.post_parsed) {
    // Set before parsing, so a body that yields no form is not parsed again on each call.
    s_.post_parsed = true;
    s_.post_form.clear();
    if (IsBodyMethod(s_.method)) {
      std::string_view ct = ContentType();
      if (EqualFold(ct, "application/x-www-form-urlencoded")) {
        s_.post_form = ParseForm(s_.body);
      } else if (EqualFold(ct, "multipart/form-data")) {
        // The full header is needed here, since ContentType has already cut off the boundary
        // parameter.
        if (auto parts = ParseMultipart(s_.body, MultipartBoundary(Header("Content-Type")))) {
          s_.post_form = std::move(*parts);
        }
      }
    }
  }
  return s_.post_form;
}

// --- per-request keys ---

void Context::Set(std::string key, std::any value) {
  for (auto& [k, v] : s_.keys) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  // Growing the vector may move its entries, so a pointer from Get must not be kept across a Set
  // of a new key.
  s_.keys.emplace_back(std::move(key), std::move(value));
}

const std::any* Context::Get(std::string_view key) const {
  for (const auto& [k, v] : s_.keys) {
    if (k == key) return &v;
  }
  return nullptr;
}

// --- chain ---

void Context::Next() {
  if (s_.chain == nullptr) return;
  const std::vector<Handler>& chain = *s_.chain;
  // Each handler that returns without calling Next hands on to the one after it.
  if (s_.started) ++s_.index;
  s_.started = true;
  // The index is shared by nested calls. With handlers A, B, C, where A calls Next, the inner loop
  // runs B and C and leaves the index at 3; back in the outer loop it becomes 4 and nothing runs
  // twice.
  for (; s_.index < chain.size() && !s_.aborted; ++s_.index) {
    chain[s_.index].fn(*this);
  }
}

// Only later handlers are skipped; the one calling this, and those waiting in Next, still run to
// their end.
void Context::Abort() { s_.aborted = true; }
bool Context::IsAborted() const { return s_.aborted; }

void Context::AbortWithStatus(int code) {
  // Must come before written is set, because Status ignores the code afterwards.
  Status(code);
  s_.written = true;
  Abort();
}

// --- answer ---

void Context::Status(int code) {
  if (s_.written) return;  // the head is fixed once anything was written
  s_.status = code;
}

int Context::StatusCode() const { return s_.status; }

void Context::SetHeader(std::string name, std::string value) {
  // Replacing a match keeps one entry per name, in the spelling first used.
  for (auto& [k, v] : s_.out_headers) {
    if (EqualFold(k, name)) {
      v = std::move(value);
      return;
    }
  }
  s_.out_headers.emplace_back(std::move(name), std::move(value));
}

void Context::Data(int code, std::string_view content_type, std::string body) {
  Status(code);
  s_.written = true;
  s_.content_type.assign(content_type);
  s_.out_body = std::move(body);
}

void Context::JSON(int code, std::string body) {
  Data(code, "application/json; charset=utf-8", std::move(body));
}

bool Context::Written() const { return s_.written; }

// --- errors ---

void Context::AddError(std::string text) { s_.errors.push_back(std::move(text)); }
const std::vector<std::string>& Context::Errors() const { return s_.errors; }

}  // namespace varnholt::http
