/*
 * Runs SQL on pooled connections and writes a log entry for statements that fail, run slow or fall
 * under full logging. A single statement or script borrows a connection just for its run, while a
 * transaction holds one lease from START TRANSACTION until commit or rollback gives it up; one
 * left unfinished is rolled back on destruction. Reads outside a transaction may get a second
 * attempt on a fallback pool. Cells come back as optional text, which the Scan functions convert.
 * The log sink is process-wide state behind a mutex.
 */
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "platform/base/mutex.h"
#include "platform/log/output.h"
#include "platform/sql/literal.h"
#include "platform/sql/pool.h"
#include "platform/sql/record.h"
#include "platform/sql/retry.h"
#include "platform/sql/sql.h"
#include "platform/text/escape.h"
#include "platform/text/timefmt.h"

namespace varnholt::sql {
namespace {

Mutex sink_mu;
LogSink sink GUARDED_BY(sink_mu);  // tests only; empty means standard output

// Copies the sink under the lock but calls it after release, so a slow sink blocks no other thread
// and one that calls SetLogSink does not deadlock.
void Emit(std::string_view entry) {
  LogSink s;
  {
    MutexLock lk(sink_mu);
    s = sink;
  }
  if (s) {
    s(entry);
  } else {
    log::Emit(STDOUT_FILENO, entry);
  }
}

std::string DateTimeNow() {
  return text::FormatTime(text::LocalCivil(std::time(nullptr)), "%Y/%m/%d %H:%M:%S");
}

// Quotes, backslashes and NUL escaped as SQL writes them; every other control character as the
// log lines escape them (text::AppendControlEscaped), so a value never breaks the entry.
void AppendQuoted(std::string& out, const std::string& s) {
  out += '\'';
  // Start of the stretch not yet written; it is flushed whenever a character needs an SQL escape.
  // For a'b the quote at index 1 flushes "a", adds \' and moves run to 2, and the tail "b" follows
  // after the loop.
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char* esc = s[i] == '\'' ? "\\'" : s[i] == '\\' ? "\\\\" : s[i] == '\0' ? "\\0" : nullptr;
    if (esc == nullptr) continue;
    text::AppendControlEscaped(out, std::string_view(s).substr(run, i - run));
    out += esc;
    run = i + 1;
  }
  text::AppendControlEscaped(out, std::string_view(s).substr(run));
  out += '\'';
}

// AppendNonText writes every kind of value except text, which it reports back for quoting here.
// The index 4 must stay the string's position in the Param variant.
void AppendParam(std::string& out, const Param& p) {
  // A double that cannot be written leaves its place empty in the log line.
  if (AppendNonText(out, p.value()) == Literal::kText) AppendQuoted(out, std::get<4>(p.value()));
}

// Counts from construction on the steady clock, so a change of the system time cannot distort a
// duration.
struct Timer {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::chrono::nanoseconds elapsed() const { return std::chrono::steady_clock::now() - start; }
};

// An error takes precedence over slowness: a slow failure shows just the error text. Slow means
// strictly longer than the threshold, so 200ms against a 200ms threshold is not slow, and a
// threshold of zero or less turns the check off. The early return comes before any formatting, so
// statements that are not logged skip the cost of interpolation.
void LogStatement(bool log_all, std::chrono::nanoseconds slow, const SourceLocation& where,
                  std::chrono::nanoseconds elapsed, uint64_t rows, std::string_view sql,
                  const Params& args, const Error* error) {
  const bool is_slow = slow.count() > 0 && elapsed > slow;
  if (error == nullptr && !is_slow && !log_all) return;
  std::string e = DateTimeNow();
  e += ' ';
  e += where.file_name();
  e += ':';
  e += std::to_string(where.line());
  if (error != nullptr) {
    e += ' ';
    e += text::EscapeControls(error->text);  // the server may quote a value in it
  } else if (is_slow) {
    e += " SLOW SQL >= " + WholeUnitText(slow);
  }
  char ms[48];
  // Nanoseconds to milliseconds with three decimals: 1234567 prints as [1.235ms].
  std::snprintf(ms, sizeof ms, "\n[%.3fms] ", static_cast<double>(elapsed.count()) / 1e6);
  e += ms;
  e += "[rows:" + std::to_string(error != nullptr ? 0 : rows) + "] ";
  e += Interpolate(sql, args);
  e += '\n';
  Emit(e);
}

const Error& NotOpen() {
  static const Error e(ErrorKind::kClosed, "sql: database is not open");
  return e;
}

// Local to this file, so Tx::Run takes it as an int and casts it back.
enum class Kind { kExec, kQuery, kFind };

// One statement on a connection, with the not-found rule of Find and the log entry.
Result<ExecResult> RunOn(Connection& conn, Kind kind, std::string_view sql, const Params& args,
                         Rows* rows) {
  Result<ExecResult> r = conn.Run(sql, args, kind == Kind::kExec ? nullptr : rows);
  // A Find that succeeds with no rows becomes an error here, below the callers' logging, so it is
  // logged as a failure too. Find must pass a non-null rows.
  if (r.ok() && kind == Kind::kFind && rows->empty())
    return Error(ErrorKind::kNotFound, std::string(kRecordNotFound));
  return r;
}

}  // namespace

