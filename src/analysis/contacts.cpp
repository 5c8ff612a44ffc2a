#include "analysis/contacts.h"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "analysis/internal/contact_rows.h"
#include "analysis/internal/flat_map.h"
#include "analysis/internal/stored_json.h"
#include "analysis/internal/text.h"
#include "utils/unicode.h"

namespace brevant::analysis {

const std::set<std::string, std::less<>> PUBLIC_MAIL_DOMAINS = {
    "gmail.com",   "googlemail.com", "outlook.com", "hotmail.com", "live.com",    "yahoo.com", "icloud.com",
    "me.com",      "aol.com",        "proton.me",   "protonmail.com", "gmx.com",  "mail.com",  "yandex.com",
    "qq.com",      "foxmail.com",    "163.com",     "126.com",     "yeah.net",    "sina.com",  "sohu.com",
};

namespace {

std::string lower(std::string_view text) {
  return internal::caseless_stable(text) ? internal::ascii_lowered(text) : unicode::to_lower(text);
}

using internal::code_at;
using internal::is_colon;
using internal::skip_space;

bool is_cjk(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }
char32_t ascii_fold(char32_t c) { return (c >= U'A' && c <= U'Z') ? c + 32 : c; }

// The matching below runs on code points, or on the bytes of ASCII text.
template <class Str>
bool word_at(const Str& s, std::size_t i, std::u32string_view word) {
  if (s.size() - i < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (ascii_fold(code_at(s, i + k)) != word[k]) return false;
  }
  return true;
}

// One keyword prefix at `i` ("Re[2]:", "回复"), or npos.
template <class Str>
std::size_t keyword_prefix(const Str& s, std::size_t i) {
  static constexpr std::u32string_view kLatin[] = {U"fwd", U"fw", U"re", U"aw", U"sv"};
  for (auto word : kLatin) {
    if (!word_at(s, i, word)) continue;
    std::size_t j = i + word.size();
    if (std::size_t past = internal::after_counter_and_colon(s, j); past != Str::npos) return past;
    std::size_t c = skip_space(s, j);
    if (c < s.size() && is_colon(code_at(s, c))) return skip_space(s, c + 1);
  }
  // The Chinese words, as code points or as their UTF-8 bytes.
  static constexpr std::u32string_view kChinese[] = {U"回复", U"答复", U"转发", U"转寄"};
  static constexpr std::string_view kChineseUtf8[] = {"回复", "答复", "转发", "转寄"};
  for (std::size_t w = 0; w < std::size(kChinese); ++w) {
    std::size_t after;
    if constexpr (internal::kBytes<Str>) {
      if (s.substr(i, kChineseUtf8[w].size()) != kChineseUtf8[w]) continue;
      after = i + kChineseUtf8[w].size();
    } else {
      if (!word_at(s, i, kChinese[w])) continue;
      after = i + kChinese[w].size();
    }
    std::size_t c = skip_space(s, after);
    if (c < s.size() && is_colon(code_at(s, c))) c = skip_space(s, c + 1);
    return c;
  }
  return Str::npos;
}

// Where the text after every leading keyword prefix begins.
template <class Str>
std::size_t after_keyword_prefixes(const Str& s) {
  std::size_t pos = 0;
  for (std::size_t next; (next = keyword_prefix(s, pos)) != Str::npos && next > pos;) pos = next;
  return pos;
}

const std::unordered_set<std::string_view>& stop_words() {
  static const std::unordered_set<std::string_view> words = {
      "上午", "下午", "今天", "以下", "你好", "及时", "周一", "周三", "周二", "周五", "周四", "回复", "地点",
      "如下", "尽快", "您好", "感谢", "打扰", "收到", "时间", "明天", "本周", "沟通", "相关", "确认", "答复",
      "联系", "见谅", "请问", "谢谢", "转发", "转寄", "辛苦", "邮件", "附件", "麻烦", "aw",   "fw",   "re",
      "sv",   "and",  "are",  "for",  "fwd",  "has",  "not",  "our",  "the",  "was",  "you",  "dear", "from",
      "have", "that", "this", "will", "with", "your", "about", "hello", "thank", "please", "thanks", "regards"};
  return words;
}

bool only_cjk(std::u32string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_cjk);
}

struct NameUse {
  std::int64_t count = 0;
  std::size_t latest = 0;  // record index of the latest use
  std::size_t first_met = 0;
};

// Keys, terms and names are views into the records or ids into the build's
// tables: the hot loop hashes integers, not strings.
struct Accumulator {
  std::string_view address;
  int domain = -1;
  // (name, use) in the order first met, and each name's position there.
  std::vector<std::pair<int, NameUse>> names;
  internal::FlatU64Map name_position;
  std::optional<UtcTime> first, last, latest_time;
  const internal::ContactRow* latest = nullptr;
  std::int64_t from_count = 0, to_count = 0;
  // Subject keys remembered for deduplication.
  internal::FlatU64Map remembered;
  std::size_t remembered_count = 0;  // keys met once in the archive are counted, not stored
  // The keys whose terms count for this contact, once per counting. Terms
  // are summed per contact only when its keywords are picked: a subject of
  // thousands of words to thousands of recipients then costs its keys, not
  // the product of words and recipients.
  std::vector<int> counted_keys;
  // The last record (index + 1) that counted this address as a sender, as a
  // recipient, as a participant: one check per address, however long the
  // lists.
  std::size_t sender_mark = 0, recipient_mark = 0, participant_mark = 0;
};

struct DomainAccumulator {
  std::size_t record_mark = 0;  // the last record (index + 1) counted
  std::int64_t messages = 0;
  std::int64_t contacts = 0;
  std::optional<UtcTime> first, last;
};

void observe(Accumulator& acc, const internal::ContactRow& rec) {
  if (!rec.sent_at) return;
  const UtcTime t = *rec.sent_at;
  if (!acc.first || t < *acc.first) acc.first = t;
  if (!acc.last || t > *acc.last) acc.last = t;
  if (!acc.latest_time || t >= *acc.latest_time) {
    acc.latest_time = t;
    acc.latest = &rec;
  }
}

std::string domain_of(std::string_view address) {
  auto at = address.rfind('@');
  if (at == std::string_view::npos) return {};
  return internal::trimmed_lower(address.substr(at + 1));
}

std::vector<std::string> pick_keywords(const std::vector<std::pair<int, std::int64_t>>& counts,
                                       const std::vector<std::string_view>& term_text) {
  // Terms below the minimum are never picked; leaving them out of the sort
  // changes nothing.
  std::vector<std::pair<const std::string_view*, std::int64_t>> sorted;
  for (const auto& [term, count] : counts) {
    if (count >= KEYWORD_MIN_COUNT) sorted.emplace_back(&term_text[term], count);
  }
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return *a.first < *b.first;
  });
  std::vector<std::string> picked;
  std::u32string picked_chars;
  for (const auto& [term_ptr, count] : sorted) {
    const std::string_view term = *term_ptr;
    if (picked.size() >= KEYWORD_TOP_K) break;
    std::u32string cps = unicode::to_u32(term);
    if (only_cjk(cps)) {
      bool all_known = std::all_of(cps.begin(), cps.end(),
                                   [&](char32_t c) { return picked_chars.find(c) != std::u32string::npos; });
      if (all_known) continue;
      picked_chars += cps;
    } else {
      bool overlaps = std::any_of(picked.begin(), picked.end(), [&](const std::string& p) {
        return p.find(term) != std::string::npos || term.find(p) != std::string::npos;
      });
      if (overlaps) continue;
    }
    picked.emplace_back(term);
  }
  return picked;
}

