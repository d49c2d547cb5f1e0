// One described record, and the column mapping, printed form, binding and JSON writing that
// are derived from its field list and notes.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/fields.h"
#include "platform/http/bind.h"
#include "platform/http/json_record.h"
#include "platform/sql/record.h"
#include "platform/text/form.h"
#include "tests/support/test_request.h"

namespace varnholt {
namespace {

// Checks that one list of fields, with its notes, gives matching names to the SQL mapping, the
// printed form, the JSON writer and the request binder. Sample is the main record and nests Part;
// Params and Texts are smaller records used for binding. The pointer argument of FieldNotes has no
// name and only selects the overload for a record type. The tests share no state: each builds its
// own record, often through Filled, and compares the exact output.
struct Part {
  int64_t Level = 0;
  std::string TagName;
};
BOOST_DESCRIBE_STRUCT(Part, (), (Level, TagName))

std::string Hide(std::string_view s) { return s.empty() ? "" : std::string(s.substr(0, 1)) + "**"; }

// Mixes members without a note, which take part everywhere under a snake_case key, with members
// whose notes below change the key, the mask or the uses.
struct Sample {
  uint64_t Id = 0;
  std::string OrderId;
  std::string AppID;
  std::string Secret;  // printed masked, never stored
  int64_t IsAuth = 0;
  std::string CurReceipt;     // a key of another service
  std::vector<int64_t> Seen;  // memory only
  Part Inner;
  bool internal = false;  // nowhere
};
BOOST_DESCRIBE_STRUCT(Sample, (),
                      (Id, OrderId, AppID, Secret, IsAuth, CurReceipt, Seen, Inner, internal))
constexpr auto FieldNotes(const Sample*) {
  // Notes find their member by its name as a string, so renaming a member means changing its note
  // too. Skip flags combine with |, and a use that is not skipped stays on: Secret has no column
  // but is still written to JSON.
  return std::array{
      fields::Note{.member = "Secret", .skip = fields::kColumn, .mask = &Hide},
      fields::Note{.member = "CurReceipt", .key = "curReceipt"},
      fields::Note{.member = "Seen", .skip = fields::kColumn | fields::kBind},
      fields::Note{.member = "Inner", .skip = fields::kColumn | fields::kBind},
      fields::Note{.member = "internal", .skip = fields::kAll},
  };
}

// The angle brackets in OrderId show the JSON escaping, and the empty CurReceipt shows how an
// empty string prints.
Sample Filled() {
  Sample s;
  s.Id = 7;
  s.OrderId = "o<1>";
  s.AppID = "app";
  s.Secret = "hunter2";
  s.IsAuth = -1;
  s.CurReceipt = "";
  s.Seen = {15, 60};
  s.Inner = {3, "t"};
  s.internal = true;
  return s;
}

TEST(Fields, KeysAreSnakeCaseUnlessNoted) {
  std::vector<std::string> keys;
  // The key belongs to the type of f, so the walk needs no Sample object.
  fields::ForEach<Sample, fields::kJson>([&](auto f) { keys.emplace_back(decltype(f)::key); });
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "order_id", "app_id", "secret", "is_auth",
                                            "curReceipt", "seen", "inner"}));
  // Nine members less Secret, Seen, Inner and internal leave five columns, checked at compile
  // time.
  static_assert(fields::kCount<Sample, fields::kColumn> == 5);
  static_assert(fields::First<Sample, fields::kColumn>::key == "id");
}

