// A tiny record mapper over a described record (platform/base/fields.h): its stored fields are
// its columns, in declaration order; First, Save and Count build their statements from them and
// bind every value.
//
// The first stored field is the integer primary key, assigned by the database on insert.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/base/fields.h"
#include "platform/base/source_location.h"
#include "platform/sql/sql.h"

namespace varnholt::sql {

// The stored cell conversions a record's members may use.
inline Status ScanCell(const std::optional<std::string>& cell, int64_t& out) {
  return ScanInt(cell, out);
}
inline Status ScanCell(const std::optional<std::string>& cell, uint64_t& out) {
  return ScanUint(cell, out);
}
inline Status ScanCell(const std::optional<std::string>& cell, std::string& out) {
  return ScanText(cell, out);
}

template <fields::Described R>
class Mapping {
  using Key = fields::First<R, fields::kColumn>;
  static_assert(std::is_integral_v<typename Key::type>, "the first stored field is the id");

 public:
  explicit Mapping(std::string_view table) : table_(table) {
    std::string list, sets, marks, insert_cols;
    bool first = true;
    fields::ForEach<R, fields::kColumn>([&](auto f) {
      const std::string quoted = "`" + std::string(decltype(f)::key) + "`";
      if (!list.empty()) list += ',';
      list += quoted;
      if (first) {
        first = false;
        return;
      }
      if (!sets.empty()) {
        sets += ',';
        marks += ',';
        insert_cols += ',';
      }
      sets += quoted + "=?";
      marks += '?';
      insert_cols += quoted;
    });
    select_ = "SELECT " + list + " FROM `" + table_ + "`";
    insert_ = "INSERT INTO `" + table_ + "` (" + insert_cols + ") VALUES (" + marks + ")";
    update_ = "UPDATE `" + table_ + "` SET " + sets + " WHERE `" + std::string(Key::key) + "` = ?";
  }

  const std::string& table() const { return table_; }

  // "SELECT <columns> FROM `t` WHERE <where> ORDER BY `t`.`id` LIMIT 1".
  std::string FirstSql(std::string_view where) const {
    return select_ + " WHERE " + std::string(where) + " ORDER BY `" + table_ + "`.`" +
           std::string(Key::key) + "` LIMIT 1";
  }

  // Overwrites every stored field of `rec` from row `i`; on a bad cell `rec` is unchanged.
  Status Scan(const Rows& rows, size_t i, R& rec) const {
    R copy = rec;
    Status s;
    fields::ForEach<R, fields::kColumn>([&](auto f) {
      using F = decltype(f);
      if (!s.ok()) return;
      const int at = rows.Column(F::key);
      if (at < 0) {
        s = Error("sql: result has no column `" + std::string(F::key) + "`");
        return;
      }
      s = ScanCell(rows.rows[i][static_cast<size_t>(at)], copy.*F::pointer);
    });
    if (!s.ok()) return s;
    rec = std::move(copy);
    return Ok();
  }

  // The first row (by id) meeting `where`, or the "record not found" error; `rec` is left as
  // it was unless a row was found.
  Status First(const Db& db, R& rec, const std::string& sql, const Params& args,
               SourceLocation where) const {
    auto rows = db.Find(sql, args, where);
    if (!rows.ok()) return rows.error();
    return Scan(*rows, 0, rec);
  }

  // Inserts when the primary key is zero (then sets it from the new row), else writes every
  // stored column of the row with that key.
  Status Save(const Db& db, R& rec, SourceLocation where) const {
    Params args;
    args.reserve(fields::kCount<R, fields::kColumn>);
    bool key = true;
    fields::ForEach<R, fields::kColumn>([&](auto f) {
      if (key) {
        key = false;
        return;
      }
      args.emplace_back(rec.*decltype(f)::pointer);
    });
    auto& id = rec.*Key::pointer;
    if (id != 0) {
      args.emplace_back(id);
      return db.Exec(update_, args, where).status();
    }
    auto r = db.Exec(insert_, args, where);
    if (!r.ok()) return r.error();
    id = static_cast<typename Key::type>(r->insert_id);
    return Ok();
  }

 private:
  std::string table_;
  std::string select_;
  std::string insert_;
  std::string update_;
};

// "SELECT count(*) FROM `table` WHERE <where>".
Result<int64_t> Count(const Db& db, std::string_view table, std::string_view where,
                      const Params& args, SourceLocation loc = SourceLocation::current());

}  // namespace varnholt::sql
