// Series of the App Store's server notifications, in Default():
//   varnholt_appstore_notifications_total{type,outcome}  counter
//   varnholt_refund_beans_total                          counter (beans taken back by refunds)
//   varnholt_refund_shortfall_beans_total                counter (beans a refund could not take)
//   varnholt_refund_reversed_beans_total                 counter (beans given back by reversals)
//
// `type` is one of Apple's notification types known here, else "OTHER"; `outcome` one of the
// outcome texts of the refund records, or "unverified" and "store_failure". Thread safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace varnholt::metrics {

void RecordNotification(std::string_view type, std::string_view outcome);
void RecordRefundBeans(uint64_t taken, uint64_t shortfall);
void RecordRefundReversedBeans(uint64_t given);

}  // namespace varnholt::metrics