// The match is exact, including case. With duplicate names the first column wins, and -1 means
// there is none.
int Rows::Column(std::string_view name) const {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] == name) return static_cast<int>(i);
  }
  return -1;
}

// NULL reads as 0. The whole cell must be a number in range: "12a", "+5" and an empty string all
// fail, and then out keeps its old value.
Status ScanInt(const std::optional<std::string>& cell, int64_t& out) {
  if (!cell) {
    out = 0;
    return Ok();
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(cell->data(), cell->data() + cell->size(), v);
  if (ec != std::errc() || end != cell->data() + cell->size()) {
    return Error("sql: cannot read \"" + *cell + "\" as a signed integer");
  }
  out = v;
  return Ok();
}

// Same rules as ScanInt, but a minus sign is rejected as well, so "-1" fails instead of wrapping
// round.
Status ScanUint(const std::optional<std::string>& cell, uint64_t& out) {
  if (!cell) {
    out = 0;
    return Ok();
  }
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(cell->data(), cell->data() + cell->size(), v);
  if (ec != std::errc() || end != cell->data() + cell->size()) {
    return Error("sql: cannot read \"" + *cell + "\" as an unsigned integer");
  }
  out = v;
  return Ok();
}

// Never fails, and the caller cannot tell NULL from an empty string afterwards.
Status ScanText(const std::optional<std::string>& cell, std::string& out) {
  out = cell ? *cell : std::string();
  return Ok();
}

// Returns the previous sink, so a test can put it back when done.
LogSink SetLogSink(LogSink s) {
  MutexLock lk(sink_mu);
  std::swap(sink, s);
  return s;
}

// Builds the text for the log entry. A '?' inside quotes is not a placeholder: a = ? AND b = '?'
// with the argument 7 becomes a = 7 AND b = '?'. Placeholders beyond the arguments stay as '?',
// and surplus arguments are ignored.
std::string Interpolate(std::string_view sql, const Params& args) {
  std::string out;
  out.reserve(sql.size() + 16 * args.size());
  size_t next = 0;
  char quote = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    const char ch = sql[i];
    if (quote != 0) {
      out += ch;
      // The character after a backslash is copied unseen, so an escaped quote does not end the
      // string. Between backticks a backslash is an ordinary character. A doubled quote needs no
      // case of its own: it closes the string and reopens it at once.
      if (ch == '\\' && quote != '`' && i + 1 < sql.size()) {
        out += sql[++i];
      } else if (ch == quote) {
        quote = 0;
      }
      continue;
    }
    if (ch == '\'' || ch == '"' || ch == '`') {
      quote = ch;
      out += ch;
    } else if (ch == '?' && next < args.size()) {
      AppendParam(out, args[next++]);
    } else {
      out += ch;
    }
  }
  return out;
}

Result<Db> Db::Open(std::string_view dsn, Options options, SourceLocation where) {
  auto parsed = ParseDsn(dsn);
  // A DSN that does not parse skips the pool and carries its error on, so both failures share the
  // log entry below.
  auto pool = parsed.ok() ? Pool::Open(std::move(*parsed), std::move(options))
                          : Result<std::shared_ptr<Pool>>(parsed.error());
  if (!pool.ok()) {
    Emit(DateTimeNow() + " " + where.file_name() + ":" + std::to_string(where.line()) +
         " failed to initialize database, got error " + pool.error().text + "\n");
    return pool.error();
  }
  Db db;
  db.pool_ = std::move(*pool);
  return db;
}

bool Db::is_open() const { return pool_ && !pool_->closed(); }

void Db::SetConnMaxIdleTime(std::chrono::nanoseconds d) const {
  if (pool_) pool_->SetMaxIdleTime(d);
}

void Db::SetConnMaxLifetime(std::chrono::nanoseconds d) const {
  if (pool_) pool_->SetMaxLifetime(d);
}

