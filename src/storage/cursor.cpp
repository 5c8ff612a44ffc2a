/*
 * Turns the sort key of the last row shown into an opaque text, turns that text back into a key,
 * and builds the SQL condition for the rows after it. Encoding goes from JSON through compact text
 * to Base64; decode_envelope walks the same way back for both cursor kinds and refuses malformed
 * input with one error. An absent or empty cursor is handled before that decoder is reached.
 * time_keyset then narrows a whole Selection to the rows past the key.
 */
#include "storage/cursor.h"

#include <algorithm>

#include "storage/mail_query.h"
#include "utils/crypto.h"
#include "utils/json.h"
#include "utils/unicode.h"

namespace brevant::storage {

void throw_cursor_invalid() {
  throw MailQueryError(400, std::string(kCursorInvalidCode), std::string(kCursorInvalidMessage));
}

Selection message_selection(Condition where) { return Selection{"message_artifacts m", std::move(where)}; }

// The braces fill Selection's members in declaration order, so reordering that struct changes what
// lands where.
Selection message_selection(Condition where, Condition whole_set, ArchiveDatabase* database) {
  return Selection{"message_artifacts m", std::move(where), std::move(whole_set), database};
}

namespace {

// Cuts only a trailing "+00:00": "2024-05-01T08:00:00+00:00" becomes "2024-05-01T08:00:00", and
// other text is returned as it is.
std::string naive_iso(UtcTime t) {
  std::string text = format_iso(t);
  constexpr std::string_view kUtc = "+00:00";
  if (text.size() >= kUtc.size() && text.compare(text.size() - kUtc.size(), kUtc.size(), kUtc) == 0) {
    text.resize(text.size() - kUtc.size());
  }
  return text;
}

std::string encode(const json::Json& value) { return crypto::base64url_encode(json::dump_compact_ascii(value)); }

json::Json time_json(const std::optional<UtcTime>& t, bool naive) {
  if (!t) return nullptr;
  return naive ? naive_iso(*t) : format_iso(*t);
}

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ISO 8601 date or date-time, with or without an offset; an offset is
// converted to UTC.
std::optional<UtcTime> parse_cursor_time(const std::string& text) {
  // A bare date means its midnight. The length test comes first, which keeps the indexing and the
  // substr calls in range.
  if (text.size() == 10 && text[4] == '-' && text[7] == '-' && is_digits(text.substr(0, 4)) &&
      is_digits(text.substr(5, 2)) && is_digits(text.substr(8, 2))) {
    return parse_iso(text + "T00:00:00");
  }
  return parse_iso(text);
}

struct Decoded {
  std::optional<UtcTime> sent_at;
  std::int64_t id = 0;
  std::optional<std::string> account;
};

Decoded decode_envelope(std::string_view cursor) {
  std::string text(cursor);
  while (text.size() % 4 != 0) text.push_back('=');
  // Padding only at the very end, at most two characters of it.
  const std::size_t data_end = text.find('=');
  // Six characters were padded with two "=", which passes; five were padded with three, which is
  // refused because Base64 data never has that length.
  if (data_end != std::string::npos &&
      (text.size() - data_end > 2 || text.find_first_not_of('=', data_end) != std::string::npos)) {
    throw_cursor_invalid();
  }
  // Both alphabets are accepted: the standard characters map onto the URL-safe ones.
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  std::string raw;
  try {
    raw = crypto::base64url_decode(text);
  } catch (const Error&) {
    throw_cursor_invalid();
  }
  if (!unicode::is_valid_utf8(raw)) throw_cursor_invalid();
  std::optional<json::Json> value = json::parse(raw);
  if (!value || !value->is_object()) throw_cursor_invalid();
  auto s = value->find("s");
  auto i = value->find("i");
  // A missing "s" is an error, while a null "s" is a valid key for a row without a sent time.
  if (s == value->end() || i == value->end()) throw_cursor_invalid();
  Decoded out;
  if (s->is_string()) {
    out.sent_at = parse_cursor_time(s->get<std::string>());
    if (!out.sent_at) throw_cursor_invalid();
  } else if (!s->is_null()) {
    throw_cursor_invalid();
  }
  std::optional<std::int64_t> id = json::strict_int64(*i);
  // Zero is the id of an empty TimeKey, so a decoded key can never be mistaken for one.
  if (!id || *id <= 0) throw_cursor_invalid();
  out.id = *id;
  auto a = value->find("a");
  if (a != value->end() && !a->is_null()) {
    // An account is an address: text of at most 320 characters.
    if (!a->is_string() || unicode::code_point_count(a->get_ref<const std::string&>()) > 320) throw_cursor_invalid();
    out.account = a->get<std::string>();
  }
  return out;
}

}  // namespace

// The id must be positive, or decode_envelope refuses the result.
std::string encode_time_cursor(const std::optional<UtcTime>& sent_at, std::int64_t id) {
  json::Json value = json::Json::object();
  value["s"] = time_json(sent_at, false);
  value["i"] = id;
  return encode(value);
}

std::string encode_time_cursor(const TimeKey& key) { return encode_time_cursor(key.sent_at, key.id); }

std::string encode_thread_cursor(const std::optional<UtcTime>& sent_at, std::int64_t id, std::string_view account) {
  json::Json value = json::Json::object();
  value["s"] = time_json(sent_at, true);
  value["i"] = id;
  value["a"] = std::string(account);
  return encode(value);
}

// An array, not an object, so decode_envelope rejects a thread key passed as a cursor.
std::string encode_thread_key(std::string_view account, std::int64_t thread_id) {
  json::Json value = json::Json::array({std::string(account), thread_id});
  return encode(value);
}

TimeKey decode_time_cursor(const std::optional<std::string>& cursor) {
  if (!cursor || cursor->empty()) return TimeKey{};
  Decoded d = decode_envelope(*cursor);
  return TimeKey{d.sent_at, d.id};
}

// None differs from TimeKey{}: as a key, the latter would ask for undated rows with an id below 0,
// not for the first page.
std::optional<TimeKey> keyset_before(const std::optional<std::string>& cursor) {
  if (!cursor || cursor->empty()) return std::nullopt;
  return decode_time_cursor(cursor);
}

std::optional<ThreadKey> thread_keyset_before(const std::optional<std::string>& cursor) {
  if (!cursor || cursor->empty()) return std::nullopt;
  Decoded d = decode_envelope(*cursor);
  return ThreadKey{d.sent_at, d.id, d.account};
}

Condition time_keyset_condition(SqlText sent_column, SqlText id_column, const TimeKey& key) {
  Condition id_below = Condition::compare(id_column, Compare::lt, key.id);
  if (!key.sent_at) return Condition::is_null(sent_column) && id_below;
  // Times are bound in the stored text form, so equal times compare equal.
  std::string stored = format_db_time(*key.sent_at);
  // Undated rows sort last, so they follow every dated key; they need their own branch because
  // NULL < ? is never true. After a key of 10:00 and id 42, a row at 10:00 with id 41 is kept and
  // one with id 43 is not.
  return Condition::any_of({Condition::is_null(sent_column), Condition::compare(sent_column, Compare::lt, stored),
                            Condition::compare(sent_column, Compare::eq, stored) && id_below});
}

Selection time_keyset(const Selection& selection, SqlText sent_column, SqlText id_column, const TimeKey& key) {
  Condition after = time_keyset_condition(sent_column, id_column, key);
  // The match window and left-out ids are not carried over, since both describe the rows before
  // narrowing.
  Selection out{selection.from, selection.where && after};
  // An absent form stays absent, and its fallback already includes the key condition.
  if (selection.whole_set) out.whole_set = *selection.whole_set && after;
  if (selection.count_set) out.count_set = *selection.count_set && after;
  out.count_from = selection.count_from;
  out.database = selection.database;
  return out;
}

}  // namespace brevant::storage
