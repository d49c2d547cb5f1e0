/*
 * Unwraps a receipt layer by layer: base64, PKCS#7 content, the outer attribute set, then one
 * nested attribute set for each purchase. Broken structure ends the read with an error, while a
 * missing or unreadable field only leaves its member empty or 0. The writing half builds the same
 * nesting from the inside out, because each DER length must be known before its content is
 * wrapped. Attributes are views into the decoded content, which therefore has to outlive them.
 */
#include "pkg/appstore/receipt.h"

#include <cstdio>
#include <ctime>
#include <optional>

#include "platform/crypto/base64.h"
#include "platform/crypto/der.h"

namespace varnholt::appstore {

namespace {

constexpr int64_t kInApp = 17;
constexpr int64_t kProductId = 1702;
constexpr int64_t kTransactionId = 1703;
constexpr int64_t kPurchaseDate = 1704;
constexpr int64_t kOriginalTransactionId = 1705;

struct Attribute {
  int64_t type = 0;
  std::string_view value;
};

// The attributes of a SET { SEQUENCE { type INTEGER, version INTEGER, value OCTET STRING } }.
std::optional<std::vector<Attribute>> ReadAttributes(std::string_view der) {
  std::optional<crypto::DerElement> set = crypto::ReadDer(der);
  // ReadDer moves its argument past the element it read, so a non-empty rest means trailing bytes,
  // which are refused. The loop below relies on the same advance to reach its end.
  if (!set || set->tag != crypto::kDerSet || !der.empty()) return std::nullopt;
  std::vector<Attribute> out;
  std::string_view items = set->content;
  while (!items.empty()) {
    std::optional<crypto::DerElement> seq = crypto::ReadDer(items);
    if (!seq || seq->tag != crypto::kDerSequence) return std::nullopt;
    std::string_view fields = seq->content;
    auto type = crypto::ReadDer(fields);
    auto version = crypto::ReadDer(fields);
    auto value = crypto::ReadDer(fields);
    // The version must be present, as it stands before the value, but neither its tag nor its
    // content is looked at.
    if (!type || !version || !value || type->tag != crypto::kDerInteger ||
        value->tag != crypto::kDerOctetString)
      return std::nullopt;
    std::optional<int64_t> t = crypto::DerInteger(type->content);
    if (!t) return std::nullopt;
    out.push_back({*t, value->content});
  }
  return out;
}

// The text inside an attribute value (a DER UTF8String or IA5String).
std::string Text(std::string_view value) {
  std::optional<crypto::DerElement> e = crypto::ReadDer(value);
  // Any other string type gives an empty text, the same as a missing attribute.
  if (!e || (e->tag != crypto::kDerUtf8String && e->tag != crypto::kDerIa5String)) return {};
  return std::string(e->content);
}

int64_t Rfc3339Ms(const std::string& text) {
  std::tm tm{};
  int frac_pos = 0;
  // %n adds nothing to the count, so a full match returns 6. What follows the seconds is not read,
  // and the time is taken as UTC.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &frac_pos) != 6)
    return 0;
  // tm counts years from 1900 and months from 0: 2024-05 becomes 124 and 4.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  const time_t secs = timegm(&tm);
  // A failed conversion or a time before 1970 becomes 0, which NewestPurchase never picks.
  // "1970-01-02T00:00:00Z" gives 86400000.
  return secs < 0 ? 0 : static_cast<int64_t>(secs) * 1000;
}

void AppendDer(std::string& out, uint8_t tag, std::string_view content) {
  out += static_cast<char>(tag);
  const size_t n = content.size();
  // DER lengths: below 128 the length is one byte; 200 is written as 81 C8 and 300 as 82 01 2C.
  // Two length bytes are the longest form here, so content must not exceed 65535 bytes.
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else if (n <= 0xff) {
    out += '\x81';
    out += static_cast<char>(n);
  } else {
    out += '\x82';
    out += static_cast<char>((n >> 8) & 0xff);
    out += static_cast<char>(n & 0xff);
  }
  out += content;
}

std::string Attr(int64_t type, std::string_view value) {
  std::string fields;
  std::string t;
  // The type is written in two bytes, high byte first: 1702 becomes 06 A6.
  t += static_cast<char>((type >> 8) & 0xff);
  t += static_cast<char>(type & 0xff);
  AppendDer(fields, crypto::kDerInteger, t);
  AppendDer(fields, crypto::kDerInteger, std::string_view("\x01", 1));
  AppendDer(fields, crypto::kDerOctetString, value);
  std::string seq;
  AppendDer(seq, crypto::kDerSequence, fields);
  return seq;
}

std::string TextValue(uint8_t tag, std::string_view text) {
  std::string v;
  AppendDer(v, tag, text);
  return v;
}

}  // namespace

Result<std::vector<ReceiptPurchase>> ReadReceiptPurchases(std::string_view receipt_base64) {
  std::string compact;
  compact.reserve(receipt_base64.size());
  for (char c : receipt_base64) {
    if (c != '\r' && c != '\n' && c != ' ' && c != '\t') compact += c;
  }
  std::optional<std::string> der = crypto::Base64Decode(compact);
  if (!der) return Error("receipt is not base64");
  Result<std::string> content = crypto::Pkcs7SignedContent(*der);
  if (!content) return Error("receipt: " + content.error().text);
  std::optional<std::vector<Attribute>> top = ReadAttributes(*content);
  if (!top) return Error("receipt: not an attribute set");
  std::vector<ReceiptPurchase> out;
  for (const Attribute& a : *top) {
    // Other receipt attributes are skipped without looking at their values.
    if (a.type != kInApp) continue;
    std::optional<std::vector<Attribute>> inner = ReadAttributes(a.value);
    // One malformed purchase fails the whole receipt rather than giving a shorter list.
    if (!inner) return Error("receipt: an in-app purchase is not an attribute set");
    ReceiptPurchase p;
    for (const Attribute& f : *inner) {
      // If a type occurs twice in a purchase, the later one wins.
      if (f.type == kTransactionId) p.transaction_id = Text(f.value);
      if (f.type == kOriginalTransactionId) p.original_transaction_id = Text(f.value);
      if (f.type == kProductId) p.product_id = Text(f.value);
      if (f.type == kPurchaseDate) p.purchase_ms = Rfc3339Ms(Text(f.value));
    }
    out.push_back(std::move(p));
  }
  return out;
}

ReceiptPurchase NewestPurchase(const std::vector<ReceiptPurchase>& purchases) {
  ReceiptPurchase newest;
  for (const auto& p : purchases) {
    // Starting from 0 with a strict comparison, times of 0, 500, 500 and 300 give the second
    // entry.
    if (p.purchase_ms > newest.purchase_ms) newest = p;
  }
  return newest;
}

std::string ReceiptContent(const std::vector<ReceiptPurchase>& purchases) {
  // An attribute that is not a purchase goes first, so the set is never empty and readers have
  // something to skip.
  std::string attrs = Attr(2, TextValue(crypto::kDerUtf8String, "bundle"));
  for (const auto& p : purchases) {
    std::string inner_attrs =
        Attr(kTransactionId, TextValue(crypto::kDerUtf8String, p.transaction_id)) +
        Attr(kOriginalTransactionId, TextValue(crypto::kDerUtf8String, p.original_transaction_id)) +
        Attr(kProductId, TextValue(crypto::kDerUtf8String, p.product_id));
    // Milliseconds are dropped: 1500 is written as 1970-01-01T00:00:01Z and reads back as 1000.
    const time_t secs = static_cast<time_t>(p.purchase_ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", &tm);
    inner_attrs += Attr(kPurchaseDate, TextValue(crypto::kDerIa5String, date));
    std::string inner;
    AppendDer(inner, crypto::kDerSet, inner_attrs);
    // The purchase's whole SET becomes the octet string of a type 17 attribute, the nesting
    // ReadReceiptPurchases opens again.
    attrs += Attr(kInApp, inner);
  }
  std::string set;
  AppendDer(set, crypto::kDerSet, attrs);
  return set;
}

}  // namespace varnholt::appstore
