#include "platform/http/client/client.h"

#include <curl/curl.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/async/async.h"
#include "platform/async/loop.h"
#include "platform/base/mutex.h"
#include "platform/base/released_memory.h"
#include "platform/http/client/multi.h"
#include "platform/text/ascii.h"

namespace varnholt::httpclient {
namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// curl_global_init is not safe to race with itself or with handle creation on every libcurl
// build, so it runs once, before the first handle.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "Post \"<url>\": " or "Get \"<url>\": ", the start of every error text of a call.
std::string Quoted(bool post, const std::string& url) {
  return (post ? "Post \"" : "Get \"") + url + "\": ";
}

using text::EqualFold;

// Header lines lose blanks at both ends and a line end at the back.
std::string_view Trim(std::string_view s) { return text::Trim(s, " \t", " \t\r\n"); }

const Options kDefaults;
// Answer bytes held by the calls in flight, over the whole process; each call holds its share
// until it ends, then counts it as freed for the next trim.
class AnswerBytes {
 public:
  explicit AnswerBytes(std::size_t cap) : cap_(cap) {}
  AnswerBytes(const AnswerBytes&) = delete;
  AnswerBytes& operator=(const AnswerBytes&) = delete;
  ~AnswerBytes() {
    if (held_ == 0) return;
    total_.fetch_sub(held_, std::memory_order_relaxed);
    NoteReleasedMemory(held_);
  }

  // False when `n` more would pass the cap; nothing is taken then.
  bool Take(std::size_t n) {
    if (total_.fetch_add(n, std::memory_order_relaxed) + n > cap_) {
      total_.fetch_sub(n, std::memory_order_relaxed);
      return false;
    }
    held_ += n;
    return true;
  }

 private:
  static inline std::atomic<std::size_t> total_{0};
  const std::size_t cap_;
  std::size_t held_ = 0;
};

// Calls in flight per service, over the whole process. An entry lives while a call holds it,
// so the map never holds more entries than there are calls.
class InflightSlot {
 public:
  InflightSlot() = default;
  InflightSlot(const InflightSlot&) = delete;
  InflightSlot& operator=(const InflightSlot&) = delete;
  ~InflightSlot() {
    if (key_.empty()) return;
    MutexLock lock(mu_);
    auto it = counts_.find(key_);
    if (--it->second == 0) counts_.erase(it);
  }

  // False when `cap` calls to that service are in flight already.
  bool Take(std::string key, int cap) {
    MutexLock lock(mu_);
    int& n = counts_[key];
    if (n >= cap) {
      if (n == 0) counts_.erase(key);
      return false;
    }
    ++n;
    key_ = std::move(key);
    return true;
  }

 private:
  static inline Mutex mu_;
  static inline std::unordered_map<std::string, int> counts_ GUARDED_BY(mu_);
  std::string key_;
};

// What the callbacks learn while libcurl runs one exchange (redirect hops included).
struct Exchange {
  Response response;
  bool has_location = false;
  // The status line and headers of the answer that will not be followed arrived: a failure
  // from here on happened while reading its body.
  bool final_headers = false;
  std::size_t max_body = 0;
  bool too_big = false;  // the answer outgrew max_body (announced or counted); aborted
  std::optional<AnswerBytes> held;
  bool over_budget = false;  // the answers in flight would pass their cap; aborted
};

bool AnnouncesMoreThan(const Headers& headers, std::size_t max) {
  for (const auto& h : headers) {
    if (!EqualFold(h.name, "Content-Length")) continue;
    errno = 0;
    char* end = nullptr;
    unsigned long long n = std::strtoull(h.value.c_str(), &end, 10);
    if (end != h.value.c_str() && (errno == ERANGE || n > max)) return true;
  }
  return false;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response (interim, redirect hop or final) starts: forget the previous one.
    ex->response = Response{};
    ex->has_location = false;
    ex->final_headers = false;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        code = code * 10 + (line[i] - '0');
      ex->response.status = code;
    }
    return n;
  }
  std::string_view t = Trim(line);
  if (t.empty()) {
    const int s = ex->response.status;
    const bool interim = s >= 100 && s < 200;
    const bool followed = s >= 300 && s < 400 && s != 304 && ex->has_location;
    if (!interim && !followed) {
      ex->final_headers = true;
      if (AnnouncesMoreThan(ex->response.headers, ex->max_body)) {
        ex->too_big = true;
        return 0;  // aborts before a byte of the body is read
      }
    }
    return n;
  }
  auto colon = t.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view name = Trim(t.substr(0, colon));
  std::string_view value = Trim(t.substr(colon + 1));
  if (EqualFold(name, "Location")) ex->has_location = true;
  ex->response.headers.push_back({std::string(name), std::string(value)});
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (n > ex->max_body - ex->response.body.size()) {
    ex->too_big = true;
    return 0;  // aborts the transfer
  }
  if (!ex->held->Take(n)) {
    ex->over_budget = true;
    return 0;
  }
  ex->response.body.append(data, n);
  return n;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

