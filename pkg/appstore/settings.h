// The App Store settings under "appstore" (signed transactions, the app's bundle ids and
// products, the Server API), read and checked once at start and then shared read-only.
//
//   appstore.root_certs             files (PEM or DER) of the roots signed data must end at;
//                                   unset: signed data is never verified here
//   appstore.bundle_ids             the app's bundle ids; needed with root_certs or api
//   appstore.environments           accepted "environment" values: Sandbox, Production (both
//                                   by default)
//   appstore.products               product id -> beans; unset: any product
//   appstore.legacy_via_server_api  legacy receipts asked of the Server API, not verifyReceipt
//   appstore.ocsp                   revocation checks of the signing certificates (false)
//   appstore.api.key_id / issuer_id / bundle_id / private_key / production_url / sandbox_url
//   appstore.refund_policy          clamp (default) or record: what a refund larger than the
//                                   balance does
//
// Thread safety: Install swaps the whole set under a lock; Current hands out a shared
// snapshot, so a request keeps one set for its length.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/appstore/ocsp.h"
#include "pkg/appstore/server_api.h"
#include "pkg/appstore/signed.h"
#include "pkg/xconf/settings.h"
#include "platform/base/error.h"
#include "platform/crypto/x509.h"

namespace varnholt::appstore {

// What a refund larger than the player's balance does; the balance column is unsigned, so it
// never goes below 0 either way.
enum class RefundPolicy {
  kClamp,   // take what the balance holds, down to 0; the rest is the shortfall
  kRecord,  // leave the balance alone; the whole refund is the shortfall
};

struct Settings {
  std::vector<crypto::Certificate> roots;
  TransactionRules rules{.bundle_ids = {}, .environments = {"Sandbox", "Production"}};
  // Keys lower-cased: configuration keys are read without regard to case.
  std::map<std::string, int64_t> products;
  bool legacy_via_server_api = false;
  RefundPolicy refund_policy = RefundPolicy::kClamp;
  std::shared_ptr<ServerApi> api;     // null unless appstore.api is configured
  std::shared_ptr<OcspChecker> ocsp;  // null unless appstore.ocsp is true

  bool VerifiesSigned() const { return !roots.empty(); }
  // The beans `product_id` is sold for; nullopt when a map is set and it is not in it (or no
  // map is set: callers check products.empty() first).
  std::optional<int64_t> BeansOf(std::string_view product_id) const;
};

// Reads and checks the settings of the loaded configuration. Errors name the key:
// "appstore.root_certs: open /x.pem: No such file or directory", "appstore.bundle_ids: needed
// with appstore.root_certs", ...
Result<Settings> ReadSettings(const xconf::AppStoreSettings& c,
                              const httpclient::Options& outbound = {});

// The current set; an empty one (nothing configured) until Install.
std::shared_ptr<const Settings> Current();
void Install(Settings settings);

// ReadSettings then Install (start-up).
Status Configure(const xconf::AppStoreSettings& c, const httpclient::Options& outbound = {});

}  // namespace varnholt::appstore
