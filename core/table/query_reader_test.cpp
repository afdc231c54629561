// Reading and validating table query plans: the strict record rules, the answer-cutting walk, the
// limits, and hostile inputs (deep nesting, huge texts, wrong types).
#include "core/table/query_reader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace lorvex::table {
namespace {

using enum TableQueryError;

// Outcome of reading an answer: the number of queries, or the error code text.
std::string outcome(std::string_view answer) {
  auto r = read_query_plan(answer);
  if (!r) return std::string(table_query_error_code(r.error()));
  return std::to_string(r->size());
}

// The text goes between the brackets as it is, so it may be one query, several joined by commas,
// or something that is no query at all. For example, `plan_with("\"T1\"")` gives
// `{"queries":["T1"]}`, which is valid JSON holding a string where a record belongs.
std::string plan_with(std::string_view query) {
  return "{\"queries\":[" + std::string(query) + "]}";
}

// Prose and a code fence stand on both sides of the object, so the reader must find the opening
// brace itself and stop at the matching one. The checks below then cover the values a query takes
// for keys it leaves out.
TEST(QueryReader, ReadsPlanFromAnswerText) {
  auto r = read_query_plan(
      "Here is the plan:\n```json\n{\"queries\":[{\"table\":\"T1\",\"aggregates\":[{\"fn\":"
      "\"count\"}]}]}\n```\nDone.");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  const TableQuery& q = (*r)[0];
  EXPECT_EQ(q.table, "T1");
  // The plan gives no limit, so this is the default, the same 20 that the positional case in
  // `PlanOutcomes` writes out.
  EXPECT_EQ(q.limit, 20);
  EXPECT_FALSE(q.include_summary_rows);
  EXPECT_TRUE(q.filters.empty());
  ASSERT_EQ(q.aggregates.size(), 1u);
  EXPECT_EQ(q.aggregates[0].fn, AggregateFn::Count);
  // A column that is left out stays unset. It does not become an empty string, and the cases below
  // refuse an empty string as the column of a sum.
  EXPECT_FALSE(q.aggregates[0].column);
}

// The codes show at which stage an answer fails. Wrong shape, keys or types give
// TABLE_QUERY_PARSE; a readable query with numbers or list lengths out of bounds gives
// TABLE_QUERY_LIMITS; a readable query whose parts do not fit together gives
// TABLE_QUERY_BAD_VALUE. A new case should be placed by that order: `"limit":"20"` is a parse
// error, while `"limit":51` is a limits error.
TEST(QueryReader, PlanOutcomes) {
  // A small valid query, repeated to test the number of queries: three joined by commas read as
  // "3", a fourth turns the result into TABLE_QUERY_LIMITS.
  const std::string count = R"({"table":"T1","aggregates":[{"fn":"count"}]})";
  struct Case {
    std::string answer;
    // Either a decimal count or an error code, in the same form that `outcome` returns.
    std::string expected;
  };
  // Some rows depend on fine distinctions. In `T}1` and `T\"}` the brace is inside a string, the
  // second after an escaped quote, so neither ends the object. A limit of 9223372036854775807 fits
  // a signed 64-bit integer and fails only the range check; one more does not fit and is a parse
  // error. An explicit null counts as a key left out for `limit` and for a filter's `value`, but
  // not for `op`, `queries` or an element of `values`. Order keys must match a label exactly, so
  // `sum( 金额)` with its extra space names nothing.
  const Case cases[] = {
      {"no json here", "TABLE_QUERY_PARSE"},
      {"{\"queries\":[", "TABLE_QUERY_PARSE"},                       // never closes
      {"I think {maybe} " + plan_with(count), "TABLE_QUERY_PARSE"},  // first brace in prose
      {R"({"queries":[{"table":"T}1","aggregates":[{"fn":"count"}]}]})", "1"},
      {R"({"queries":[{"table":"T\"}","aggregates":[{"fn":"count"}]}]})", "1"},
      {R"({"queries":[]})", "0"},
      {"{}", "TABLE_QUERY_PARSE"},
      {R"({"queries":null})", "TABLE_QUERY_PARSE"},
      {R"({"queries":[],"note":"x"})", "TABLE_QUERY_PARSE"},
      {R"({"queries":[],"queries":[]})", "TABLE_QUERY_PARSE"},  // repeated key
      {plan_with(R"({"table":"T1","table":"T2","aggregates":[{"fn":"count"}]})"),
       "TABLE_QUERY_PARSE"},
      {plan_with(R"({"table":"T1","filters":[{"column":"a","op":"eq","value":"1","x":1}]})"),
       "TABLE_QUERY_PARSE"},
      {plan_with(R"({"table":"T1","filters":[{"column":"a","op":"eq","value":5}]})"),
       "TABLE_QUERY_PARSE"},
      {plan_with(R"({"table":"T1","filters":[{"column":"a","op":"eq","value":"5"}]})"), "1"},
      {plan_with(count + "," + count + "," + count + "," + count), "TABLE_QUERY_LIMITS"},
      {plan_with(count + "," + count + "," + count), "3"},
      {plan_with(R"({"table":"T1","limit":0})"), "TABLE_QUERY_LIMITS"},
      {plan_with(R"({"table":"T1","limit":51})"), "TABLE_QUERY_LIMITS"},
      {plan_with(R"({"table":"T1","limit":-1})"), "TABLE_QUERY_LIMITS"},
      {plan_with(R"({"table":"T1","limit":50})"), "1"},
      {plan_with(R"({"table":"T1","limit":null})"), "1"},
      {plan_with(R"({"table":"T1","limit":20.0})"), "TABLE_QUERY_PARSE"},
      {plan_with(R"({"table":"T1","limit":2e1})"), "TABLE_QUERY_PARSE"},
      {plan_with(R"({"table":"T1","limit":"20"})"), "TABLE_QUERY_PARSE"},
      {plan_with(R"({"table":"T1","limit":9223372036854775807})"), "TABLE_QUERY_LIMITS"},
      {plan_with(R"({"table":"T1","limit":9223372036854775808})"), "TABLE_QUERY_PARSE"},
      {plan_with(R"({"table":"T1","limit":-9223372036854775809})"), "TABLE_QUERY_PARSE"},
      {plan_with(R"({"table":"T1","includeSummaryRows":1})"), "TABLE_QUERY_PARSE"},
      {plan_with(R"({"table":"T1","includeSummaryRows":true})"), "1"},
      {plan_with(R"({"table":""})"), "TABLE_QUERY_PARSE"},
      {plan_with(R"({})"), "TABLE_QUERY_PARSE"},  // empty table name
      {plan_with(R"({"table":"T1","filters":[{"column":"a","op":"between","values":["1"]}]})"),
       "TABLE_QUERY_BAD_VALUE"},
      {plan_with(
           R"({"table":"T1","filters":[{"column":"a","op":"between","value":"1","values":["1","2"]}]})"),
       "TABLE_QUERY_BAD_VALUE"},
      {plan_with(R"({"table":"T1","filters":[{"column":"a","op":"between","values":["1","2"]}]})"),
       "1"},
      {plan_with(R"({"table":"T1","filters":[{"column":"a","op":"in","values":[]}]})"),
       "TABLE_QUERY_BAD_VALUE"},
      {plan_with(R"({"table":"T1","filters":[{"column":"a","op":"in","values":[null]}]})"),
       "TABLE_QUERY_PARSE"},
      {plan_with(R"({"table":"T1","filters":[{"column":"a","op":"is_null","value":""}]})"),
       "TABLE_QUERY_BAD_VALUE"},
      {plan_with(R"({"table":"T1","filters":[{"column":"a","op":"is_null","value":null}]})"), "1"},
      {plan_with(R"({"table":"T1","filters":[{"column":"a","op":"eq"}]})"),
       "TABLE_QUERY_BAD_VALUE"},
      {plan_with(R"({"table":"T1","filters":[{"column":"a"}]})"), "TABLE_QUERY_PARSE"},
      {plan_with(R"({"table":"T1","filters":[{"column":"a","op":null,"value":"1"}]})"),
       "TABLE_QUERY_PARSE"},
      {plan_with(R"({"table":"T1","aggregates":[{"fn":"count","column":"金额"}]})"),
       "TABLE_QUERY_BAD_VALUE"},
      {plan_with(R"({"table":"T1","aggregates":[{"fn":"sum"}]})"), "TABLE_QUERY_BAD_VALUE"},
      {plan_with(R"({"table":"T1","aggregates":[{"fn":"sum","column":""}]})"),
       "TABLE_QUERY_BAD_VALUE"},
      {plan_with(R"({"table":"T1","aggregates":[{"fn":"count"},{"fn":"count"}]})"),
       "TABLE_QUERY_BAD_VALUE"},
      {plan_with(
           R"({"table":"T1","aggregates":[{"fn":"sum","column":"金额"},{"fn":"sum","column":"金额"}]})"),
       "TABLE_QUERY_BAD_VALUE"},
      {plan_with(R"({"table":"T1","groupBy":["区域","区域"]})"), "TABLE_QUERY_BAD_VALUE"},
      {plan_with(R"({"table":"T1","groupBy":["a","b","c"]})"), "TABLE_QUERY_LIMITS"},
      {plan_with(
           R"({"table":"T1","aggregates":[{"fn":"count"},{"fn":"sum","column":"a"},{"fn":"avg","column":"a"},{"fn":"min","column":"a"},{"fn":"max","column":"a"}]})"),
       "TABLE_QUERY_LIMITS"},
      {plan_with(
           R"({"table":"T1","groupBy":["a"],"orderBy":[{"key":"a"},{"key":"a"},{"key":"a"}]})"),
       "TABLE_QUERY_LIMITS"},
      {plan_with(
           R"j({"table":"T1","aggregates":[{"fn":"sum","column":"金额"}],"orderBy":[{"key":"sum(金额)","desc":true}]})j"),
       "1"},
      {plan_with(
           R"j({"table":"T1","aggregates":[{"fn":"sum","column":"金额"}],"orderBy":[{"key":"sum( 金额)"}]})j"),
       "TABLE_QUERY_BAD_VALUE"},
      {plan_with(R"({"table":"T1","orderBy":[{"key":"a"}]})"), "TABLE_QUERY_BAD_VALUE"},
      {plan_with(R"({"table":"T1","filters":[{"column":"a","op":"EQ","value":"1"}]})"),
       "TABLE_QUERY_PARSE"},
      {plan_with(R"({"table":"T1","aggregates":[{"fn":"Sum","column":"a"}]})"),
       "TABLE_QUERY_PARSE"},
      {plan_with(R"({"table":"T1","filters":[{"column":"a","op":{"eq":null},"value":"1"}]})"), "1"},
      {plan_with(R"({"table":"T1","filters":[{"column":"a","op":{"eq":1},"value":"1"}]})"),
       "TABLE_QUERY_PARSE"},
      {plan_with(R"({"table":"T1","filters":[{"column":"a","op":{"xx":null},"value":"1"}]})"),
       "TABLE_QUERY_PARSE"},
      {plan_with(R"({"table":"T1","groupBy":[1]})"), "TABLE_QUERY_PARSE"},
      {plan_with(R"({"table":7})"), "TABLE_QUERY_PARSE"},
      {plan_with(R"(["T1",[],[],[],[],20,false])"), "1"},
      {plan_with(R"(["T1",[],[],[],[],20,false,1])"), "TABLE_QUERY_PARSE"},
      {plan_with(R"({"table":"T1","filters":[["a"]]})"), "TABLE_QUERY_PARSE"},  // op left out
      {plan_with("\"T1\""), "TABLE_QUERY_PARSE"},
      {"{\"queries\":[{\"table\":\"T\xff\"}]}", "TABLE_QUERY_PARSE"},  // invalid UTF-8
  };
  // The loop uses EXPECT, so one failing case does not hide the later ones, and the streamed
  // answer tells which case it was.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.answer), c.expected) << c.answer;
}

