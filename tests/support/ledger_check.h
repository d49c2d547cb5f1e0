// Runs the built program's reconciliation (`varnholt ledger-check --strict`) over the players
// a test made, for the end of a test that broke writes on purpose.
#pragma once

#include <string>
#include <vector>

#include "tests/support/stack.h"

namespace varnholt::testing {

// Empty when the ledger agrees with every balance and settled order of `openids`; otherwise
// what the command printed (its mismatches), or why it could not run.
std::string LedgerMismatches(const std::vector<std::string>& openids,
                             const StackSettings& stack = StackFromEnv());

}  // namespace varnholt::testing