// The keywords of a contact from the subject keys counted for it: their
// terms summed in one table reused from contact to contact. Contacts whose
// keys bring many terms are remembered by their keys, so the recipients of
// one long subject share one count.
class KeywordPicker {
 public:
  KeywordPicker(const std::vector<std::pair<int, int>>& key_terms, const std::vector<int>& key_term_ids,
                const std::vector<std::string_view>& term_text)
      : key_terms_(key_terms), key_term_ids_(key_term_ids), term_text_(term_text), position_(term_text.size(), -1) {}

  std::vector<std::string> of(std::vector<int>& keys) {
    std::size_t total = 0;
    for (int key : keys) total += static_cast<std::size_t>(key_terms_[key].second - key_terms_[key].first);
    if (total < kRememberFrom) return count_and_pick(keys);
    std::sort(keys.begin(), keys.end());  // the counts depend on the keys, not on their order
    auto [it, inserted] = remembered_.try_emplace(keys);
    if (inserted) it->second = count_and_pick(keys);
    return it->second;
  }

 private:
  static constexpr std::size_t kRememberFrom = 256;

  struct KeysHash {
    std::size_t operator()(const std::vector<int>& keys) const noexcept {
      std::uint64_t h = 1469598103934665603ULL;
      for (int k : keys) h = (h ^ static_cast<std::uint32_t>(k)) * 1099511628211ULL;
      return static_cast<std::size_t>(h);
    }
  };