// In array form the position alone decides the field: table, filters, group columns, aggregates,
// order keys, limit, summary flag. Reordering the fields of a record would change the meaning of
// such input, and this test would notice it.
TEST(QueryReader, ReadsPositionalRecords) {
  auto r = read_query_plan(
      R"j({"queries":[["T1", [], ["区域"], [["sum","金额"]], [["sum(金额)", true]], 3]]})j");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  const TableQuery& q = (*r)[0];
  EXPECT_EQ(q.table, "T1");
  EXPECT_EQ(q.group_by, std::vector<std::string>{"区域"});
  ASSERT_EQ(q.aggregates.size(), 1u);
  EXPECT_EQ(q.aggregates[0].fn, AggregateFn::Sum);
  EXPECT_EQ(q.aggregates[0].column, "金额");
  ASSERT_EQ(q.order_by.size(), 1u);
  EXPECT_EQ(q.order_by[0].key, "sum(金额)");
  EXPECT_TRUE(q.order_by[0].desc);
  EXPECT_EQ(q.limit, 3);
  // Six of the seven positions are given, so the flag keeps its default. Elements may be dropped
  // only from the end.
  EXPECT_FALSE(q.include_summary_rows);

  // A filter's positions are column, operator, value, values. The null holds the place of `value`,
  // so that the list lands in `values`; without it the list would arrive where a string is
  // expected.
  auto f = read_table_query_text(R"(["T1", [["金额", "between", null, ["1", "2"]]]])");
  ASSERT_TRUE(f);
  ASSERT_EQ(f->filters.size(), 1u);
  EXPECT_EQ(f->filters[0].op, FilterOp::Between);
  EXPECT_FALSE(f->filters[0].value);
  EXPECT_EQ(f->filters[0].values, (std::vector<std::string>{"1", "2"}));
}

