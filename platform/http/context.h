// The request context handed to every middleware and handler, and the handler type.
//
// A Context lives for one request and is used by one thread at a time. Handlers read the
// request through it, pass control down the chain with Next(), stop the chain with Abort(),
// and write the answer through Data()/JSON()/Status().
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/text/urlform.h"

namespace varnholt::http {

class Context;

using HandlerFunc = std::function<void(Context&)>;

// A handler or middleware with its stable, distinct name (reported in metrics as "handler").
struct Handler {
  std::string name;
  HandlerFunc fn;
};

// Ordered form values (query string or form body); a key may repeat, the first value counts.
using FormValues = std::vector<std::pair<std::string, std::string>>;
// First value of `key`, or "" when absent.
std::string_view FirstValue(const FormValues& values, std::string_view key);
// First value of `key`, or nullptr when absent.
const std::string* FindValue(const FormValues& values, std::string_view key);
// Decodes one urlencoded key or value (platform/text/urlform.h).
using text::FormUnescape;
// Parses an application/x-www-form-urlencoded text ("+" is a blank, %XX a byte). Malformed
// pieces are skipped.
FormValues ParseForm(std::string_view text);

struct ContextState;  // owned by the server; holds the request, the answer and the chain

class Context {
 public:
  explicit Context(ContextState& state) : s_(state) {}

  // --- request ---
  std::string_view Method() const;
  std::string_view Path() const;      // URL path as received, without the query
  std::string_view RawQuery() const;  // text after "?", undecoded
  std::string_view Host() const;      // the Host header as sent (an absolute target's host)
  // First value of a request header, matched without regard to case; "" when absent.
  std::string_view Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // Client address, preferring X-Forwarded-For (first entry) and X-Real-IP.
  std::string ClientIP() const;
  // The connected socket's address, whatever the headers say.
  std::string_view PeerIP() const;
  std::string_view UserAgent() const { return Header("User-Agent"); }
  // Content type without its parameters (text from the first ';' or blank dropped).
  std::string_view ContentType() const;
  const std::string& Body() const;
  void SetBody(std::string body);  // puts bytes back for later readers
  // The request head (request line and headers, no body) for failure records.
  std::string DumpRequestHead() const;

  // --- routing ---
  std::string_view Param(std::string_view name) const;  // path parameter, "" when absent
  std::string_view FullPath() const;                    // matched template, "" when unmatched
  std::string_view HandlerName() const;                 // name of the final handler of the chain

  // --- query and form ---
  const FormValues& QueryValues() const;  // parsed once, lazily
  std::string_view Query(std::string_view key) const { return FirstValue(QueryValues(), key); }
  // Form fields of the body: for POST, PUT and PATCH with an urlencoded or multipart body;
  // empty otherwise. Parsed once, lazily; the body stays readable.
  const FormValues& PostFormValues() const;
  std::string_view PostForm(std::string_view key) const {
    return FirstValue(PostFormValues(), key);
  }

  // --- per-request keys ---
  void Set(std::string key, std::any value);
  const std::any* Get(std::string_view key) const;

  // --- chain ---
  void Next();
  void Abort();
  bool IsAborted() const;
  void AbortWithStatus(int code);

  // --- answer ---
  void Status(int code);
  int StatusCode() const;  // 200 until set
  void SetHeader(std::string name, std::string value);
  void Data(int code, std::string_view content_type, std::string body);
  // JSON answer with "application/json; charset=utf-8".
  void JSON(int code, std::string body);
  bool Written() const;

  // --- per-request error list ---
  void AddError(std::string text);
  const std::vector<std::string>& Errors() const;

  ContextState& state() { return s_; }

 private:
  ContextState& s_;
};

}  // namespace varnholt::http
