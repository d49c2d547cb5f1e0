/*
 * Counts App Store notifications and the beans that refunds move, as Prometheus counters in the
 * default registry. The first record call registers all four metrics together through F(); later
 * calls reuse the same references and only increment.
 */
#include "lib/metrics/notifications.h"

#include <array>
#include <string>

#include <prometheus/counter.h>

#include "lib/metrics/registry.h"

namespace varnholt::metrics {
namespace {

// Apple's notification types; anything else is counted as OTHER so that a new type never
// grows the label set unbounded.
constexpr std::array<std::string_view, 20> kTypes = {"CONSUMPTION_REQUEST",
                                                     "DID_CHANGE_RENEWAL_PREF",
                                                     "DID_CHANGE_RENEWAL_STATUS",
                                                     "DID_FAIL_TO_RENEW",
                                                     "DID_RENEW",
                                                     "EXPIRED",
                                                     "EXTERNAL_PURCHASE_TOKEN",
                                                     "GRACE_PERIOD_EXPIRED",
                                                     "OFFER_REDEEMED",
                                                     "ONE_TIME_CHARGE",
                                                     "PRICE_INCREASE",
                                                     "REFUND",
                                                     "REFUND_DECLINED",
                                                     "REFUND_REVERSED",
                                                     "RENEWAL_EXTENDED",
                                                     "RENEWAL_EXTENSION",
                                                     "REVOKE",
                                                     "SUBSCRIBED",
                                                     "TEST",
                                                     "METADATA_UPDATE"};

// The member initialisers do the registering when the object is built. The three bean counters get
// their single label-less series at once and so start at 0, while notifications gains a series for
// each pair of labels as it first occurs.
struct Families {
  prometheus::Family<prometheus::Counter>& notifications =
      prometheus::BuildCounter()
          .Name("varnholt_appstore_notifications_total")
          .Help("App Store server notifications by type and outcome")
          .Register(Default().Families());
  prometheus::Counter& taken = prometheus::BuildCounter()
                                   .Name("varnholt_refund_beans_total")
                                   .Help("Beans taken back from players by refunds")
                                   .Register(Default().Families())
                                   .Add({});
  prometheus::Counter& shortfall =
      prometheus::BuildCounter()
          .Name("varnholt_refund_shortfall_beans_total")
          .Help("Beans refunds could not take back because the balance did not cover them")
          .Register(Default().Families())
          .Add({});
  prometheus::Counter& reversed = prometheus::BuildCounter()
                                      .Name("varnholt_refund_reversed_beans_total")
                                      .Help("Beans given back by reversed refunds")
                                      .Register(Default().Families())
                                      .Add({});
};

Families& F() {
  // The language runs this initialisation once even when first calls race, and the object is never
  // destroyed, so recording during shutdown still finds it.
  static Families* f = new Families();  // NOLINT: intentionally immortal, as Default()
  return *f;
}

}  // namespace

void RecordNotification(std::string_view type, std::string_view outcome) {
  // The comparison is exact: "REFUND" keeps its name, "refund" is counted as OTHER.
  std::string_view label = "OTHER";
  for (std::string_view known : kTypes) {
    if (known == type) label = known;
  }
  // Add returns the existing counter when the labels are already known. The outcome is not checked
  // against a list, so callers must pass texts from a small fixed set or the number of series
  // grows.
  F().notifications.Add({{"type", std::string(label)}, {"outcome", std::string(outcome)}})
      .Increment();
}

// Both parts of one refund are passed together: 100 beans against a balance that covers 70 are
// recorded as 70 and 30. Counters hold doubles, which are exact for whole numbers up to
// 9007199254740992.
void RecordRefundBeans(uint64_t taken, uint64_t shortfall) {
  F().taken.Increment(static_cast<double>(taken));
  F().shortfall.Increment(static_cast<double>(shortfall));
}

// A counter can only rise, so a reversal does not lower the beans taken. After 70 taken and 70
// given back both counters show 70, and the net amount is their difference.
void RecordRefundReversedBeans(uint64_t given) {
  F().reversed.Increment(static_cast<double>(given));
}

}  // namespace varnholt::metrics
