/*
 * Forwards both masks to the platform's log library, so services and log sinks share one rule.
 */
#include "internal/services/identity_mask.h"

#include "platform/log/redact.h"

namespace varnholt::services {

std::string MaskIdentityNumber(std::string_view number) { return log::MaskIdentityNumber(number); }

std::string MaskName(std::string_view name) { return log::MaskName(name); }

}  // namespace varnholt::services
