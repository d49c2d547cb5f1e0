// What the App Store's server notifications do to the stores: each notification is recorded
// once under its uuid (table `appstore_notification`), and a refund or revocation of a settled
// purchase takes its beans back from the player who was credited, once (table
// `appstore_refund`, a ledger row with reason "refund"); a reversal of that refund gives back
// exactly what it took, once (reason "refund reversed"). Everything of one notification is one
// transaction: recorded together with its effect, or not at all.
//
// The balance column is unsigned: a refund larger than the balance takes it to 0 (or, with
// RefundPolicy::kRecord, leaves it alone) and records the shortfall; it never wraps.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/appstore/settings.h"
#include "platform/base/error.h"
#include "platform/base/source_location.h"
#include "platform/sql/sql.h"

namespace varnholt::data {

// The notification fields that are recorded; verified before they get here.
struct AppStoreNotification {
  std::string uuid;  // notificationUUID
  std::string type;  // notificationType: REFUND, REVOKE, REFUND_REVERSED, TEST, ...
  std::string subtype;
  std::string transaction_id;  // of the signed transaction inside; empty when there is none
  std::string environment;     // Sandbox or Production
  int64_t signed_date = 0;     // ms since the epoch
};

using appstore::RefundPolicy;

// Outcome texts, stored in `appstore_notification.outcome` and used as the metric label.
namespace outcome {
inline constexpr std::string_view kRefunded = "refunded";
inline constexpr std::string_view kAlreadyRefunded = "already_refunded";
inline constexpr std::string_view kReversed = "refund_reversed";
inline constexpr std::string_view kNotRefunded = "not_refunded";  // a reversal without a refund
inline constexpr std::string_view kUnknownTransaction = "unknown_transaction";
inline constexpr std::string_view kRecorded = "recorded";    // a type that changes no balance
inline constexpr std::string_view kDuplicate = "duplicate";  // seen before: nothing changed
}  // namespace outcome

struct NotificationEffect {
  std::string outcome;     // one of the texts above
  uint64_t taken = 0;      // beans taken back (refund) or given back (reversal)
  uint64_t shortfall = 0;  // beans a refund could not take
};

// Records `n` and applies it. A store failure is an error; whether anything was applied then
// is settled before it returns (a lost COMMIT answer is looked up by the uuid), so an error
// means nothing of `n` is stored and the sender may try again.
Result<NotificationEffect> ApplyNotification(const sql::Db& db, const AppStoreNotification& n,
                                             RefundPolicy policy,
                                             SourceLocation where = SourceLocation::current());

}  // namespace varnholt::data