// Each input breaks one bound while staying simple otherwise, and must come back as an ordinary
// parse error, without exhausting the stack.
TEST(QueryReader, RefusesHostileJson) {
  // The brackets are never closed, so there is no complete object to cut out of the answer.
  std::string deep(100000, '[');
  EXPECT_EQ(outcome("{\"queries\":" + deep), "TABLE_QUERY_PARSE");
  // Here the brackets balance. The text is about 10 KB, far below `kMaxQueryJsonBytes`, so it is
  // the 5000 levels against `kMaxQueryJsonDepth` of 32 that matter, not the size.
  std::string deep_closed = "{\"queries\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
  EXPECT_EQ(outcome(deep_closed), "TABLE_QUERY_PARSE");
  std::string nested_objects;
  // The same depth built from objects instead of arrays, since both kinds of nesting count towards
  // the bound. The text is about 30 KB, again well within the size limit.
  for (int i = 0; i < 5000; ++i) nested_objects += "{\"a\":";
  nested_objects += "1" + std::string(5000, '}');
  EXPECT_EQ(outcome(nested_objects), "TABLE_QUERY_PARSE");

  // A plan past the size bound is refused without being parsed; the same plan below it reads.
  auto in_plan = [](int n) {
    std::string s = R"({"queries":[{"table":"T1","filters":[{"column":"a","op":"in","values":[)";
    // Writes n elements with a trailing comma; the return adds the last one without it, so the
    // list holds n + 1 values. Each costs 4 bytes, so 300000 make about 1.2 million bytes, over
    // the bound of 1048576.
    for (int i = 0; i < n; ++i) s += "\"v\",";
    return s + "\"v\"]}]}]}";
  };
  EXPECT_EQ(outcome(in_plan(1000)), "1");
  std::string huge = in_plan(300000);
  // Keeps the next check meaningful: if the bound were raised above this text's size, the test
  // would stop here instead of reporting a puzzling outcome.
  ASSERT_GT(huge.size(), kMaxQueryJsonBytes);
  EXPECT_EQ(outcome(huge), "TABLE_QUERY_PARSE");

  // Text-reading of one query keeps the same rules.
  EXPECT_FALSE(read_table_query_text(R"({"table":"T1","table":"T1"})"));
  EXPECT_FALSE(read_table_query_text(deep));
  EXPECT_FALSE(read_table_query_text("not json"));
  // The table name is the one key a query must have; everything else has a default.
  EXPECT_TRUE(read_table_query_text(R"({"table":"T1"})"));
}

