// Whether the process is stopping: set when the stop begins, read by the readiness probe so
// that a balancer takes the instance out before its listener closes.
#pragma once

namespace varnholt::service {

void SetDraining(bool draining);
bool Draining();

}  // namespace varnholt::service
