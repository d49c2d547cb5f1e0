// A tiny record mapper: a record type declares its table and the column of each stored field;
// First, Save and Count build their statements from that and bind every value.
//
// The first column is the primary key `id`, assigned by the database on insert.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/sql/sql.h"

namespace varnholt::sql {

template <typename R>
struct Column {
  std::string_view name;
  std::variant<int64_t R::*, uint64_t R::*, std::string R::*> field;
};

template <typename R>
class Mapping {
 public:
  Mapping(std::string_view table, std::vector<Column<R>> columns)
      : table_(table), columns_(std::move(columns)) {
    std::string list, sets, marks;
    for (size_t i = 0; i < columns_.size(); ++i) {
      const std::string quoted = "`" + std::string(columns_[i].name) + "`";
      if (i > 0) list += ',';
      list += quoted;
      if (i == 0) continue;
      if (i > 1) {
        sets += ',';
        marks += ',';
        insert_cols_ += ',';
      }
      sets += quoted + "=?";
      marks += '?';
      insert_cols_ += quoted;
    }
    select_ = "SELECT " + list + " FROM `" + table_ + "`";
    insert_ = "INSERT INTO `" + table_ + "` (" + insert_cols_ + ") VALUES (" + marks + ")";
    update_ = "UPDATE `" + table_ + "` SET " + sets + " WHERE `" + std::string(columns_[0].name) +
              "` = ?";
  }

  const std::string& table() const { return table_; }

  // "SELECT <columns> FROM `t` WHERE <where> ORDER BY `t`.`id` LIMIT 1".
  std::string FirstSql(std::string_view where) const {
    return select_ + " WHERE " + std::string(where) + " ORDER BY `" + table_ + "`.`" +
           std::string(columns_[0].name) + "` LIMIT 1";
  }

  // Overwrites every stored field of `rec` from row `i`; on a bad cell `rec` is unchanged.
  Status Scan(const Rows& rows, size_t i, R& rec) const {
    R copy = rec;
    for (const Column<R>& c : columns_) {
      const int at = rows.Column(c.name);
      if (at < 0) return Error("sql: result has no column `" + std::string(c.name) + "`");
      const std::optional<std::string>& cell = rows.rows[i][static_cast<size_t>(at)];
      Status s;
      if (auto p = std::get_if<int64_t R::*>(&c.field)) s = ScanInt(cell, copy.**p);
      if (auto p = std::get_if<uint64_t R::*>(&c.field)) s = ScanUint(cell, copy.**p);
      if (auto p = std::get_if<std::string R::*>(&c.field)) s = ScanText(cell, copy.**p);
      if (!s.ok()) return s;
    }
    rec = std::move(copy);
    return Ok();
  }

  // The first row (by id) meeting `where`, or the "record not found" error; `rec` is left as
  // it was unless a row was found.
  Status First(const Db& db, R& rec, const std::string& sql, const Params& args,
               std::source_location where) const {
    auto rows = db.Find(sql, args, where);
    if (!rows.ok()) return rows.error();
    return Scan(*rows, 0, rec);
  }

  // Inserts when the primary key is zero (then sets it from the new row), else writes every
  // stored column of the row with that key.
  Status Save(const Db& db, R& rec, std::source_location where) const {
    Params args;
    args.reserve(columns_.size());
    for (size_t i = 1; i < columns_.size(); ++i) args.push_back(Get(rec, columns_[i]));
    const Param key = Get(rec, columns_[0]);
    const bool fresh = std::visit(
        [](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, int64_t> || std::is_same_v<V, uint64_t>) {
            return v == 0;
          } else {
            return false;
          }
        },
        key.value());
    if (!fresh) {
      args.push_back(key);
      return db.Exec(update_, args, where).status();
    }
    auto r = db.Exec(insert_, args, where);
    if (!r.ok()) return r.error();
    const auto& pk = columns_[0].field;
    if (auto p = std::get_if<int64_t R::*>(&pk)) rec.** p = static_cast<int64_t>(r->insert_id);
    if (auto p = std::get_if<uint64_t R::*>(&pk)) rec.** p = r->insert_id;
    return Ok();
  }

 private:
  static Param Get(const R& rec, const Column<R>& c) {
    return std::visit([&rec](auto p) { return Param(rec.*p); }, c.field);
  }

  std::string table_;
  std::vector<Column<R>> columns_;
  std::string insert_cols_;
  std::string select_;
  std::string insert_;
  std::string update_;
};

// "SELECT count(*) FROM `table` WHERE <where>".
Result<int64_t> Count(const Db& db, std::string_view table, std::string_view where,
                      const Params& args,
                      std::source_location loc = std::source_location::current());

}  // namespace varnholt::sql
