// Reconciliation of the bean ledger with the balances and the settled orders, for the operator
// command `varnholt ledger-check`. Whole-table reads (the orders always: they are found by a scan):
// run it off-peak on a large database, on a handle whose read time-out allows for that.
#pragma once

#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/sql/sql.h"

namespace varnholt::data {

struct LedgerCheck {
  // One line per mismatch, naming the ids: a balance that is not the sum of its player's
  // deltas, ledger rows of a player row that is gone, a settled order without its settlement
  // row (settled after the ledger began), a settlement row whose order is not settled, is
  // settled twice or credits another amount than its award, a refund whose ledger rows and
  // shortfall do not net its order's credit to zero.
  std::vector<std::string> mismatches;
  // Players with a balance and no ledger row yet: their balance predates the ledger, and their
  // first change opens it. Orders settled before the ledger began likewise.
  std::vector<std::string> unopened;
};

// `strict`: every player and settled order is expected to be in the ledger (a database that
// never ran an older version), so the unopened ones count as mismatches too. `openids`, when
// not empty, limits the check to those players and their orders.
Result<LedgerCheck> CheckLedger(const sql::Db& db, bool strict,
                                const std::vector<std::string>& openids = {});

}  // namespace varnholt::data