std::string_view FailureName(Failure f) {
  switch (f) {
    case Failure::kNone:
      return "none";
    case Failure::kBuild:
      return "build";
    case Failure::kTransport:
      return "transport";
    case Failure::kRead:
      return "read";
  }
  return "unknown";
}

std::string Response::Header(std::string_view name) const {
  for (const auto& h : headers)
    if (EqualFold(h.name, name)) return h.value;
  return {};
}

namespace {

std::string UrlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  std::string out;
  if (curl_url_get(u, part, &text, flags) == CURLUE_OK && text != nullptr) out = text;
  curl_free(text);
  return out;
}

// The service a well-formed url names: "scheme://host:port", lower case, port always given.
Result<std::string> ParseUrl(const std::string& url) {
  GlobalInit();
  UrlHandle u(curl_url());
  if (!u) return Error("parse \"" + url + "\": out of memory");
  // No scheme guessing: "example.com/x" or "http//x" is not an address we would send to.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Error("parse \"" + url + "\": " + curl_url_strerror(rc));
  std::string host = UrlPart(u.get(), CURLUPART_HOST);
  if (host.empty()) return Error("parse \"" + url + "\": no host in the address");
  return text::AsciiLower(UrlPart(u.get(), CURLUPART_SCHEME) + "://" + host + ":" +
                          UrlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT));
}

}  // namespace

Status CheckUrl(const std::string& url) {
  Result<std::string> key = ParseUrl(url);
  if (!key.ok()) return key.error();
  return Ok();
}

Options Normalized(Options o) {
  if (o.timeout.count() <= 0) o.timeout = kDefaults.timeout;
  if (o.max_body == 0) o.max_body = kDefaults.max_body;
  if (o.max_inflight <= 0) o.max_inflight = kDefaults.max_inflight;
  if (o.max_inflight_bytes == 0) o.max_inflight_bytes = kDefaults.max_inflight_bytes;
  return o;
}

namespace {

Outcome Send(bool post, const Options& options, const std::string& url, std::string_view body,
             const Headers& headers) {
  auto quoted = [post](const std::string& u) { return Quoted(post, u); };
  Outcome out;
  auto fail = [&out](Failure f, std::string text, ErrorKind kind = ErrorKind::kOther) {
    out.failure = f;
    out.error = Error(kind, std::move(text));
    return out;
  };

  Result<std::string> service = ParseUrl(url);
  if (!service.ok()) return fail(Failure::kBuild, service.error().text);

  Slist list;
  auto add = [&list](const std::string& line) {
    // Appending returns the same head once there is one; the first append makes it.
    curl_slist* head = curl_slist_append(list.get(), line.c_str());
    if (head == nullptr) return false;
    (void)list.release();
    list.reset(head);
    return true;
  };
  for (const auto& h : headers) {
    if (h.name.empty() || HasLineBreak(h.name) || HasLineBreak(h.value) ||
        h.name.find(':') != std::string::npos)
      return fail(Failure::kBuild, quoted(url) + "invalid header " + h.name);
    // "Name;" is libcurl's way to send a header with an empty value ("Name:" would drop it).
    if (!add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value))
      return fail(Failure::kBuild, quoted(url) + "out of memory");
  }
  // Peers answer right away; waiting for "100 Continue" on larger bodies only adds a delay.
  if (!add("Expect:")) return fail(Failure::kBuild, quoted(url) + "out of memory");