PoolStats Db::Stats() const { return pool_ ? pool_->Stats() : PoolStats{}; }

namespace {

// The timer starts before Acquire, so the logged time includes waiting for a connection. The lease
// ends with its block, before the entry is written, so logging holds no connection. A null pool or
// a failed Acquire is logged like a failed statement.
Result<ExecResult> RunPooled(const std::shared_ptr<Pool>& pool, bool log_all, Kind kind,
                             std::string_view sql, const Params& args, Rows* rows,
                             const SourceLocation& where) {
  Timer timer;
  Result<ExecResult> r = NotOpen();
  if (pool) {
    auto lease = pool->Acquire();
    if (lease.ok()) {
      r = RunOn((*lease)->conn(), kind, sql, args, rows);
    } else {
      r = lease.error();
    }
  }
  const auto slow = pool ? pool->options().slow_threshold : std::chrono::nanoseconds(0);
  LogStatement(log_all, slow, where, timer.elapsed(), r.ok() ? r->rows_affected : 0, sql, args,
               r.ok() ? nullptr : &r.error());
  return r;
}

}  // namespace

// Uses the main pool alone; the fallback is for reads.
Result<ExecResult> Db::Exec(std::string_view sql, const Params& args, SourceLocation where) const {
  return RunPooled(pool_, log_all_, Kind::kExec, sql, args, nullptr, where);
}

namespace {

// Nothing of a read was answered: another node may serve it.
bool Unanswered(const Error& e) { return Classify(e, /*committing=*/false) == Next::kRetry; }

}  // namespace

Result<Rows> Db::Query(std::string_view sql, const Params& args, SourceLocation where) const {
  Rows rows;
  auto r = RunPooled(pool_, log_all_, Kind::kQuery, sql, args, &rows, where);
  if (!r.ok() && fallback_ && Unanswered(r.error())) {
    // Drops whatever the first attempt left, so the result comes from one pool only. Each attempt
    // writes its own log entry.
    rows = Rows();
    r = RunPooled(fallback_, log_all_, Kind::kQuery, sql, args, &rows, where);
  }
  if (!r.ok()) return r.error();
  return rows;
}

Result<Rows> Db::Find(std::string_view sql, const Params& args, SourceLocation where) const {
  Rows rows;
  auto r = RunPooled(pool_, log_all_, Kind::kFind, sql, args, &rows, where);
  if (!r.ok() && fallback_ && Unanswered(r.error())) {
    rows = Rows();
    r = RunPooled(fallback_, log_all_, Kind::kFind, sql, args, &rows, where);
  }
  if (!r.ok()) return r.error();
  return rows;
}

Result<std::vector<StepResult>> Db::Script(std::string_view sql, const Params& args,
                                           SourceLocation where) const {
  Timer timer;
  Result<std::vector<StepResult>> r = NotOpen();
  if (pool_) {
    auto lease = pool_->Acquire();
    if (lease.ok()) {
      r = (*lease)->conn().Script(sql, args);
    } else {
      r = lease.error();
    }
  }
  uint64_t rows = 0;
  if (r.ok()) {
    // The entry shows the sum over all steps: steps of 2, 0 and 3 rows log as 5.
    for (const StepResult& step : *r) rows += step.rows_affected;
  }
  LogStatement(log_all_, pool_ ? pool_->options().slow_threshold : std::chrono::nanoseconds(0),
               where, timer.elapsed(), rows, sql, args, r.ok() ? nullptr : &r.error());
  return r;
}

Result<Tx> Db::Begin(SourceLocation where) const {
  if (!pool_) return NotOpen();
  Timer timer;
  auto lease = pool_->Acquire();
  Status s;
  if (!lease.ok()) {
    s = lease.error();
  } else {
    s = (*lease)->conn().Simple("START TRANSACTION");
  }
  // A start that is slow but succeeds is logged only under full logging.
  if (!s.ok() || log_all_) {
    LogStatement(log_all_, pool_->options().slow_threshold, where, timer.elapsed(), 0,
                 "START TRANSACTION", {}, s.ok() ? nullptr : &s.error());
  }
  if (!s.ok()) return s.error();
  // The lease moves into the transaction, so every later statement runs on the connection that
  // started it.
  return Tx(pool_, std::move(*lease), log_all_);
}

Status Db::Close() const {
  if (!pool_) return NotOpen();
  return pool_->Close();
}

Tx::Tx(std::shared_ptr<Pool> pool, std::unique_ptr<Lease> lease, bool log_all)
    : pool_(std::move(pool)), lease_(std::move(lease)), log_all_(log_all) {}

