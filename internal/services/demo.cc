/*
 * Answers with a constant; the escaped quotes make it a JSON string.
 */
#include "internal/services/demo.h"

namespace varnholt::services {

void Demo(http::Context& c) { c.JSON(200, "\"kk\""); }

}  // namespace varnholt::services