TEST(Fields, ColumnMappingReadsOnlyStoredFields) {
  const sql::Mapping<Sample> m("sample");
  EXPECT_EQ(m.FirstSql("order_id = ?"),
            "SELECT `id`,`order_id`,`app_id`,`is_auth`,`curReceipt` FROM `sample` WHERE "
            "order_id = ? ORDER BY `sample`.`id` LIMIT 1");

  sql::Rows rows;
  // The order differs from the SELECT list, so Scan has to match cells to fields by column name.
  rows.columns = {"curReceipt", "id", "order_id", "app_id", "is_auth"};
  rows.rows = {{"r", "9", "o", std::nullopt, "1"}, {"r", "x", "o", "a", "1"}};
  // Starting from a filled record shows both what Scan overwrites and what it leaves.
  Sample s = Filled();
  ASSERT_TRUE(m.Scan(rows, 0, s).ok());
  EXPECT_EQ(s.Id, 9u);
  EXPECT_EQ(s.OrderId, "o");
  EXPECT_EQ(s.AppID, "");  // NULL reads as the zero value
  EXPECT_EQ(s.IsAuth, 1);
  EXPECT_EQ(s.CurReceipt, "r");
  EXPECT_EQ(s.Secret, "hunter2");  // not stored: left alone

  // A bad cell or a missing column leaves the record as it was.
  EXPECT_FALSE(m.Scan(rows, 1, s).ok());
  // The 9 is from row 0; the "x" in row 1 is not a number.
  EXPECT_EQ(s.Id, 9u);
  rows.columns[0] = "other";
  Status missing = m.Scan(rows, 0, s);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "sql: result has no column `curReceipt`");
}

TEST(Fields, PrintedFormUsesMemberNamesAndMasks) {
  const Sample s = Filled();
  const text::Value v = text::FormOf(s, /*by_reference=*/true);
  // CurReceipt is empty, so only the two separators around it remain after -1.
  EXPECT_EQ(v.Plain(), "&{7 o<1> app h** -1  [15 60] {3 t}}");
  EXPECT_EQ(v.Plus(),
            "&{Id:7 OrderId:o<1> AppID:app Secret:h** IsAuth:-1 CurReceipt: Seen:[15 60] "
            "Inner:{Level:3 TagName:t}}");
  // Three empty strings between Id and IsAuth leave four blanks. Hide returns an empty text for an
  // empty Secret, so no stars appear.
  EXPECT_EQ(text::FormOf(Sample{}).Plain(), "{0    0  [] {0 }}");
}

TEST(Fields, JsonWriterWritesEveryJsonFieldInOrder) {
  http::JsonWriter w;
  http::WriteRecord(w, Filled());
  // The mask belongs to the printed form only, so Secret appears in full here.
  EXPECT_EQ(w.str(),
            R"({"id":7,"order_id":"o\u003c1\u003e","app_id":"app","secret":"hunter2",)"
            R"("is_auth":-1,"curReceipt":"","seen":[15,60],"inner":{"level":3,"tag_name":"t"}})");
}

struct Params {
  std::string OrderId;
  std::string CurReceipt;
  int64_t IsAuth = 0;
  std::string Unbound;
};
BOOST_DESCRIBE_STRUCT(Params, (), (OrderId, CurReceipt, IsAuth, Unbound))
constexpr auto FieldNotes(const Params*) {
  return std::array{fields::Note{.member = "CurReceipt", .key = "curReceipt"},
                    fields::Note{.member = "Unbound", .skip = fields::kBind}};
}

struct Texts {
  std::string OrderId;
  std::string CurReceipt;
};
BOOST_DESCRIBE_STRUCT(Texts, (), (OrderId, CurReceipt))
constexpr auto FieldNotes(const Texts*) {
  return std::array{fields::Note{.member = "CurReceipt", .key = "curReceipt"}};
}

TEST(Fields, BindingUsesTheSameKeys) {
  http::TestRequest json("POST", "/x");
  json.Header("Content-Type", "application/json")
      .Body(R"({"order_id":"o","curReceipt":"c","is_auth":5,"unbound":"u"})");
  Params p;
  http::Bind(json.context(), p);
  EXPECT_EQ(p.OrderId, "o");
  EXPECT_EQ(p.CurReceipt, "c");
  EXPECT_EQ(p.IsAuth, 5);
  // The body does carry an "unbound" key, so it is the kBind note that keeps this empty.
  EXPECT_EQ(p.Unbound, "");

  Texts t{.OrderId = "kept", .CurReceipt = ""};
  // With a repeated key the first value wins.
  http::BindFormValues({{"curReceipt", "first"}, {"curReceipt", "second"}}, t);
  EXPECT_EQ(t.CurReceipt, "first");
  EXPECT_EQ(t.OrderId, "kept");  // absent: left alone
}

}  // namespace
}  // namespace varnholt
