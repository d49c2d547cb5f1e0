/*
 * Holds one process-wide atomic flag, so threads may set and read it without a lock.
 */
#include "platform/service/drain.h"

#include <atomic>

namespace varnholt::service {
namespace {
std::atomic<bool> g_draining{false};
}  // namespace

void SetDraining(bool draining) { g_draining.store(draining, std::memory_order_relaxed); }
bool Draining() { return g_draining.load(std::memory_order_relaxed); }

}  // namespace varnholt::service
