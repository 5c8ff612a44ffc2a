#pragma once
// SQL conditions rendered together with their bound parameters. Every piece of
// SQL text comes from SqlText (our own literals); every value is a parameter.
// Later queries (list filter, mail groups, cold-archive selection) build their
// WHERE clauses from these and combine them with &&, || and !.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/value.h"

namespace brevant::storage {

class Condition;
Condition address_list_contains(SqlText column, std::string_view term);

// A statement or a part of one: SQL text with "?" placeholders and the values
// bound to them, in order.
class Sql {
 public:
  Sql() = default;
  Sql(SqlText text) : text_(text.view()) {}  // NOLINT: literals convert
  // The number of "?" must match the parameters (checked, DatabaseError).
  Sql(SqlText text, std::vector<SqlValue> params);

  Sql& operator<<(SqlText text);
  Sql& operator<<(const Sql& other);
  Sql& operator<<(const Condition& condition);
  // Appends a single "?" bound to `value`.
  Sql& bind(SqlValue value);
  // Appends `value` written out in decimal, for statements that take no
  // parameters (a trigger's body).
  Sql& literal(std::int64_t value);

  const std::string& text() const noexcept { return text_; }
  const std::vector<SqlValue>& params() const noexcept { return params_; }
  // The parameters handed back (to lend large values to a statement).
  std::vector<SqlValue>& mutable_params() noexcept { return params_; }

 private:
  std::string text_;
  std::vector<SqlValue> params_;
};

enum class Compare { eq, ne, lt, le, gt, ge, is, is_not };

class Condition {
 public:
  // A fragment of our own with "?" placeholders (their number must match the
  // parameters: checked, DatabaseError), e.g.
  // Condition::sql("e.remote_state = 'active'") or
  // Condition::sql("m.sent_at >= ?", {format_db_time(t)}).
  static Condition sql(SqlText text, std::vector<SqlValue> params = {});
  static Condition always_true();
  static Condition always_false();

  // column <op> ?
  static Condition compare(SqlText column, Compare op, SqlValue value);
  static Condition eq(SqlText column, SqlValue value) { return compare(column, Compare::eq, std::move(value)); }
  static Condition is_null(SqlText column);
  // m.sent_at >= ? for a cut-off that moves with the clock ("within the last
  // N days"), its value marked as such (cutoffs()).
  static Condition sent_since(UtcTime cutoff);
  // column LIKE ? ESCAPE '\' with a pattern the caller built from escape_like
  // pieces (probes such as '%"address": "' + escape_like(a) + '"%').
  static Condition like(SqlText column, std::string escaped_pattern);
  static Condition is_not_null(SqlText column);

  // column IN (SELECT value FROM json_each(?)) with the list as one JSON array:
  // any length, one parameter.
  static Condition in_list(SqlText column, std::span<const std::int64_t> ids);
  static Condition in_list(SqlText column, std::span<const std::string> texts);

  // EXISTS (<select> WHERE <where>), where `select` is our own
  // "SELECT 1 FROM ..." text and `where` may be correlated with the outer row.
  static Condition exists(SqlText select, const Condition& where);
  // column IN (<select> WHERE <where>), `select` naming one column.
  static Condition in_select(SqlText column, SqlText select, const Condition& where);

  // AND / OR of many; an empty list gives true (AND) or false (OR).
  static Condition all_of(std::vector<Condition> parts);
  static Condition any_of(std::vector<Condition> parts);

  // The condition with an unknown (NULL) result counted as false, so that its
  // negation is true there: !c.null_as_false() is "not known to hold".
  Condition null_as_false() const;

  friend Condition operator&&(const Condition& a, const Condition& b);
  friend Condition operator||(const Condition& a, const Condition& b);
  friend Condition operator!(const Condition& c);
  friend Condition address_list_contains(SqlText column, std::string_view term);

  const std::string& text() const noexcept { return text_; }
  const std::vector<SqlValue>& params() const noexcept { return params_; }
  // The positions in params(), ascending, of cut-offs (sent_since): values
  // the condition only ever compares with a message's sent time, as
  // "sent_at >= value". Its truth for any row is therefore the same under
  // another value of a cut-off unless some message's sent time lies between
  // the two, so a result read over the whole archive with one value still
  // holds with the other while no message was sent in that span
  // (list_cache.h). Kept through every combination (&&, ||, !, EXISTS, IN).
  const std::vector<std::size_t>& cutoffs() const noexcept { return cutoffs_; }

 private:
  Condition(std::string text, std::vector<SqlValue> params, std::vector<std::size_t> cutoffs = {})
      : text_(std::move(text)), params_(std::move(params)), cutoffs_(std::move(cutoffs)) {}
  static Condition join(std::vector<Condition> parts, std::string_view op, std::string_view empty);

  std::string text_;
  std::vector<SqlValue> params_;
  std::vector<std::size_t> cutoffs_;
};

// `text` with every backslash doubled, then every "%" and "_" preceded by a
// backslash, for LIKE ... ESCAPE '\'.
std::string escape_like(std::string_view text);

// True when `column` contains `pattern` as a literal substring, ignoring the
// case of ASCII letters (SQLite's own LIKE folding): column LIKE ? ESCAPE '\'.
// An empty pattern matches every non-null value; a NULL column gives NULL.
Condition escaped_like(SqlText column, std::string_view pattern);

// True when `term` is a literal substring, ignoring the case of ASCII letters,
// of a name or an address in the address list `column` holds (JSON text as
// ingestion writes it). The list's own syntax (the keys "name" and "address",
// quotes, braces, commas) never matches. Never NULL.
Condition address_list_contains(SqlText column, std::string_view term);

// True when a full-text match of `term` in an address list's JSON text can
// only lie inside one name or address: the term holds a character outside
// ASCII (the syntax is all ASCII) and no quote or backslash (the only way out
// of a JSON string). Other matches must be confirmed with
// address_list_contains.
bool fts_address_match_is_value(std::string_view term);

// `text` as it stands inside a JSON string in our stored form (quotes,
// backslashes and control characters escaped), without the enclosing quotes.
std::string json_string_text(std::string_view text);

// `text` as one FTS5 string: every double quote doubled, the whole enclosed
// in double quotes, so search text never reads as query syntax.
std::string fts_phrase(std::string_view text);

// The JSON array text of a list, for json_each(?) parameters.
std::string json_array_of(std::span<const std::int64_t> ids);
std::string json_array_of(std::span<const std::string> texts);

}  // namespace brevant::storage
