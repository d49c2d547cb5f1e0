/*
 * Takes App Store server notifications: checks the signed payload and the transaction nested in
 * it, applies the result to the database and answers with the outcome. Verified does all the
 * checking and returns either a filled record or an error naming the failed check; only a filled
 * record reaches ApplyNotification. The HTTP code matters as much as the body, because Apple sends
 * a notification again when it is not answered with success.
 */
#include "internal/services/notifications.h"

#include <algorithm>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "internal/data/refund.h"
#include "internal/services/store_failure.h"
#include "lib/metrics/notifications.h"
#include "pkg/appstore/settings.h"
#include "pkg/appstore/signed.h"
#include "pkg/xlog/xlog.h"
#include "platform/http/json_writer.h"

namespace varnholt::services {
namespace {

constexpr std::string_view kUnverified = "通知验证不通过";
// Apple's notifications are a few kilobytes (two signed payloads with their chains); anything
// much larger is not one, and is refused before it is parsed or verified.
constexpr size_t kMaxBody = size_t{64} * 1024;

// One program-log line per notification not taken, naming why (the failed check first).
void Refused(std::string_view what, const std::string& why) {
  xlog::logger.Raw().LogWithoutStack(log::Level::kWarn, what, {log::String("error", why)});
}

// The body's status is 0 for code 200 and 99 for any other code. An empty outcome writes data as
// null, so the refusals carry no object there.
void Answer(http::Context& c, int code, std::string_view msg, std::string_view outcome) {
  http::JsonWriter w;
  w.BeginObject().Key("status").Int(code == 200 ? 0 : 99).Key("msg").String(msg).Key("data");
  if (outcome.empty()) {
    w.Null();
  } else {
    w.BeginObject().Key("outcome").String(outcome).EndObject();
  }
  w.EndObject();
  c.JSON(code, w.Take());
}

// A missing key and a value that is not a string both come back as empty text, so callers need
// only test for emptiness.
std::string Text(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->get_string());
}

bool OneOf(const std::vector<std::string>& allowed, std::string_view v) {
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

// The notification as recorded, or the refusal naming the check that failed.
Result<data::AppStoreNotification> Verified(std::string_view body,
                                            const appstore::Settings& settings) {
  // Without root certificates no signature can be checked, so everything is refused before the
  // body is parsed.
  if (!settings.VerifiesSigned()) return Error("config: appstore.root_certs is not set");
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(body, ec);
  if (ec || !parsed.is_object()) return Error("body: not a JSON object");
  const std::string jws = Text(parsed.get_object(), "signedPayload");
  if (jws.empty()) return Error("body: no signedPayload");

  // The outer body is only an envelope; no field of the notification is read until its signature
  // has been verified. The std::nullopt and the OCSP pointer are passed the same way for the
  // nested transaction below.
  Result<boost::json::object> payload =
      appstore::VerifySigned(jws, settings.roots, std::nullopt, settings.ocsp.get());
  if (!payload) return payload.error();
  data::AppStoreNotification n;
  n.uuid = Text(*payload, "notificationUUID");
  n.type = Text(*payload, "notificationType");
  n.subtype = Text(*payload, "subtype");
  // A length of 64 passes and 65 is refused, under the same text as a missing value. The subtype
  // may be empty and is only limited in length.
  if (n.uuid.empty() || n.uuid.size() > 64) return Error("payload: no notificationUUID");
  if (n.type.empty() || n.type.size() > 64 || n.subtype.size() > 64) {
    return Error("payload: no notificationType");
  }
  // An absent or non-integer date is tolerated and leaves signed_date at its default.
  if (const boost::json::value* d = payload->if_contains("signedDate"); d && d->is_int64()) {
    n.signed_date = d->get_int64();
  }
  const boost::json::value* inner = payload->if_contains("data");
  // A TEST notification that does carry a data object is not let through here; it goes on to the
  // app and environment checks like the rest.
  if (inner == nullptr || !inner->is_object()) {
    // TEST and a few other types carry no purchase: nothing else to check.
    if (n.type == "TEST") return n;
    return Error("payload: no data");
  }
  const boost::json::object& d = inner->get_object();
  n.environment = Text(d, "environment");
  if (!OneOf(settings.rules.bundle_ids, Text(d, "bundleId"))) {
    return Error("bundle_id: " + Text(d, "bundleId") + " is not this app's");
  }
  if (!OneOf(settings.rules.environments, n.environment)) {
    return Error("environment: " + n.environment + " is not accepted");
  }
  const std::string signed_tx = Text(d, "signedTransactionInfo");
  // With no transaction attached, the record is returned with transaction_id unset, after the app
  // and environment have been checked.
  if (signed_tx.empty()) return n;
  Result<boost::json::object> tx_payload =
      appstore::VerifySigned(signed_tx, settings.roots, std::nullopt, settings.ocsp.get());
  if (!tx_payload) return tx_payload.error().Wrap("signedTransactionInfo");
  Result<appstore::SignedTransaction> tx = appstore::DecodeTransaction(*tx_payload);
  if (!tx) return tx.error().Wrap("signedTransactionInfo");
  // A refunded transaction carries its revocationDate: only the app and the environment count.
  if (!OneOf(settings.rules.bundle_ids, tx->bundleId)) {
    return Error("signedTransactionInfo: bundle_id: " + tx->bundleId + " is not this app's");
  }
  // The transaction is signed separately from the notification, so its environment is compared as
  // well: a Sandbox transaction inside a Production notification is refused even when both
  // environments are accepted.
  if (tx->environment != n.environment) {
    return Error("signedTransactionInfo: environment: " + tx->environment +
                 " differs from the notification's");
  }
  if (tx->transactionId.size() > 255) return Error("signedTransactionInfo: transactionId too long");
  n.transaction_id = tx->transactionId;
  return n;
}

}  // namespace

void AppStoreNotifications(http::Context& c, const conf::Stores& stores) {
  // A body of exactly 65536 bytes is still taken; one byte more answers 413.
  if (c.Body().size() > kMaxBody) {
    Refused("appstore notification refused",
            "body of " + std::to_string(c.Body().size()) + " bytes");
    // Refusals are counted under an empty type, since no verified type is at hand when Verified
    // fails or has not run.
    metrics::RecordNotification("", "unverified");
    Answer(c, 413, kUnverified, {});
    return;
  }
  // Holding the shared pointer keeps one set of settings alive for the whole request, so the
  // checks and the refund policy come from the same set.
  const std::shared_ptr<const appstore::Settings> settings = appstore::Current();
  Result<data::AppStoreNotification> n = Verified(c.Body(), *settings);
  if (!n) {
    // A revocation check that could not be asked is no verdict: Apple is to try again.
    if (appstore::FailedCheck(n.error()) == "ocsp_unreachable") {
      Refused("appstore notification not checked", n.error().text);
      metrics::RecordNotification("", "unverified_retry");
      Answer(c, 500, kStoreBusy, {});
      return;
    }
    Refused("appstore notification refused", n.error().text);
    metrics::RecordNotification("", "unverified");
    Answer(c, 400, kUnverified, {});
    return;
  }
  Result<data::NotificationEffect> effect =
      data::ApplyNotification(stores.db, *n, settings->refund_policy);
  // The notification passed its checks but was not applied, so 500 is answered and not 200: a
  // success would stop Apple from sending it again.
  if (!effect) {
    ReportStoreFailure(kMysql, c, effect.error());
    metrics::RecordNotification(n->type, "store_failure");
    Answer(c, 500, kStoreBusy, {});
    return;
  }
  metrics::RecordNotification(n->type, effect->outcome);
  // Bean figures are recorded for these two outcomes alone. A refund reports what was taken and
  // what could not be, a reversal a single amount; other outcomes add only to the count above.
  if (effect->outcome == data::outcome::kRefunded) {
    metrics::RecordRefundBeans(effect->taken, effect->shortfall);
  } else if (effect->outcome == data::outcome::kReversed) {
    metrics::RecordRefundReversedBeans(effect->taken);
  }
  Answer(c, 200, "done", effect->outcome);
}

}  // namespace varnholt::services
