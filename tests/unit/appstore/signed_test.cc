// Apple's signed-data rules on top of the JWS checks: the marker OIDs, the transaction fields a
// consumable must have, and the legacy receipt's purchase list.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "pkg/appstore/receipt.h"
#include "pkg/appstore/signed.h"
#include "platform/crypto/base64.h"
#include "platform/crypto/der.h"
#include "tests/support/test_pki.h"

namespace varnholt::appstore {
namespace {

namespace json = boost::json;
using testing::TestPki;

// The baseline payload that passes every check under kRules. Tests change one field of it, so a
// refusal can be put down to that field. The times are taken anew on each call.
json::object Consumable() {
  const long long now = testing::EpochMs();
  return {{"transactionId", "2000000111"},
          {"originalTransactionId", "2000000111"},
          {"bundleId", "com.example.game"},
          {"productId", "beans60"},
          {"purchaseDate", now},
          {"signedDate", now},
          {"quantity", 1},
          {"type", "Consumable"},
          {"environment", "Sandbox"}};
}

// Only Sandbox is allowed here, which is why the table below can use the otherwise valid
// "Production" as a refused value.
const TransactionRules kRules{.bundle_ids = {"com.example.game"}, .environments = {"Sandbox"}};

TEST(SignedTransaction, AConsumableOfThisAppVerifies) {
  TestPki pki = TestPki::Make();
  Result<SignedTransaction> t =
      VerifyConsumable(pki.Sign(json::serialize(Consumable())), {pki.root}, kRules);
  ASSERT_TRUE(t.ok()) << t.error().text;
  EXPECT_EQ(t->transactionId, "2000000111");
  EXPECT_EQ(t->productId, "beans60");
  // A field absent from the payload stays unset; one that is present means the purchase was
  // revoked, as the next test shows.
  EXPECT_FALSE(t->revocationDate);
}

TEST(SignedTransaction, NamesTheCheckThatRefused) {
  TestPki pki = TestPki::Make();
  // Its own root is passed as trusted below, so the missing marker on the leaf is the one thing
  // left to refuse.
  TestPki without_oid = TestPki::Make({.leaf_oid = false});
  struct Case {
    const char* key;
    json::value value;
    const char* check;
  };
  // The expected names show which check gets each input. An empty transactionId and a quantity of
  // the wrong type are refused as "payload", but a null signedDate gets past that and is refused
  // by "time".
  const Case cases[] = {
      {"bundleId", "com.other.game", "bundle_id"},
      {"environment", "Production", "environment"},
      {"environment", "Xcode", "environment"},
      {"revocationDate", testing::EpochMs(), "revoked"},
      {"type", "Non-Consumable", "type"},
      {"transactionId", "", "payload"},
      {"quantity", "one", "payload"},
      {"signedDate", nullptr, "time"},
  };
  for (const Case& c : cases) {
    json::object payload = Consumable();
    // Overwrites a baseline field or, for revocationDate, adds one.
    payload[c.key] = c.value;
    Result<SignedTransaction> t =
        VerifyConsumable(pki.Sign(json::serialize(payload)), {pki.root}, kRules);
    ASSERT_FALSE(t.ok()) << c.key;
    EXPECT_EQ(FailedCheck(t.error()), c.check) << t.error().text;
  }
  // Apple's markers are asked for whatever the roots: a chain without them is refused.
  Result<SignedTransaction> t =
      VerifyConsumable(without_oid.Sign(json::serialize(Consumable())), {without_oid.root}, kRules);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(FailedCheck(t.error()), "leaf_oid");
}

TEST(LegacyReceipt, ListsItsPurchasesAndPicksTheNewest) {
  TestPki pki = TestPki::Make();
  // The purchases are deliberately not in time order: the last is the oldest, so picking the
  // newest by position would fail.
  const std::vector<ReceiptPurchase> bought = {
      {"1001", "1001", "beans60", 1700000000000},
      {"1002", "1001", "beans60", 1700000300000},
      {"1003", "1001", "beans60", 1700000300000},  // same time: the first wins
      {"1004", "1001", "beans60", 1600000000000},
  };
  Result<std::string> p7 = crypto::Pkcs7Sign(ReceiptContent(bought), pki.leaf, pki.leaf_key);
  ASSERT_TRUE(p7.ok());
  std::string b64 = crypto::Base64Encode(*p7);
  b64.insert(64, "\r\n");  // some clients wrap the text
  Result<std::vector<ReceiptPurchase>> read = ReadReceiptPurchases(b64);
  ASSERT_TRUE(read.ok()) << read.error().text;
  ASSERT_EQ(read->size(), 4u);
  // The last entry is checked to show that the receipt's order is kept.
  EXPECT_EQ((*read)[3].product_id, "beans60");
  EXPECT_EQ((*read)[3].purchase_ms, 1600000000000);
  EXPECT_EQ(NewestPurchase(*read).transaction_id, "1002");
  // An empty list gives a purchase with an empty id, not a failure, so callers must check for
  // that.
  EXPECT_EQ(NewestPurchase({}).transaction_id, "");

  // Unreadable text is a failure and not an empty list.
  for (std::string_view bad : {"not base64!", "bm90IHBrY3M3"})
    EXPECT_FALSE(ReadReceiptPurchases(bad));
}

}  // namespace
}  // namespace varnholt::appstore
