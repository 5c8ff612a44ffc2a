/*
 * Builds SQL text together with the values for its "?" placeholders, the nth value belonging to
 * the nth placeholder. Sql is the growing statement and Condition a reusable boolean fragment;
 * combining them joins the texts and appends the values in the same order. A Condition also
 * records in cutoffs_ which of its parameters are time cut-offs, as indexes that must be shifted
 * whenever other parameters go in front. The helpers at the end turn user text into LIKE patterns,
 * full-text phrases and JSON arrays.
 */
#include "storage/condition.h"

#include "utils/json.h"

#include "storage/errors.h"

namespace brevant::storage {
namespace {

// Placeholders in our own SQL text, outside quoted literals and names.
std::size_t count_placeholders(std::string_view text) {
  std::size_t n = 0;
  char quote = 0;
  // A doubled quote inside a literal closes and reopens it, which leaves the count right. In "a =
  // '?' AND b = ?" one placeholder is found.
  for (char c : text) {
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '?') {
      ++n;
    }
  }
  return n;
}

// A mismatch would shift values onto the wrong placeholders, so it is raised when the fragment is
// built. The message quotes at most 160 bytes of the text and none of the values.
void check_placeholders(std::string_view text, std::size_t params) {
  if (count_placeholders(text) != params) {
    throw DatabaseError("SQL fragment has " + std::to_string(count_placeholders(text)) + " placeholders but " +
                        std::to_string(params) + " parameters: " + std::string(text.substr(0, 160)));
  }
}

}  // namespace

Sql::Sql(SqlText text, std::vector<SqlValue> params) : text_(text.view()), params_(std::move(params)) {
  check_placeholders(text_, params_.size());
}

// Nothing is checked here, so text and parameters may be out of step while a statement is being
// built. Text that brings its own "?" needs its value added through mutable_params before the next
// parameter.
Sql& Sql::operator<<(SqlText text) {
  text_.append(text.view());
  return *this;
}

Sql& Sql::operator<<(const Sql& other) {
  text_.append(other.text_);
  params_.insert(params_.end(), other.params_.begin(), other.params_.end());
  return *this;
}

// The condition goes in without brackets; surrounding text whose operators bind tighter has to
// supply them. Its cut-off indexes are not carried over.
Sql& Sql::operator<<(const Condition& condition) {
  text_.append(condition.text());
  params_.insert(params_.end(), condition.params().begin(), condition.params().end());
  return *this;
}

// Adds placeholder and value together, which keeps both in step.
Sql& Sql::bind(SqlValue value) {
  text_.push_back('?');
  params_.push_back(std::move(value));
  return *this;
}

// Written into the text itself; an integer can only produce digits and a sign, so it cannot change
// the statement's structure.
Sql& Sql::literal(std::int64_t value) {
  text_.append(std::to_string(value));
  return *this;
}

Condition Condition::sql(SqlText text, std::vector<SqlValue> params) {
  check_placeholders(text.view(), params.size());
  return Condition(std::string(text.view()), std::move(params));
}

// SQLite takes 1 and 0 as true and false. They are also what all_of and any_of give for an empty
// list.
Condition Condition::always_true() { return Condition("1", {}); }
Condition Condition::always_false() { return Condition("0", {}); }

Condition Condition::compare(SqlText column, Compare op, SqlValue value) {
  std::string_view symbol;
  switch (op) {
    case Compare::eq: symbol = " = ?"; break;
    case Compare::ne: symbol = " != ?"; break;
    case Compare::lt: symbol = " < ?"; break;
    case Compare::le: symbol = " <= ?"; break;
    case Compare::gt: symbol = " > ?"; break;
    case Compare::ge: symbol = " >= ?"; break;
    // Unlike "=" and "!=", IS and IS NOT give a definite answer when either side is null.
    case Compare::is: symbol = " IS ?"; break;
    case Compare::is_not: symbol = " IS NOT ?"; break;
  }
  std::string text(column.view());
  text.append(symbol);
  return Condition(std::move(text), {std::move(value)});
}

Condition Condition::is_null(SqlText column) {
  return Condition(std::string(column.view()) + " IS NULL", {});
}

// The pattern must already be escaped with a backslash, as escape_like does; otherwise "%" and "_"
// in it act as wildcards.
Condition Condition::like(SqlText column, std::string escaped_pattern) {
  return Condition(std::string(column.view()) + " LIKE ? ESCAPE '\\'", {std::move(escaped_pattern)});
}

Condition Condition::sent_since(UtcTime cutoff) {
  // The last argument marks parameter 0 as a cut-off.
  return Condition("m.sent_at >= ?", {format_db_time(cutoff)}, {0});
}

Condition Condition::is_not_null(SqlText column) {
  return Condition(std::string(column.view()) + " IS NOT NULL", {});
}

Condition Condition::in_list(SqlText column, std::span<const std::int64_t> ids) {
  // The whole list travels as one JSON parameter, such as [3,7], so the text is the same for any
  // length and SQLite's limit on bound variables does not matter. An empty list matches nothing.
  return Condition(std::string(column.view()) + " IN (SELECT value FROM json_each(?))",
                   {json_array_of(ids)});
}