  const Options opt = Normalized(options);
  InflightSlot slot;
  if (!slot.Take(*service, opt.max_inflight))
    return fail(Failure::kTransport, quoted(url) + std::to_string(opt.max_inflight) + " calls to " +
                                         *service + " in flight already");

  GlobalInit();
  EasyHandle easy(curl_easy_init());
  if (!easy) return fail(Failure::kTransport, quoted(url) + "cannot create a transfer handle");
  CURL* h = easy.get();

  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = '\0';
  Exchange ex;
  ex.max_body = opt.max_body;
  ex.held.emplace(opt.max_inflight_bytes);
  static const char kEmpty[] = "";

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // 0: a 301/302/303 turns the POST into a GET, as browsers and default clients do.
  curl_easy_setopt(h, CURLOPT_POSTREDIR, 0L);
  if (post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.empty() ? kEmpty : body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  // The request's budget bounds the call too; what is left of it counts as the call's timeout.
  const std::chrono::milliseconds timeout =
      async::BudgetLeft(opt.timeout.count() > 0 ? opt.timeout : std::chrono::milliseconds::max());
  if (timeout.count() == 0)
    return fail(Failure::kTransport, quoted(url) + "request budget spent", ErrorKind::kTimeout);
  const bool bounded = timeout != std::chrono::milliseconds::max();
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, bounded ? static_cast<long>(timeout.count()) : 0L);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(opt.max_body));

  CURLcode rc;
  if (async::InCoroutine() && async::ThisLoop() != nullptr) {
    // curl ends the transfer at its own deadline; this one only guards against a lost wake-up.
    rc = detail::PerformOnLoop(
        h, bounded ? async::After(timeout + std::chrono::seconds(1)) : async::kNoDeadline);
  } else {
    async::CheckMayBlock("outbound HTTP call");
    rc = curl_easy_perform(h);
  }
  out.response = std::move(ex.response);
  if (rc == CURLE_OK) {
    long code = 0;
    if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code != 0)
      out.response.status = static_cast<int>(code);
    return out;
  }
  std::string why = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
  if (rc == CURLE_URL_MALFORMAT) return fail(Failure::kBuild, quoted(url) + why);
  // The bounds end a call the way a lost connection does, whatever had arrived.
  if (ex.over_budget) {
    out.response.body = std::string();
    return fail(Failure::kTransport, quoted(url) + "answers in flight over " +
                                         std::to_string(opt.max_inflight_bytes) + " bytes");
  }
  if (ex.too_big || rc == CURLE_FILESIZE_EXCEEDED) {
    out.response.body = std::string();
    return fail(Failure::kTransport,
                quoted(url) + "answer larger than " + std::to_string(opt.max_body) + " bytes");
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    if (errbuf[0] == '\0') why = "timed out after " + std::to_string(timeout.count()) + " ms";
    return fail(Failure::kTransport, quoted(url) + why, ErrorKind::kTimeout);
  }
  if (ex.final_headers || rc == CURLE_PARTIAL_FILE)
    return fail(Failure::kRead, quoted(url) + "reading the answer body: " + why,
                ErrorKind::kConnectionLost);
  return fail(Failure::kTransport, quoted(url) + why, ErrorKind::kConnectionLost);
}

}  // namespace

Outcome Post(const Options& options, const std::string& url, std::string_view body,
             const Headers& headers) {
  return Send(true, options, url, body, headers);
}

Outcome Post(const std::string& url, std::string_view body, const Headers& headers) {
  return Send(true, kDefaults, url, body, headers);
}

Outcome Get(const Options& options, const std::string& url, const Headers& headers) {
  return Send(false, options, url, {}, headers);
}

}  // namespace varnholt::httpclient