  std::vector<std::string> count_and_pick(const std::vector<int>& keys) {
    counts_.clear();
    for (int key : keys) {
      for (int k = key_terms_[key].first; k < key_terms_[key].second; ++k) {
        const int term = key_term_ids_[k];
        std::int32_t& at = position_[term];
        if (at < 0) {
          at = static_cast<std::int32_t>(counts_.size());
          counts_.emplace_back(term, 0);
        }
        counts_[at].second += 1;
      }
    }
    std::vector<std::string> picked = pick_keywords(counts_, term_text_);
    for (const auto& [term, count] : counts_) position_[term] = -1;
    return picked;
  }

  const std::vector<std::pair<int, int>>& key_terms_;
  const std::vector<int>& key_term_ids_;
  const std::vector<std::string_view>& term_text_;
  std::vector<std::int32_t> position_;               // term -> place in counts_, -1 when absent
  std::vector<std::pair<int, std::int64_t>> counts_;  // (term, count) of the current contact
  std::unordered_map<std::vector<int>, std::vector<std::string>, KeysHash> remembered_;
};

// The code point of UTF-8 text at `i` and its length; a malformed byte
// reads as a one-byte non-letter (keys come out of the trim, so are valid).
char32_t code_point_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  len = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) {
    len = 1;
    return 0xFFFD;
  }
  if (len == 1) return b0;
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// The terms of a subject key (see subject_terms), as views into the key.
std::vector<std::string_view> terms_of_key(std::string_view key) {
  std::vector<std::string_view> terms;
  const auto& stops = stop_words();
  auto keep = [&](std::string_view term) {
    if (!stops.count(term)) terms.push_back(term);
  };
  std::size_t previous = 0;  // byte offset of the run's previous CJK character
  bool in_run = false;
  for (std::size_t i = 0; i < key.size();) {
    const char c = key[i];
    if (c >= 'a' && c <= 'z') {
      in_run = false;
      std::size_t j = i;
      while (j < key.size() && key[j] >= 'a' && key[j] <= 'z') ++j;
      if (j - i >= 2) keep(key.substr(i, j - i));
      i = j;
      continue;
    }
    std::size_t len;
    const char32_t cp = code_point_at(key, i, len);
    if (is_cjk(cp)) {
      // Each character after the first of a run closes one two-character piece.
      if (in_run) keep(key.substr(previous, i + len - previous));
      previous = i;
      in_run = true;
    } else {
      in_run = false;
    }
    i += len;
  }
  return terms;
}

