/*
 * Builds the request's text form from its described fields.
 */
#include "internal/services/req.h"

#include "platform/text/form.h"

namespace varnholt::services {

text::Value Req::Form(bool by_reference) const { return text::FormOf(*this, by_reference); }

}  // namespace varnholt::services
