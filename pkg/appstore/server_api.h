// A client of the App Store Server API: a JWT signed ES256 with the App Store Connect key, and
// Get Transaction Info, production first and the sandbox when production does not know the
// transaction.
//
// Every exchange has the outbound client's deadline and answer bound and is counted as
// varnholt_outbound_requests_total{service="appstore_api"}. Thread safe: the token is shared
// by every call and renewed under a lock.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/mutex.h"
#include "platform/crypto/ec_key.h"
#include "platform/http/client/client.h"

namespace varnholt::appstore {

inline constexpr std::string_view kApiProductionUrl = "https://api.storekit.apple.com";
inline constexpr std::string_view kApiSandboxUrl = "https://api.storekit-sandbox.apple.com";
// Apple's errorCode for "transaction id not found".
inline constexpr int64_t kTransactionIdNotFound = 4040010;

struct ApiSettings {
  std::string key_id;
  std::string issuer_id;
  std::string bundle_id;
  std::string private_key;  // path of the .p8 file
  std::string production_url = std::string(kApiProductionUrl);
  std::string sandbox_url = std::string(kApiSandboxUrl);
  httpclient::Options outbound;  // bounds of each call
};

// How a call failed, in Error::code.
enum class ApiFailure {
  kTransport = 1,  // no answer (deadline, connection, size bound): worth another try later
  kAnswer,         // an answer other than the transaction (bad JSON, an errorCode, a status)
  kNotFound,       // neither environment knows the transaction
};

struct TransactionInfo {
  std::string signed_transaction;  // the JWS of "signedTransactionInfo"
  std::string base_url;            // the environment that answered
};

class ServerApi {
 public:
  // Reads the key; errors name the file.
  static Result<std::shared_ptr<ServerApi>> Make(ApiSettings settings);
  ServerApi(ApiSettings settings, crypto::PrivateKey key);

  // GET /inApps/v1/transactions/{id}. `id` must be of letters, digits, "-" and "_" only.
  Result<TransactionInfo> GetTransactionInfo(std::string_view id);

  // The bearer token: issued for five minutes and reused until one minute is left.
  Result<std::string> Token(std::chrono::system_clock::time_point now);

  const ApiSettings& settings() const { return settings_; }

 private:
  struct Answer {
    bool not_found = false;
    std::string signed_transaction;
  };
  Result<Answer> Ask(const std::string& base_url, std::string_view id);

  const ApiSettings settings_;
  const crypto::PrivateKey key_;
  Mutex mu_;
  std::string token_ GUARDED_BY(mu_);
  std::chrono::system_clock::time_point renew_at_ GUARDED_BY(mu_);
};

}  // namespace varnholt::appstore
