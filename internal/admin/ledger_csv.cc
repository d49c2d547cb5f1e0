/*
 * Exports ledger rows as a CSV download, for one player or for a time range. LedgerCsv validates
 * the query, reads the rows, writes the audit row and only then sends the data, so an export whose
 * audit row fails is answered with 503 and no rows. Moment normalises the range's ends, and Csv
 * builds the body with Field doing the quoting.
 */
#include <string>
#include <vector>

#include "internal/admin/admin.h"
#include "internal/admin/call.h"
#include "internal/data/ledger.h"
#include "internal/data/user.h"
#include "platform/http/json_writer.h"

namespace varnholt::admin {
namespace {

// Rows in one export; a longer history is exported by time range, in parts.
constexpr size_t kMaxRows = 100000;

// A field as RFC 4180 writes it. A text that a spreadsheet would run as a formula gets a
// leading "'" (the export is for people who open it in one).
void Field(std::string& out, std::string_view s, bool text) {
  // Callers pass `text` as false for ids, times and deltas, so a delta of -5 stays -5, while a
  // reason of "-5" is written as "'-5" in quotes.
  const bool formula =
      text && !s.empty() &&
      (s[0] == '=' || s[0] == '+' || s[0] == '-' || s[0] == '@' || s[0] == '\t' || s[0] == '\r');
  // A guarded formula is quoted even without a special character: =A1 becomes "'=A1".
  const bool quote = formula || s.find_first_of(",\"\r\n") != std::string_view::npos;
  if (!quote) {
    out.append(s);
    return;
  }
  out += '"';
  if (formula) out += '\'';
  for (char ch : s) {
    // A quote inside a quoted field is doubled: 5" nail becomes "5"" nail".
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
}

std::string Csv(const std::vector<data::LedgerRow>& rows) {
  // The header names and the fields appended below must keep the same order and count.
  std::string out =
      "id,created_at,user_id,openid,delta,balance,reason,reference,idempotency_key,instance_id,"
      "shortfall\r\n";
  for (const data::LedgerRow& r : rows) {
    Field(out, r.Id, false);
    out += ',';
    Field(out, r.CreatedAt, false);
    out += ',' + std::to_string(r.UserId) + ',';
    Field(out, r.Openid, true);
    out += ',';
    Field(out, r.Delta, false);
    out += ',' + std::to_string(r.Balance) + ',';
    Field(out, r.Reason, true);
    out += ',';
    Field(out, r.Reference, true);
    out += ',';
    Field(out, r.IdempotencyKey, true);
    out += ',' + std::to_string(r.InstanceId) + ',' + std::to_string(r.Shortfall) + "\r\n";
  }
  return out;
}

// "YYYY-MM-DD" or "YYYY-MM-DD hh:mm:ss" (a "T" for the blank too), as the database compares it.
std::string Moment(std::string_view s) {
  // The bounds check makes a text that is too short fail instead of being read past its end.
  auto digits = [&](size_t from, size_t n) {
    for (size_t i = from; i < from + n; ++i) {
      if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    }
    return true;
  };
  const bool date =
      s.size() >= 10 && digits(0, 4) && s[4] == '-' && digits(5, 2) && s[7] == '-' && digits(8, 2);
  if (!date) return "";
  // A bare date means its midnight, for `to` as well: to=2024-05-02 ends the range at the start of
  // that day, not at its end.
  if (s.size() == 10) return std::string(s) + " 00:00:00";
  if (s.size() == 19 && (s[10] == ' ' || s[10] == 'T') && digits(11, 2) && s[13] == ':' &&
      digits(14, 2) && s[16] == ':' && digits(17, 2)) {
    std::string out(s);
    out[10] = ' ';
    return out;
  }
  // LedgerCsv takes "" as a missing bound, so a malformed time ends in the same 400 as an absent
  // one.
  return "";
}

}  // namespace

void LedgerCsv(http::Context& c, const conf::Stores& stores) {
  AuditEntry e = StartEntry(c, "ledger.export");
  const std::string openid(c.Query("openid"));
  const std::string from = Moment(c.Query("from"));
  const std::string to = Moment(c.Query("to"));
  // The range is recorded as the caller typed it, so the trail also shows a bound that Moment
  // rejected.
  http::JsonWriter args;
  args.BeginObject()
      .Key("openid")
      .String(openid)
      .Key("from")
      .String(c.Query("from"))
      .Key("to")
      .String(c.Query("to"))
      .EndObject();
  e.arguments = args.Take();

  Result<std::vector<data::LedgerRow>> rows = std::vector<data::LedgerRow>{};
  // An openid wins over a range: with both given, from and to are recorded but do not narrow the
  // rows.
  if (!openid.empty()) {
    e.target = openid;
    data::User user;
    user.Openid = openid;
    Status found = user.One(stores.db);
    if (sql::LookupFailed(found)) {
      return Finish(c, stores, e, 503, "database: " + found.error().text);
    }
    // A player who does not exist is no failed look-up; it shows as an Id still 0.
    if (user.Id == 0) return Finish(c, stores, e, 404, "no player found");
    rows = data::LedgerOfPlayer(stores.db, user.Id, kMaxRows);
  } else if (!from.empty() && !to.empty()) {
    e.target = from + " - " + to;
    rows = data::LedgerBetween(stores.db, from, to, kMaxRows);
  } else {
    return Finish(c, stores, e, 400,
                  "give openid, or from and to (YYYY-MM-DD or YYYY-MM-DD hh:mm:ss)");
  }
  if (!rows.ok()) return Finish(c, stores, e, 503, "database: " + rows.error().text);

  e.outcome = "ok: " + std::to_string(rows->size()) + " rows";
  // A result of exactly kMaxRows is marked too, because the count alone cannot tell a complete one
  // from a cut one.
  if (rows->size() >= kMaxRows) {
    e.outcome += " (cut at the limit)";
    c.SetHeader("X-Ledger-Truncated", "true");
  }
  // Audits directly instead of through Finish, whose successful answer is JSON and not CSV.
  if (Status st = Audit(stores.db, e); !st.ok()) {
    AnswerError(c, 503, "the audit row could not be written: " + st.error().text);
    return;
  }
  c.SetHeader("Content-Disposition", "attachment; filename=\"ledger.csv\"");
  c.Data(200, "text/csv; charset=utf-8", Csv(*rows));
}

}  // namespace varnholt::admin
