/*
 * Turns the raw values under "appstore" into one checked set and publishes it to the rest of the
 * process. Configure drives it: ReadSettings fills and validates a local set, loading certificate
 * files on the way, and only a set that passed goes to Install. Checks that relate one key to
 * another run late, because they need the roots, bundle ids and API client already filled in.
 * Readers take the published set through Current and never see a half-built one.
 */
#include "pkg/appstore/settings.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "pkg/xconf/settings.h"
#include "platform/base/mutex.h"

namespace varnholt::appstore {

namespace {

Mutex mu;
// Starts as an empty set rather than null, so the result of Current can be dereferenced before the
// first Install.
std::shared_ptr<const Settings> current GUARDED_BY(mu) = std::make_shared<const Settings>();

Result<std::string> ReadFile(const std::string& path) {
  // Binary mode keeps DER bytes unchanged. An empty file gives an empty string, not an error.
  std::ifstream f(path, std::ios::binary);
  if (!f) return Error("open " + path + ": " + std::strerror(errno));
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

std::optional<int64_t> Settings::BeansOf(std::string_view product_id) const {
  auto it = products.find(Lower(std::string(product_id)));
  if (it == products.end()) return std::nullopt;
  return it->second;
}

Result<Settings> ReadSettings(const xconf::AppStoreSettings& c,
                              const httpclient::Options& outbound) {
  Settings s;
  for (const std::string& path : c.root_certs) {
    Result<std::string> text = ReadFile(path);
    if (!text) return text.error().Wrap("appstore.root_certs");
    Result<std::vector<crypto::Certificate>> certs = crypto::ReadCertificates(*text);
    if (!certs) return certs.error().Wrap("appstore.root_certs: " + path);
    s.roots.insert(s.roots.end(), certs->begin(), certs->end());
  }
  s.rules.bundle_ids = c.bundle_ids;
  // An absent key keeps both default environments. A key that is present replaces them, and an
  // empty list is refused because CheckConsumable would then accept no transaction.
  if (c.environments) {
    s.rules.environments = *c.environments;
    if (s.rules.environments.empty()) return Error("appstore.environments: empty");
    for (const auto& e : s.rules.environments) {
      // Xcode and LocalTesting data is not signed by Apple: never worth a bean.
      if (e != "Sandbox" && e != "Production")
        return Error("appstore.environments: \"" + e + "\" is not Sandbox or Production");
    }
  }
  if (const std::optional<config::Node>& products = c.products.node; products) {
    if (!products->is_mapping()) return Error("appstore.products: not a mapping");
    for (const auto& [product, beans] : products->entries()) {
      if (beans.kind() != config::Node::Kind::kInt)
        return Error("appstore.products: " + product + " is not a whole number of beans");
      s.products[product] = beans.int_value();
    }
  }
  s.legacy_via_server_api = c.legacy_via_server_api == "true";
  if (const std::string policy = c.refund_policy; policy == "record") {
    s.refund_policy = RefundPolicy::kRecord;
  } else if (!policy.empty() && policy != "clamp") {
    return Error("appstore.refund_policy: \"" + policy + "\" is not clamp or record");
  }
  if (c.ocsp == "true") s.ocsp = std::make_shared<OcspChecker>();

  ApiSettings api;
  api.key_id = c.api.key_id;
  api.issuer_id = c.api.issuer_id;
  api.bundle_id = c.api.bundle_id;
  api.private_key = c.api.private_key;
  if (!c.api.production_url.empty()) api.production_url = c.api.production_url;
  if (!c.api.sandbox_url.empty()) api.sandbox_url = c.api.sandbox_url;
  api.outbound = outbound;
  // Empty values (as in the example) leave the client off.
  const bool api_set = !api.key_id.empty() || !api.issuer_id.empty() || !api.private_key.empty();
  // Any one of the three credentials turns the client on and makes the others required; a
  // bundle_id or a URL alone does not.
  if (api_set) {
    // Must run before the loop below, which refuses an empty bundle_id. With only key_id and a
    // bundle id set, the loop stops at issuer_id and reports "appstore.api.issuer_id: needed with
    // appstore.api".
    if (api.bundle_id.empty() && !s.rules.bundle_ids.empty()) api.bundle_id = s.rules.bundle_ids[0];
    for (auto [key, value] : {std::pair{"key_id", &api.key_id},
                              {"issuer_id", &api.issuer_id},
                              {"private_key", &api.private_key},
                              {"bundle_id", &api.bundle_id}}) {
      if (value->empty())
        return Error(std::string("appstore.api.") + key + ": needed with appstore.api");
    }
    if (s.roots.empty()) return Error("appstore.root_certs: needed with appstore.api");
    Result<std::shared_ptr<ServerApi>> client = ServerApi::Make(api);
    if (!client) return client.error();
    s.api = *client;
  }
  // CheckConsumable refuses a bundle id that is not listed, so roots without bundle ids would turn
  // down every transaction.
  if (s.VerifiesSigned() && s.rules.bundle_ids.empty())
    return Error("appstore.bundle_ids: needed with appstore.root_certs");
  if (s.ocsp && s.roots.empty()) return Error("appstore.ocsp: needs appstore.root_certs");
  if (s.legacy_via_server_api && !s.api)
    return Error("appstore.legacy_via_server_api: needs appstore.api");
  return s;
}

std::shared_ptr<const Settings> Current() {
  MutexLock lock(mu);
  return current;
}

void Install(Settings settings) {
  // Built before the lock is taken, so readers do not wait for the copy. Requests holding the old
  // snapshot keep it alive until they let go.
  auto next = std::make_shared<const Settings>(std::move(settings));
  MutexLock lock(mu);
  current = std::move(next);
}

Status Configure(const xconf::AppStoreSettings& c, const httpclient::Options& outbound) {
  Result<Settings> s = ReadSettings(c, outbound);
  if (!s) return s.error();
  Install(std::move(*s));
  return Ok();
}

}  // namespace varnholt::appstore