// contact_subject_key(subject) into `out`, without allocating for the common
// text (valid UTF-8 that lower-casing changes only in its ASCII letters).
void subject_key_into(std::string_view subject, std::string& out);

}  // namespace

std::string contact_subject_key(std::string_view subject) {
  const std::string trimmed = internal::trimmed(subject);
  // Lower-casing changes only the ASCII letters of such text: its bytes can
  // be matched and lowered as they are.
  if (internal::caseless_stable(trimmed)) {
    return internal::ascii_lowered(std::string_view(trimmed).substr(after_keyword_prefixes(std::string_view(trimmed))));
  }
  std::u32string s = unicode::to_u32(trimmed);
  return lower(unicode::from_u32(std::u32string_view(s).substr(after_keyword_prefixes(std::u32string_view(s)))));
}

namespace {

void subject_key_into(std::string_view subject, std::string& out) {
  const std::optional<std::string_view> trimmed = internal::trimmed_view(subject);
  if (!trimmed || !internal::caseless_stable(*trimmed)) {
    out = contact_subject_key(subject);
    return;
  }
  out.assign(trimmed->substr(after_keyword_prefixes(*trimmed)));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

}  // namespace

std::vector<std::string> subject_terms(std::string_view subject) {
  const std::string key = contact_subject_key(subject);
  std::vector<std::string> out;
  for (std::string_view term : terms_of_key(key)) out.emplace_back(term);
  return out;
}

namespace {

// Calls item(name, address) for each accepted item of a stored address list,
// the text trimmed (the address lowered) into `arena`; false when the text is
// unreadable (items reported before the fault must then be discarded).
template <class Item>
bool walk_contact_addresses(std::string_view json_text, internal::TextArena& arena, Item&& item) {
  return internal::for_each_name_address(json_text, [&](const std::string* name, const std::string* address) {
    if (!address || address->empty()) return;
    const std::string_view candidate = unicode::is_ascii(*address)
                                           ? arena.store_ascii_lowered(internal::trimmed_ascii(*address))
                                           : arena.store(internal::trimmed_lower(*address));
    auto at = candidate.rfind('@');
    if (at == std::string_view::npos) return;
    std::string_view local = candidate.substr(0, at);
    std::string_view domain = candidate.substr(at + 1);
    if (local.empty() || domain.empty() || domain.find(' ') != std::string_view::npos) return;
    bool quoted = local.size() >= 2 && local.front() == '"' && local.back() == '"';
    if (quoted) {
      if (local == "\"\"") return;
    } else if (local.find('@') != std::string_view::npos || local.find(' ') != std::string_view::npos) {
      return;
    }
    std::optional<std::string_view> display;
    if (name && !name->empty()) {
      std::string_view trimmed;
      if (auto view = internal::trimmed_view(*name)) {
        trimmed = arena.store(*view);
      } else {
        trimmed = arena.store(internal::trimmed(*name));
      }
      if (!trimmed.empty()) display = trimmed;
    }
    item(display, candidate);
  });
}

}  // namespace

std::vector<ContactAddress> contact_addresses_from_json(std::string_view json_text) {
  std::vector<ContactAddress> out;
  internal::append_contact_addresses(json_text, out);
  return out;
}

namespace internal {

void append_contact_addresses(std::string_view json_text, std::vector<ContactAddress>& out) {
  const std::size_t start = out.size();
  TextArena arena;
  bool ok = walk_contact_addresses(json_text, arena, [&](std::optional<std::string_view> name, std::string_view address) {
    ContactAddress& entry = out.emplace_back();
    entry.address = std::string(address);
    if (name) entry.name = std::string(*name);
  });
  if (!ok) out.resize(start);
}

void append_contact_addresses(std::string_view json_text, ContactRows& rows) {
  const std::size_t start = rows.addresses.size();
  bool ok = walk_contact_addresses(json_text, rows.text, [&](std::optional<std::string_view> name, std::string_view address) {
    rows.addresses.push_back(ContactRowAddress{name, address});
  });
  if (!ok) rows.addresses.resize(start);
}

}  // namespace internal

const ContactEntry* ContactIndex::find(std::string_view address) const {
  auto it = by_address_.find(std::string(address));
  return it == by_address_.end() ? nullptr : &entries_[it->second];
}

const DomainEntry* ContactIndex::find_domain(std::string_view domain) const {
  auto it = by_domain_.find(std::string(domain));
  return it == by_domain_.end() ? nullptr : &domains_[it->second];
}

std::vector<const ContactEntry*> ContactIndex::search(std::string_view query, std::size_t limit) const {
  std::vector<const ContactEntry*> out;
  const std::string q = lower(unicode::python_trim(query));
  for (const ContactEntry& e : entries_) {
    if (out.size() >= limit) break;
    if (q.empty() || e.address.find(q) != std::string::npos ||
        (e.display_name && lower(*e.display_name).find(q) != std::string::npos)) {
      out.push_back(&e);
    }
  }
  return out;
}

ContactIndex build_contacts(const std::vector<ContactRecord>& records, const std::set<std::string>& own_addresses) {
  internal::ContactRows rows;
  rows.rows.reserve(records.size());
  auto add_list = [&](const std::vector<ContactAddress>& list, std::uint32_t& begin, std::uint32_t& end) {
    begin = static_cast<std::uint32_t>(rows.addresses.size());
    for (const ContactAddress& a : list) {
      internal::ContactRowAddress& row = rows.addresses.emplace_back();
      if (a.name) row.name = *a.name;
      row.address = a.address;
    }
    end = static_cast<std::uint32_t>(rows.addresses.size());
  };
  for (const ContactRecord& r : records) {
    internal::ContactRow& row = rows.rows.emplace_back();
    row.artifact_id = r.artifact_id;
    row.sent_at = r.sent_at;
    if (r.subject) row.subject = *r.subject;
    add_list(r.from_entries, row.from_begin, row.from_end);
    add_list(r.to_entries, row.to_begin, row.to_end);
  }
  return internal::build_contacts(rows, own_addresses);
}

ContactIndex internal::build_contacts(const ContactRows& input, const std::set<std::string>& own_addresses) {
  const std::vector<ContactRow>& records = input.rows;
  std::vector<Accumulator> accs;
  // Address -> accumulator, or -1 for an own address. Keys are views into
  // the records, as are the names'.
  internal::FlatTextMap acc_of(1024);
  internal::FlatTextMap name_of(1024);
  std::vector<std::string_view> name_text;
  std::vector<std::string> domain_names;
  std::unordered_map<std::string, int> domain_of_name;
  std::vector<DomainAccumulator> domain_accs;
  // Subject keys and terms, interned: a key's terms are computed once. Keys
  // live in the arena, terms are views into them.
  internal::TextArena key_text;
  internal::FlatTextMap key_of(records.size());
  std::vector<std::pair<int, int>> key_terms;  // range of key_term_ids
  std::vector<int> key_term_ids;
  internal::FlatTextMap term_of(4096);
  std::vector<std::string_view> term_text;
  std::string key;
  // Each record's subject key (-1: none) and the number of records that have
  // each key. A key no other record has can never be met again by the same
  // contact: it need not be looked up or stored, only counted toward the cap.
  std::vector<int> key_of_record(records.size(), -1);
  std::vector<int> key_records;
  for (std::size_t index = 0; index < records.size(); ++index) {
    const ContactRow& rec = records[index];
    if (!rec.subject) continue;
    subject_key_into(*rec.subject, key);
    if (key.empty()) continue;
    int key_id;
    if (const std::int32_t* known = key_of.find(key)) {
      key_id = *known;
    } else {
      key_id = static_cast<int>(key_terms.size());
      const std::string_view stored = key_text.store(key);
      bool inserted;
      key_of.find_or_insert(stored, key_id, inserted);
      const int first = static_cast<int>(key_term_ids.size());
      for (std::string_view term : terms_of_key(stored)) {
        bool new_term;
        const std::int32_t t = term_of.find_or_insert(term, static_cast<std::int32_t>(term_text.size()), new_term);
        if (new_term) term_text.push_back(term);
        key_term_ids.push_back(t);
      }
      key_terms.emplace_back(first, static_cast<int>(key_term_ids.size()));
      key_records.push_back(0);
    }
    key_of_record[index] = key_id;
    key_records[key_id] += 1;
  }

  std::vector<int> participants;
  for (std::size_t index = 0; index < records.size(); ++index) {
    const ContactRow& rec = records[index];
    const std::size_t mark = index + 1;
    participants.clear();
    auto take = [&](std::span<const ContactRowAddress> list, bool sender) {
      for (const ContactRowAddress& a : list) {
        bool inserted;
        std::int32_t& slot = acc_of.find_or_insert(a.address, -1, inserted);
        if (inserted && !own_addresses.count(std::string(a.address))) {
          slot = static_cast<std::int32_t>(accs.size());
          Accumulator& created = accs.emplace_back();
          created.address = a.address;
          std::string domain = domain_of(a.address);
          if (!domain.empty()) {
            auto [d, new_domain] = domain_of_name.try_emplace(domain, static_cast<int>(domain_names.size()));
            if (new_domain) {
              domain_names.push_back(std::move(domain));
              domain_accs.emplace_back();
            }
            created.domain = d->second;
          }
        }
        const int id = slot;
        if (id < 0) continue;  // the user's own address
        Accumulator& acc = accs[id];
        std::size_t& seen = sender ? acc.sender_mark : acc.recipient_mark;
        if (seen == mark) continue;
        seen = mark;
        if (acc.participant_mark != mark) {
          acc.participant_mark = mark;
          participants.push_back(id);
        }
        if (a.name) {
          bool new_name;
          const std::int32_t name =
              name_of.find_or_insert(*a.name, static_cast<std::int32_t>(name_text.size()), new_name);
          if (new_name) name_text.push_back(*a.name);
          const std::int32_t at = acc.name_position.find_or_insert(
              static_cast<std::uint64_t>(name), static_cast<std::int32_t>(acc.names.size()), new_name);
          if (new_name) {
            acc.names.emplace_back(name, NameUse{});
            acc.names.back().second.first_met = acc.names.size();
          }
          NameUse& use = acc.names[at].second;
          use.count += 1;
          use.latest = index;
        }
        (sender ? acc.from_count : acc.to_count) += 1;
        observe(acc, rec);
      }
    };
    take(input.list(rec.from_begin, rec.from_end), true);
    take(input.list(rec.to_begin, rec.to_end), false);
    if (participants.empty()) continue;

    if (const int key_id = key_of_record[index]; key_id >= 0) {
      const bool repeated = key_records[key_id] > 1;
      for (int id : participants) {
        Accumulator& acc = accs[id];
        if (repeated && acc.remembered.contains(key_id)) continue;
        // Past the cap, new keys are no longer remembered and their repeats count again.
        if (acc.remembered_count < KEYWORD_SUBJECT_DEDUP_CAP) {
          ++acc.remembered_count;
          bool inserted;
          if (repeated) acc.remembered.find_or_insert(key_id, 0, inserted);
        }
        if (key_terms[key_id].first != key_terms[key_id].second) acc.counted_keys.push_back(key_id);
      }
    }

    for (int id : participants) {
      const int domain = accs[id].domain;
      if (domain < 0) continue;
      DomainAccumulator& d = domain_accs[domain];
      if (d.record_mark == mark) continue;
      d.record_mark = mark;
      d.messages += 1;
      if (rec.sent_at) {
        if (!d.first || *rec.sent_at < *d.first) d.first = *rec.sent_at;
        if (!d.last || *rec.sent_at > *d.last) d.last = *rec.sent_at;
      }
    }
  }

  // Contact order: last seen, first seen, total count descending, address
  // descending; undated contacts after every dated one.
  std::vector<std::size_t> order(accs.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto later = [](const std::optional<UtcTime>& a, const std::optional<UtcTime>& b) -> int {
    if (a.has_value() != b.has_value()) return a.has_value() ? 1 : -1;
    if (!a || *a == *b) return 0;
    return *a > *b ? 1 : -1;
  };
  std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    const Accumulator& a = accs[x];
    const Accumulator& b = accs[y];
    if (int c = later(a.last, b.last)) return c > 0;
    if (int c = later(a.first, b.first)) return c > 0;
    if (a.from_count + a.to_count != b.from_count + b.to_count)
      return a.from_count + a.to_count > b.from_count + b.to_count;
    return a.address > b.address;
  });

