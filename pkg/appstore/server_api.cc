/*
 * Looks up a transaction id at the App Store Server API and returns its signed form with the base
 * URL that knew it. The id is checked first, then production and the sandbox are asked in turn,
 * each request carrying a signed bearer token that is cached and shared between threads. An answer
 * is sorted into found, not found or failed, and only not found leads on to the next base URL. The
 * signed transaction is passed on as received; its signature is not checked here.
 */
#include "pkg/appstore/server_api.h"

#include <boost/json.hpp>
#include <fstream>
#include <sstream>

#include "lib/metrics/operations.h"
#include "platform/crypto/jws.h"
#include "platform/http/client/client.h"

namespace varnholt::appstore {

namespace json = boost::json;

namespace {

constexpr auto kTokenLife = std::chrono::minutes(5);
// A token is reused for four of its five minutes, so one taken from the cache still has about a
// minute left for the request to arrive.
constexpr auto kTokenSpare = std::chrono::minutes(1);

Error Fail(ApiFailure f, std::string text) { return Error(std::move(text), static_cast<int>(f)); }

// The id is pasted into the URL path, so characters such as "/", "?" or "%", which would change
// the address asked, are refused before any request.
bool PlainId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string TrimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// The key file is read once, here; a key replaced on disk takes effect only in a newly made
// object.
Result<std::shared_ptr<ServerApi>> ServerApi::Make(ApiSettings s) {
  std::ifstream f(s.private_key, std::ios::binary);
  if (!f) return Error("appstore.api.private_key: cannot read " + s.private_key);
  std::stringstream text;
  text << f.rdbuf();
  Result<crypto::PrivateKey> key = crypto::PrivateKey::FromPem(text.str());
  if (!key) return Error("appstore.api.private_key: " + s.private_key + ": " + key.error().text);
  return std::make_shared<ServerApi>(std::move(s), std::move(*key));
}

ServerApi::ServerApi(ApiSettings settings, crypto::PrivateKey key)
    : settings_(std::move(settings)), key_(std::move(key)) {}

Result<std::string> ServerApi::Token(std::chrono::system_clock::time_point now) {
  // Held while signing too, so callers that arrive during a renewal wait and then share the new
  // token.
  MutexLock lock(mu_);
  if (!token_.empty() && now < renew_at_) return token_;
  // JWT times are whole seconds. Signed at 1000, a token has exp 1300 and is renewed from 1240 on.
  const int64_t iat =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const int64_t exp = iat + std::chrono::duration_cast<std::chrono::seconds>(kTokenLife).count();
  json::object header{{"alg", "ES256"}, {"kid", settings_.key_id}, {"typ", "JWT"}};
  json::object claims{{"iss", settings_.issuer_id},
                      {"iat", iat},
                      {"exp", exp},
                      {"aud", "appstoreconnect-v1"},
                      {"bid", settings_.bundle_id}};
  Result<std::string> jwt = crypto::SignCompactJws(header, json::serialize(claims), key_);
  if (!jwt) return jwt.error();
  // Stored only after signing succeeded; a failure leaves the old renewal time in place, so the
  // next call tries again.
  token_ = *jwt;
  renew_at_ = now + kTokenLife - kTokenSpare;
  return token_;
}

Result<ServerApi::Answer> ServerApi::Ask(const std::string& base_url, std::string_view id) {
  Result<std::string> token = Token(std::chrono::system_clock::now());
  if (!token) return Fail(ApiFailure::kAnswer, "cannot sign the API token: " + token.error().text);
  const std::string url = TrimSlash(base_url) + "/inApps/v1/transactions/" + std::string(id);
  const auto started = std::chrono::steady_clock::now();
  httpclient::Outcome out =
      httpclient::Get(settings_.outbound, url, {{"Authorization", "Bearer " + *token}});
  metrics::RecordOutbound("appstore_api", out.ok() ? "ok" : httpclient::FailureName(out.failure),
                          std::chrono::steady_clock::now() - started);
  if (!out.ok()) {
    const std::string why = out.error ? out.error->text : std::string(FailureName(out.failure));
    // kTransport is also the kind given to passing trouble below, such as status 429. A kBuild
    // failure gets kAnswer instead, like other failures that are not put down to passing trouble.
    return Fail(
        out.failure == httpclient::Failure::kBuild ? ApiFailure::kAnswer : ApiFailure::kTransport,
        why);
  }
  boost::system::error_code ec;
  json::value body = json::parse(out.response.body, ec);
  // The error_code overload does not throw on bad JSON. o stays null unless the body is an object,
  // so an error page in another format is still sorted by its HTTP status.
  const json::object* o = !ec && body.is_object() ? &body.get_object() : nullptr;
  if (out.response.status == 200 && o != nullptr) {
    const json::value* info = o->if_contains("signedTransactionInfo");
    if (info != nullptr && info->is_string()) return Answer{false, std::string(info->get_string())};
    return Fail(ApiFailure::kAnswer, url + ": answer without signedTransactionInfo");
  }
  // Stays 0 when the body has no integer errorCode, and is reported as 0 in the error text.
  int64_t code = 0;
  if (o != nullptr) {
    if (const json::value* c = o->if_contains("errorCode"); c != nullptr && c->is_int64())
      code = c->get_int64();
  }
  // Both the status and the code must match. A 404 without that code, from a wrong base URL for
  // instance, is a failure and does not count as an unknown transaction.
  if (out.response.status == 404 && code == kTransactionIdNotFound) return Answer{true, {}};
  // Rate limits and Apple's own failures pass; another try later may succeed.
  const bool later = out.response.status == 429 || out.response.status >= 500;
  return Fail(later ? ApiFailure::kTransport : ApiFailure::kAnswer,
              url + ": HTTP " + std::to_string(out.response.status) + ", errorCode " +
                  std::to_string(code));
}

Result<TransactionInfo> ServerApi::GetTransactionInfo(std::string_view id) {
  if (!PlainId(id)) return Fail(ApiFailure::kAnswer, "not a transaction id");
  for (const std::string* base : {&settings_.production_url, &settings_.sandbox_url}) {
    Result<Answer> a = Ask(*base, id);
    // A failure in production ends the search, so kNotFound is reported only when both places have
    // said they do not know the id.
    if (!a) return a.error();
    if (!a->not_found) return TransactionInfo{std::move(a->signed_transaction), *base};
  }
  return Fail(ApiFailure::kNotFound,
              "transaction " + std::string(id) + " is not found in production or the sandbox");
}

}  // namespace varnholt::appstore