// This entry point takes a value that is already parsed, yet it accepts the object form of an
// enumeration and refuses unknown keys just as the text readers do.
TEST(QueryReader, ReadsParsedValues) {
  auto q = read_table_query(nlohmann::json::parse(
      R"({"table":"T1","filters":[{"column":"a","op":{"gte":null},"value":"3"}],"limit":5})"));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->filters[0].op, FilterOp::Gte);
  EXPECT_EQ(q->filters[0].value, "3");
  EXPECT_EQ(q->limit, 5);
  EXPECT_FALSE(read_table_query(nlohmann::json::parse(R"({"table":"T1","extra":1})")));
  // A bare number is neither of the two record forms, so the result is empty and nothing is
  // thrown.
  EXPECT_FALSE(read_table_query(nlohmann::json(5)));
}

// The name `count` is at once a group column and the label of the first aggregate. The group
// column wins, so an order key of that name sorts by the column.
TEST(TableQuery, ResolvesOrderKeysGroupColumnsFirst) {
  TableQuery q;
  q.table = "T1";
  q.group_by = {"count", "区域"};
  q.aggregates = {{AggregateFn::Count, std::nullopt}, {AggregateFn::Sum, "金额"}};
  EXPECT_EQ(resolve_order_key(q, "count"), (OrderTarget{OrderTarget::Kind::GroupColumn, 0}));
  EXPECT_EQ(resolve_order_key(q, "区域"), (OrderTarget{OrderTarget::Kind::GroupColumn, 1}));
  // The index is a position in the target's own list: the sum is second among the aggregates,
  // hence 1, however many group columns there are.
  EXPECT_EQ(resolve_order_key(q, "sum(金额)"), (OrderTarget{OrderTarget::Kind::Aggregate, 1}));
  // Labels are compared byte by byte, so a space before the bracket is enough to miss.
  EXPECT_FALSE(resolve_order_key(q, "sum(金额 )"));
  // A count's label ignores the column even when one is set, whereas a maximum without a column
  // still prints its empty brackets.
  EXPECT_EQ(aggregate_label({AggregateFn::Count, "x"}), "count");
  EXPECT_EQ(aggregate_label({AggregateFn::CountDistinct, "客户"}), "count_distinct(客户)");
  EXPECT_EQ(aggregate_label({AggregateFn::Max, std::nullopt}), "max()");
}

TEST(TableQuery, ErrorTexts) {
  EXPECT_EQ(table_query_error_code(TABLE_QUERY_OVERFLOW), "TABLE_QUERY_OVERFLOW");
  EXPECT_EQ(table_query_error_message(TABLE_QUERY_TOO_MANY_GROUPS), "分组数超过 10000 个上限");
  // Pins the number behind the enumerator, so inserting another error before it fails here.
  EXPECT_EQ(static_cast<int>(TABLE_QUERY_LIMITS), 7);
}

}  // namespace
}  // namespace lorvex::table