  std::unordered_map<const ContactRow*, std::shared_ptr<const std::string>> subject_of_row;
  KeywordPicker keywords(key_terms, key_term_ids, term_text);
  ContactIndex index;
  index.entries_.reserve(accs.size());
  for (std::size_t i : order) {
    Accumulator& acc = accs[i];
    ContactEntry e;
    e.address = std::string(acc.address);
    e.first_seen_at = acc.first;
    e.last_seen_at = acc.last;
    e.from_count = acc.from_count;
    e.to_count = acc.to_count;
    std::vector<std::pair<const std::string_view*, const NameUse*>> names;
    names.reserve(acc.names.size());
    for (const auto& [name, use] : acc.names) names.emplace_back(&name_text[name], &use);
    std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) {
      if (a.second->count != b.second->count) return a.second->count > b.second->count;
      if (a.second->latest != b.second->latest) return a.second->latest > b.second->latest;
      return a.second->first_met < b.second->first_met;
    });
    if (!names.empty()) e.display_name = std::string(*names.front().first);
    for (std::size_t k = 0; k < names.size() && k < 3; ++k) {
      e.name_variants.emplace_back(std::string(*names[k].first), names[k].second->count);
    }
    if (acc.latest) {
      if (acc.latest->subject) {
        auto& shared = subject_of_row[acc.latest];
        if (!shared) shared = std::make_shared<const std::string>(*acc.latest->subject);
        e.last_subject = shared;
      }
      e.last_artifact_id = acc.latest->artifact_id;
    }
    e.keywords = keywords.of(acc.counted_keys);
    if (acc.domain >= 0) domain_accs[acc.domain].contacts += 1;
    index.by_address_.emplace(e.address, index.entries_.size());
    index.entries_.push_back(std::move(e));
  }

  std::vector<std::size_t> dorder(domain_names.size());
  for (std::size_t i = 0; i < dorder.size(); ++i) dorder[i] = i;
  std::sort(dorder.begin(), dorder.end(), [&](std::size_t x, std::size_t y) {
    if (int c = later(domain_accs[x].last, domain_accs[y].last)) return c > 0;
    if (domain_accs[x].messages != domain_accs[y].messages) return domain_accs[x].messages > domain_accs[y].messages;
    return domain_names[x] < domain_names[y];
  });
  index.domains_.reserve(dorder.size());
  for (std::size_t i : dorder) {
    DomainEntry d;
    d.domain = domain_names[i];
    d.contact_count = domain_accs[i].contacts;
    d.message_count = domain_accs[i].messages;
    d.first_seen_at = domain_accs[i].first;
    d.last_seen_at = domain_accs[i].last;
    index.by_domain_.emplace(d.domain, index.domains_.size());
    index.domains_.push_back(std::move(d));
  }
  return index;
}

}  // namespace brevant::analysis
