// Status texts, the choice of the transaction id, the App Store answer decoding and the
// request body: the pure parts of receipt verification.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "internal/data/appstore.h"

namespace varnholt::data {
namespace {

// With true the keys are code and info, code first; with false they are status and msg. Text
// outside ASCII is passed through unescaped.
TEST(AppstoreMsg, HasTheShapeSelectedByIsnew) {
  EXPECT_EQ(appstoreMsg("success", 0, true), R"({"code":0,"info":"success"})");
  EXPECT_EQ(appstoreMsg("order not find", -600, true), R"({"code":-600,"info":"order not find"})");
  EXPECT_EQ(appstoreMsg("success", 0, false), R"({"status":0,"msg":"success"})");
  EXPECT_EQ(appstoreMsg("request is err", 601, false), R"({"status":601,"msg":"request is err"})");
  EXPECT_EQ(appstoreMsg("支付凭证验证不通过！https://sandbox.example/verifyReceipt", -600, false),
            R"({"status":-600,"msg":"支付凭证验证不通过！https://sandbox.example/verifyReceipt"})");
}

// A message with quotes or control characters must still give a JSON text.
TEST(AppstoreMsg, EscapesTheMessage) {
  // The result is parsed back instead of compared as text, so the form of the escapes does not
  // matter.
  std::string msg = appstoreMsg("a\"b\\c\nd", 601, true);
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(msg, ec);
  ASSERT_FALSE(ec) << msg;
  EXPECT_EQ(v.at("info").as_string(), "a\"b\\c\nd");
  EXPECT_EQ(v.at("code").as_int64(), 601);
}

// Entry i gets the names p and t with i + 1, so an expected "t2" means that the second time in the
// list won.
RspApple WithTimes(const std::vector<std::string>& times) {
  RspApple r;
  for (size_t i = 0; i < times.size(); ++i) {
    InApp e;
    e.ProductId = "p" + std::to_string(i + 1);
    e.TransactionId = "t" + std::to_string(i + 1);
    e.PurchaseDateMs = times[i];
    r.Receipt.InApp.push_back(e);
  }
  return r;
}

// The results fit a maximum that starts at zero and moves only to a strictly greater time. For 10,
// 30, 30, 20 it stops at the second entry, since the equal third one does not replace it. Zero,
// negative and non-numeric times never win, so a list of only those gives two empty texts, like an
// empty list.
TEST(DetailReceipt, PicksTheNewestPurchaseFirstOfEqualTimes) {
  struct Case {
    std::vector<std::string> times;
    std::string product, transaction;
  };
  const std::vector<Case> cases = {
      {{"10", "30", "30", "20"}, "p2", "t2"},
      {{"5"}, "p1", "t1"},
      {{"abc", "7", "-9"}, "p2", "t2"},
      {{"1700000000000", "1700000000001"}, "p2", "t2"},
      {{}, "", ""},
      {{"0", "0"}, "", ""},
      {{"x", "", "-1", "0"}, "", ""},
  };
  for (const auto& c : cases) {
    auto [product, transaction] = detailReceipt(WithTimes(c.times));
    EXPECT_EQ(product, c.product) << ::testing::PrintToString(c.times);
    EXPECT_EQ(transaction, c.transaction) << ::testing::PrintToString(c.times);
  }
}

// The list entry has the id t1, so a mix-up with detailReceipt would show.
TEST(DetailCurReceipt, TakesTheReceiptsOwnIdNotTheList) {
  RspApple r = WithTimes({"10"});
  r.Receipt.TransactionId = "own";
  EXPECT_EQ(detailCurReceipt(r), "own");
}

// Unknown keys such as extra and quantity are skipped. A null in in_app is not dropped but becomes
// an entry with empty fields, which keeps the size at 2 and prints as braces around three
// separating spaces.
TEST(DecodeRspApple, ReadsTheListedKeys) {
  RspApple r;
  ASSERT_TRUE(DecodeRspApple(R"({"status":21007,"exception":"x","extra":[1,2],
      "receipt":{"receipt_type":"ProductionSandbox","product_id":"gold","transaction_id":"9",
      "in_app":[{"transaction_id":"a","original_transaction_id":"b","product_id":"c",
      "purchase_date_ms":"123","quantity":"1"}, null]}})",
                             r)
                  .ok());
  EXPECT_EQ(r.Status, 21007);
  EXPECT_EQ(r.Exception, "x");
  EXPECT_EQ(r.Receipt.ReceiptType, "ProductionSandbox");
  EXPECT_EQ(r.Receipt.TransactionId, "9");
  ASSERT_EQ(r.Receipt.InApp.size(), 2u);
  EXPECT_EQ(r.Receipt.InApp[0].OriginalTransactionId, "b");
  EXPECT_EQ(r.Receipt.InApp[0].PurchaseDateMs, "123");
  EXPECT_EQ(r.Receipt.InApp[1].TransactionId, "");
  EXPECT_EQ(r.Form().Plain(), "&{21007 x {ProductionSandbox gold 9 [{a b c 123} {   }]}}");
}

TEST(DecodeRspApple, AbsentAndNullKeysStayZero) {
  for (const char* body : {"{}", R"({"status":null,"receipt":null})", "null", " {} "}) {
    // A new object for each body, so a zero cannot be left over from the one before.
    RspApple r;
    EXPECT_TRUE(DecodeRspApple(body, r).ok()) << body;
    EXPECT_EQ(r.Status, 0) << body;
    EXPECT_TRUE(r.Receipt.InApp.empty()) << body;
  }
}

// The status has to be written as an integer: 1e2 is refused although it equals 100, and
// 18446744073709551615 is too large for a signed 64-bit value. Text after the closing brace is an
// error too, and in in_app a number is refused where null is accepted.
TEST(DecodeRspApple, RefusesWhatIsNotTheAnswer) {
  for (const char* body :
       {"<html><body>busy</body></html>", "", R"({"status":0} x)", R"({"status":"0"})",
        R"({"status":1.5})", R"({"status":1e2})", R"({"status":18446744073709551615})", R"([1])",
        R"({"receipt":"r"})", R"({"receipt":{"in_app":{}}})", R"({"receipt":{"in_app":[1]}})",
        R"({"receipt":{"in_app":[{"purchase_date_ms":5}]}})", R"({"exception":false})"}) {
    RspApple r;
    EXPECT_FALSE(DecodeRspApple(body, r).ok()) << body;
  }
  // The first key that does not fit is named.
  const std::pair<const char*, const char*> named[] = {
      {R"({"status":"0","exception":1})", R"(json: "status" is not an integer)"},
      {R"({"exception":false})", R"(json: "exception" is not a text)"},
      {R"({"receipt":"r"})", R"(json: "receipt" has a wrong type)"},
      {R"({"receipt":{"in_app":[{"product_id":5}]}})", R"(json: "receipt" has a wrong type)"},
  };
  // When status and exception are both wrong, status is reported. A fault deeper inside the
  // receipt is reported under "receipt", not under the inner key.
  for (const auto& [body, text] : named) {
    RspApple r;
    Status s = DecodeRspApple(body, r);
    ASSERT_FALSE(s.ok()) << body;
    EXPECT_EQ(s.error().text, text);
  }
}

// The characters +, / and = must stay as they are. The second input tries to close the text and
// add a key x; a single member after parsing shows that it stayed inside the value.
TEST(AppleRequestBody, KeepsBase64AndEscapesTheRest) {
  EXPECT_EQ(AppleRequestBody("MIIT+/ab=="), R"({"receipt-data":"MIIT+/ab=="})");
  std::string body = AppleRequestBody("a\"}, \"x\":\"");
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  ASSERT_FALSE(ec) << body;
  EXPECT_EQ(v.as_object().size(), 1u);
  EXPECT_EQ(v.at("receipt-data").as_string(), "a\"}, \"x\":\"");
}

// Empty fields print as nothing but keep their separating space, so the blanks show two empty
// fields before 42 and two after rcpt.
TEST(ReqPay, PrintsItsFieldsInOrder) {
  ReqPay r;
  r.OrderNo = "42";
  r.Receipt = "rcpt";
  EXPECT_EQ(r.Form().Plain(), "{  42 rcpt  }");
}

}  // namespace
}  // namespace varnholt::data
