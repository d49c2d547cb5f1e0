// The App Store Server API client against local mock peers: the JWT it sends, its reuse, and
// production first with the sandbox on "transaction id not found".
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "pkg/appstore/server_api.h"
#include "platform/crypto/base64.h"
#include "tests/support/mock_http.h"

namespace varnholt::appstore {
namespace {

namespace json = boost::json;
using testing::Behaviour;
using testing::MockHttp;

// Paired with status 404 in these tests. That pairing sends the client on to the sandbox; when
// both servers give it, the call fails as kNotFound.
constexpr std::string_view kNotFound =
    R"({"errorCode":4040010,"errorMessage":"Transaction id not found."})";
// Ends with the id the tests ask for, so a route matches only if the client appends the id
// unchanged to its base URL.
constexpr std::string_view kPath = "/inApps/v1/transactions/2000000111";

// Every test gets fresh mocks and a fresh key, so request counts start at zero and no token
// carries over. The mocks and key_ are declared before api_ because its construction reads them,
// and api_ releases its hold on the client before the mocks are destroyed.
class ServerApiTest : public ::testing::Test {
 protected:
  ServerApiTest() : key_(*crypto::PrivateKey::Generate()) {
    ApiSettings s;
    s.key_id = "KEY1";
    s.issuer_id = "57246542-96fe-1a63-e053-0824d011072a";
    s.bundle_id = "com.example.game";
    s.production_url = production_.Url();
    s.sandbox_url = sandbox_.Url() + "/";  // a trailing slash is not doubled
    api_ = std::make_shared<ServerApi>(s, key_);
  }

  MockHttp production_;
  MockHttp sandbox_;
  crypto::PrivateKey key_;
  std::shared_ptr<ServerApi> api_;
};

TEST_F(ServerApiTest, SendsAJwtSignedWithTheKeyAndReusesIt) {
  production_.Route(std::string(kPath), Behaviour::Json(R"({"signedTransactionInfo":"a.b.c"})"));
  Result<TransactionInfo> info = api_->GetTransactionInfo("2000000111");
  ASSERT_TRUE(info.ok()) << info.error().text;
  EXPECT_EQ(info->signed_transaction, "a.b.c");
  EXPECT_EQ(info->base_url, production_.Url());
  ASSERT_EQ(production_.RequestCount(), 1u);
  const testing::RecordedRequest r = production_.Requests()[0];
  EXPECT_EQ(r.method, "GET");
  const std::string auth = r.Header("Authorization");
  ASSERT_TRUE(auth.starts_with("Bearer ")) << auth;
  const std::string jwt = auth.substr(7);
  // The first and last dots cut the token into header, claims and signature. For "ab.cde.f", d1 is
  // 2 and d2 is 6, so the claims start at 3 and are 6 - 2 - 1 = 3 characters long.
  const size_t d1 = jwt.find('.');
  const size_t d2 = jwt.rfind('.');
  json::value header = json::parse(*crypto::Base64UrlDecode(jwt.substr(0, d1)));
  json::value claims = json::parse(*crypto::Base64UrlDecode(jwt.substr(d1 + 1, d2 - d1 - 1)));
  // Comparing parsed values makes the order of the fields irrelevant, while an extra or missing
  // header field still fails.
  EXPECT_EQ(header, json::parse(R"({"alg":"ES256","kid":"KEY1","typ":"JWT"})"));
  EXPECT_EQ(claims.at("iss"), "57246542-96fe-1a63-e053-0824d011072a");
  EXPECT_EQ(claims.at("aud"), "appstoreconnect-v1");
  EXPECT_EQ(claims.at("bid"), "com.example.game");
  const int64_t life = claims.at("exp").as_int64() - claims.at("iat").as_int64();
  EXPECT_GT(life, 0);
  EXPECT_LE(life, 3600);
  // The signature covers the encoded header and claims with the dot between them, hence the text
  // up to d2 and not the decoded JSON.
  EXPECT_TRUE(
      key_.Public().VerifyEs256(jwt.substr(0, d2), *crypto::Base64UrlDecode(jwt.substr(d2 + 1))));

  ASSERT_TRUE(api_->GetTransactionInfo("2000000111").ok());
  EXPECT_EQ(production_.Requests()[1].Header("Authorization"), auth);
  // Renewed once little of its life is left.
  const auto now = std::chrono::system_clock::now();
  // Token takes the time as an argument, so expiry is tested without waiting. now is not before
  // iat, so now plus the whole life is at or past exp and the old token cannot be returned.
  EXPECT_EQ(*api_->Token(now), jwt);
  EXPECT_NE(*api_->Token(now + std::chrono::seconds(life)), jwt);
}

TEST_F(ServerApiTest, AsksTheSandboxOnlyWhenProductionDoesNotKnowTheId) {
  production_.Route(std::string(kPath), Behaviour::Json(std::string(kNotFound), 404));
  sandbox_.Route(std::string(kPath), Behaviour::Json(R"({"signedTransactionInfo":"s.b.x"})"));
  Result<TransactionInfo> info = api_->GetTransactionInfo("2000000111");
  ASSERT_TRUE(info.ok()) << info.error().text;
  EXPECT_EQ(info->signed_transaction, "s.b.x");
  ASSERT_EQ(sandbox_.RequestCount(), 1u);
  // This also proves the slash handling: a doubled slash would be recorded as "//inApps/...".
  EXPECT_EQ(sandbox_.Requests()[0].path, kPath);

  // Replaces the sandbox's earlier route, so now neither server knows the id.
  sandbox_.Route(std::string(kPath), Behaviour::Json(std::string(kNotFound), 404));
  info = api_->GetTransactionInfo("2000000111");
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().code, static_cast<int>(ApiFailure::kNotFound));
}

TEST_F(ServerApiTest, TellsFailuresWorthAnotherTryFromAnswers) {
  struct Case {
    Behaviour production;
    ApiFailure failure;
  };
  // A dropped connection, 429 and 500 count as kTransport. Refusals with 400 or 401, and
  // successful replies without a usable signedTransactionInfo, count as kAnswer.
  const Case cases[] = {
      {Behaviour::Drop(), ApiFailure::kTransport},
      {Behaviour::Json(R"({"errorCode":4290000})", 429), ApiFailure::kTransport},
      {Behaviour::Json(R"({"errorCode":5000000})", 500), ApiFailure::kTransport},
      {Behaviour::Json("{}", 401), ApiFailure::kAnswer},
      {Behaviour::Json(R"({"errorCode":4000006})", 400), ApiFailure::kAnswer},
      {Behaviour::Json(R"({"other":1})"), ApiFailure::kAnswer},
      {Behaviour::Html("<html>"), ApiFailure::kAnswer},
  };
  for (const Case& c : cases) {
    production_.Route(std::string(kPath), c.production);
    Result<TransactionInfo> info = api_->GetTransactionInfo("2000000111");
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error().code, static_cast<int>(c.failure)) << info.error().text;
  }
  EXPECT_EQ(sandbox_.RequestCount(), 0u);
  // An id that would change the path is never sent.
  Result<TransactionInfo> info = api_->GetTransactionInfo("../v2/history/1");
  ASSERT_FALSE(info.ok());
  // Seven cases gave seven requests: the client sent each once, without retrying by itself, and
  // the malformed id added none.
  EXPECT_EQ(production_.RequestCount(), std::size(cases));
}

}  // namespace
}  // namespace varnholt::appstore