// The source is left with a null lease, so its destructor rolls nothing back.
Tx::Tx(Tx&&) noexcept = default;

Tx& Tx::operator=(Tx&& other) noexcept {
  // The transaction held so far must end before its lease is overwritten. Self-assignment is
  // skipped, as it would roll back the live transaction.
  if (this != &other) {
    (void)Rollback();  // a failed rollback marks the connection broken, so the pool drops it
    pool_ = std::move(other.pool_);
    lease_ = std::move(other.lease_);
    log_all_ = other.log_all_;
  }
  return *this;
}

Tx::~Tx() {
  if (lease_) (void)Rollback();  // as in the move: a failure drops the connection
}

namespace {

const Error& TxDone() {
  static const Error e("sql: transaction has already been committed or rolled back");
  return e;
}

}  // namespace

// Once the lease is gone, every call returns the TxDone error. A pool closed in the meantime stops
// further statements, though the lease is still held. pool_ is null after a move, hence the check
// before its options are read.
Result<ExecResult> Tx::Run(int kind, std::string_view sql, const Params& args, Rows* rows,
                           const SourceLocation& where) {
  Timer timer;
  Result<ExecResult> r = TxDone();
  if (lease_ && pool_->closed()) {
    r = Error(ErrorKind::kClosed, "sql: database is closed");
  } else if (lease_) {
    r = RunOn(lease_->conn(), static_cast<Kind>(kind), sql, args, rows);
  }
  LogStatement(log_all_, pool_ ? pool_->options().slow_threshold : std::chrono::nanoseconds(0),
               where, timer.elapsed(), r.ok() ? r->rows_affected : 0, sql, args,
               r.ok() ? nullptr : &r.error());
  return r;
}

Result<ExecResult> Tx::Exec(std::string_view sql, const Params& args, SourceLocation where) {
  return Run(static_cast<int>(Kind::kExec), sql, args, nullptr, where);
}

Result<Rows> Tx::Query(std::string_view sql, const Params& args, SourceLocation where) {
  Rows rows;
  auto r = Run(static_cast<int>(Kind::kQuery), sql, args, &rows, where);
  if (!r.ok()) return r.error();
  return rows;
}

Result<Rows> Tx::Find(std::string_view sql, const Params& args, SourceLocation where) {
  Rows rows;
  auto r = Run(static_cast<int>(Kind::kFind), sql, args, &rows, where);
  if (!r.ok()) return r.error();
  return rows;
}

Status Tx::Commit(SourceLocation where) {
  if (!lease_) return TxDone();
  Timer timer;
  // Taking the lease out first ends the transaction whatever the outcome: a later Commit or
  // Rollback gets TxDone, and the destructor does nothing.
  std::unique_ptr<Lease> lease = std::move(lease_);
  Status s = lease->conn().Simple("COMMIT");
  if (!s.ok()) {
    LogStatement(log_all_, pool_->options().slow_threshold, where, timer.elapsed(), 0, "COMMIT", {},
                 &s.error());
  }
  // A broken connection is not reused, so it needs no ROLLBACK. The caller gets the COMMIT error
  // even when the rollback succeeds.
  if (!s.ok() && !lease->conn().broken()) {
    // Leave no half-finished transaction on a connection that goes back to the pool.
    if (!lease->conn().Simple("ROLLBACK").ok()) lease->conn().MarkBroken();
  }
  return s;
}

Status Tx::Rollback() {
  if (!lease_) return TxDone();
  std::unique_ptr<Lease> lease = std::move(lease_);
  Status s = lease->conn().Simple("ROLLBACK");
  if (!s.ok()) lease->conn().MarkBroken();
  return s;
}

}  // namespace varnholt::sql

namespace varnholt::sql {

// The table and the condition become part of the SQL text as they stand, so values belong in args,
// with '?' in the condition. The condition must not be empty, since WHERE needs an expression; "1"
// counts every row.
Result<int64_t> Count(const Db& db, std::string_view table, std::string_view where,
                      const Params& args, SourceLocation loc) {
  std::string q = "SELECT count(*) FROM `";
  q += table;
  q += "` WHERE ";
  q += where;
  auto rows = db.Query(q, args, loc);
  if (!rows.ok()) return rows.error();
  int64_t n = 0;
  if (rows->empty() || rows->rows[0].empty()) return Error("sql: count returned no row");
  if (Status s = ScanInt(rows->rows[0][0], n); !s.ok()) return s.error();
  return n;
}

}  // namespace varnholt::sql