Condition Condition::in_list(SqlText column, std::span<const std::string> texts) {
  return Condition(std::string(column.view()) + " IN (SELECT value FROM json_each(?))",
                   {json_array_of(texts)});
}

// The select text must end where a WHERE can follow and contain no placeholder. The parameters
// then keep their positions, and the cut-off indexes can be copied unchanged.
Condition Condition::exists(SqlText select, const Condition& where) {
  std::string text = "EXISTS (";
  text.append(select.view());
  text.append(" WHERE ");
  text.append(where.text_);
  text.push_back(')');
  return Condition(std::move(text), where.params_, where.cutoffs_);
}

Condition Condition::in_select(SqlText column, SqlText select, const Condition& where) {
  std::string text(column.view());
  text.append(" IN (");
  text.append(select.view());
  text.append(" WHERE ");
  text.append(where.text_);
  text.push_back(')');
  return Condition(std::move(text), where.params_, where.cutoffs_);
}

// Brackets each part, so an OR inside an AND keeps its meaning. A single part is returned as it
// is, without brackets.
Condition Condition::join(std::vector<Condition> parts, std::string_view op, std::string_view empty) {
  if (parts.empty()) return Condition(std::string(empty), {});
  if (parts.size() == 1) return std::move(parts.front());
  std::string text;
  std::vector<SqlValue> params;
  std::vector<std::size_t> cutoffs;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text.append(op);
    text.push_back('(');
    text.append(parts[i].text_);
    text.push_back(')');
    // Must run before the part's values are added, while params.size() is still the number in
    // front of it. If two parameters precede a sent_since condition, its index 0 becomes 2.
    for (std::size_t c : parts[i].cutoffs_) cutoffs.push_back(params.size() + c);
    for (auto& p : parts[i].params_) params.push_back(std::move(p));
  }
  return Condition(std::move(text), std::move(params), std::move(cutoffs));
}

Condition Condition::all_of(std::vector<Condition> parts) { return join(std::move(parts), " AND ", "1"); }
Condition Condition::any_of(std::vector<Condition> parts) { return join(std::move(parts), " OR ", "0"); }

// In SQL the NOT of null is null, so a row with an unknown result would fail both a condition and
// its negation. After this it counts as false, and its negation as true.
Condition Condition::null_as_false() const {
  return Condition("COALESCE((" + text_ + "), 0)", params_, cutoffs_);
}

Condition operator&&(const Condition& a, const Condition& b) { return Condition::all_of({a, b}); }
Condition operator||(const Condition& a, const Condition& b) { return Condition::any_of({a, b}); }
Condition operator!(const Condition& c) { return Condition("NOT (" + c.text_ + ")", c.params_, c.cutoffs_); }

std::string escape_like(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    // The backslash is escaped too, since it is the escape character itself: 50%_a becomes
    // 50\%\_a.
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

Condition escaped_like(SqlText column, std::string_view pattern) {
  return Condition::like(column, "%" + escape_like(pattern) + "%");
}

std::string json_string_text(std::string_view text) {
  // Cuts off the two enclosing quotes, leaving the text as it looks inside stored JSON, with a
  // quote in it written as \".
  const std::string quoted = json::dump_stored(json::Json(std::string(text)));
  return quoted.substr(1, quoted.size() - 2);
}

Condition address_list_contains(SqlText column, std::string_view term) {
  const std::string col(column.view());
  // A value holding the term puts the term's JSON form into the column's
  // text, so a plain LIKE first spares parsing the lists that cannot match.
  std::string text = "(COALESCE(" + col + " LIKE ? ESCAPE '\\', 0) AND EXISTS (SELECT 1 FROM json_tree(CASE WHEN json_valid(" +
                     col + ") THEN " + col +
                     " ELSE '[]' END) AS aj WHERE aj.key IN ('name', 'address') AND aj.type = 'text' "
                     "AND aj.atom LIKE ? ESCAPE '\\'))";
  return Condition(std::move(text), {"%" + escape_like(json_string_text(term)) + "%", "%" + escape_like(term) + "%"});
}

// True for a term with at least one non-ASCII byte and neither quote nor backslash, the two
// characters that JSON stores escaped. An empty or purely ASCII term gives false.
bool fts_address_match_is_value(std::string_view term) {
  bool non_ascii = false;
  for (unsigned char c : term) {
    if (c == '"' || c == '\\') return false;
    if (c >= 0x80) non_ascii = true;
  }
  return non_ascii;
}

// In FTS5 a quoted string is one phrase, so words such as AND or a "*" in it lose their special
// meaning. A quote inside is doubled: a"b becomes "a""b".
std::string fts_phrase(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string json_array_of(std::span<const std::int64_t> ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(std::to_string(ids[i]));
  }
  out.push_back(']');
  return out;
}

std::string json_array_of(std::span<const std::string> texts) {
  json::Json array = json::Json::array();
  for (const auto& t : texts) array.push_back(t);
  // Goes through the JSON library, unlike the integer version, because texts can hold quotes and
  // control characters that need escaping.
  return json::dump_compact_ascii(array);
}

}  // namespace brevant::storage
