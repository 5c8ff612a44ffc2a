#include "analysis/threading.h"

#include <algorithm>
#include <mutex>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <span>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "analysis/internal/flat_map.h"
#include "analysis/internal/text.h"
#include "analysis/internal/thread_rows.h"
#include "utils/tasks.h"
#include "utils/unicode.h"

namespace brevant::analysis {

namespace {

using internal::code_at;
using internal::is_colon;
using internal::skip_space;
using internal::is_white_space;

// The prefix matching and whitespace collapsing below run on code points, or
// on the bytes themselves for ASCII text (its own NFKC form, folding to its
// lower case), which spares ICU and the code-point copies for most subjects.
template <class Str>
bool starts_with_code_at(const Str& s, std::size_t i, std::u32string_view word) {
  if (s.size() - i < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (code_at(s, i + k) != word[k]) return false;
  }
  return true;
}

// One reply/forward prefix of folded text starting at `i`: returns the index
// after it and the whitespace that follows, or npos.
template <class Str>
std::size_t match_prefix(const Str& s, std::size_t i) {
  i = skip_space(s, i);
  static constexpr std::u32string_view kLatin[] = {U"fwd", U"fw", U"re", U"aw", U"sv"};
  for (auto word : kLatin) {
    if (!starts_with_code_at(s, i, word)) continue;
    std::size_t after = i + word.size();
    // Optional "[n]", possibly after whitespace; without a well-formed one the
    // colon must follow the word itself.
    std::size_t j = skip_space(s, after);
    if (std::size_t past = internal::after_counter_and_colon(s, j); past != Str::npos) return past;
    std::size_t c = skip_space(s, after);
    if (c < s.size() && is_colon(code_at(s, c))) return skip_space(s, c + 1);
  }
  // The Chinese words, as code points or as their UTF-8 bytes.
  static constexpr std::u32string_view kChinese[] = {U"回复", U"回覆", U"答复", U"答覆",
                                                     U"转发", U"轉發", U"转寄", U"轉寄"};
  static constexpr std::string_view kChineseUtf8[] = {"回复", "回覆", "答复", "答覆", "转发", "轉發", "转寄", "轉寄"};
  for (std::size_t w = 0; w < std::size(kChinese); ++w) {
    std::size_t after;
    if constexpr (internal::kBytes<Str>) {
      if (s.substr(i, kChineseUtf8[w].size()) != kChineseUtf8[w]) continue;
      after = i + kChineseUtf8[w].size();
    } else {
      if (!starts_with_code_at(s, i, kChinese[w])) continue;
      after = i + kChinese[w].size();
    }
    std::size_t c = skip_space(s, after);
    if (c < s.size() && is_colon(code_at(s, c))) return skip_space(s, c + 1);
  }
  return Str::npos;
}

struct Normalized {
  std::string subject;
  bool reply_prefix = false;
};

// Every leading prefix removed, whitespace runs collapsed to one space, trimmed.
template <class Str>
Normalized strip_and_collapse(const Str& s) {
  Normalized out;
  std::size_t pos = 0;
  for (std::size_t next; (next = match_prefix(s, pos)) != Str::npos;) {
    if (pos == 0) out.reply_prefix = true;
    pos = next;
  }
  out.subject.reserve(s.size() - pos);
  bool pending_space = false;
  for (std::size_t i = pos; i < s.size(); ++i) {
    const char32_t c = code_at(s, i);
    if (internal::space_at(s, i)) {
      pending_space = true;
      continue;
    }
    if (pending_space && !out.subject.empty()) out.subject.push_back(' ');
    pending_space = false;
    if constexpr (internal::kBytes<Str>) {
      out.subject.push_back(static_cast<char>(c));
    } else {
      unicode::append_utf8(out.subject, c);
    }
  }
  return out;
}

Normalized normalize(std::optional<std::string_view> subject) {
  if (!subject || subject->empty()) return {};
  // NFKC then full case folding: for ASCII and most Chinese subjects only
  // the ASCII letters change, and the bytes can be matched as they are.
  if (internal::caseless_stable(*subject)) {
    return strip_and_collapse(std::string_view(internal::ascii_lowered(*subject)));
  }
  return strip_and_collapse(std::u32string_view(unicode::to_u32(unicode::casefold(unicode::nfkc(*subject)))));
}

bool is_python_space_ascii(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); }

// The cleaned message id as a view into `raw` where possible; empty for none.
// Text that trimming could change beyond its ends (not ASCII) goes through
// the general trim and is kept in `owned`.
std::string_view clean_message_id(std::string_view raw, std::deque<std::string>& owned) {
  if (raw.empty()) return {};
  std::string_view id;
  if (unicode::is_ascii(raw)) {
    id = raw;
    while (!id.empty() && is_python_space_ascii(id.front())) id.remove_prefix(1);
    while (!id.empty() && is_python_space_ascii(id.back())) id.remove_suffix(1);
  } else {
    id = owned.emplace_back(unicode::python_trim(raw));
  }
  if (id.size() >= 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
  return id;
}

// Send times compare as instants; records without one sort after the dated.
bool conversation_before(const std::optional<UtcTime>& ta, std::int64_t ida, const std::optional<UtcTime>& tb,
                         std::int64_t idb) {
  if (ta && tb) {
    if (*ta != *tb) return *ta < *tb;
    return ida < idb;
  }
  if (ta.has_value() != tb.has_value()) return ta.has_value();
  return ida < idb;
}

// A root's tree. Its records, senders and recipients are ranges of the
// partition's shared arrays (one allocation for all groups, not three each).
struct Group {
  int records_begin = 0, records_end = 0;
  int senders_begin = 0, senders_end = 0;        // interned, sorted, unique
  int recipients_begin = 0, recipients_end = 0;  // interned, sorted, unique
  std::string_view subject;                       // held by the subject memo
  bool reply_prefix = false;
  std::optional<UtcTime> earliest, latest;
};

struct Addresses {
  std::vector<int> senders, recipients;

  std::span<const int> senders_of(const Group& g) const {
    return std::span<const int>(senders).subspan(g.senders_begin, g.senders_end - g.senders_begin);
  }
  std::span<const int> recipients_of(const Group& g) const {
    return std::span<const int>(recipients).subspan(g.recipients_begin, g.recipients_end - g.recipients_begin);
  }
};

bool intersects(std::span<const int> a, std::span<const int> b) {
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() && j != b.end()) {
    if (*i == *j) return true;
    if (*i < *j) {
      ++i;
    } else {
      ++j;
    }
  }
  return false;
}

bool mergeable(const Group& p, const Group& g, const Addresses& addr) {
  if (p.reply_prefix || g.reply_prefix) return true;
  // Shared recipients alone never count: every conversation involves the owner.
  return intersects(addr.senders_of(p), addr.senders_of(g)) || intersects(addr.senders_of(p), addr.recipients_of(g)) ||
         intersects(addr.recipients_of(p), addr.senders_of(g));
}

// A normalised subject held by the memo's arena.
struct MemoSubject {
  std::string_view subject;
  bool reply_prefix = false;
};

using internal::ThreadRow;
using internal::ThreadRows;

struct Prepared {
  const ThreadRow* record;
  std::string_view id;  // empty: none
  const MemoSubject* subject;
};

// Normalised subjects by subject text: reply chains and copies in several
// accounts repeat them, and the ICU path is the costly one. `values` is
// reserved for one entry per record, so pointers into it stay valid.
struct SubjectMemo {
  explicit SubjectMemo(std::size_t records) : index(records) { values.reserve(records); }
  internal::FlatTextMap index;
  std::vector<MemoSubject> values;
  internal::TextArena text;
};

const MemoSubject& normalized_subject_of(const ThreadRow& r, SubjectMemo& memo) {
  static const MemoSubject kNone;
  if (!r.subject || r.subject->empty()) return kNone;
  bool inserted;
  std::int32_t& at = memo.index.find_or_insert(*r.subject, 0, inserted);
  if (inserted) {
    Normalized n = normalize(*r.subject);
    at = static_cast<std::int32_t>(memo.values.size());
    memo.values.push_back(MemoSubject{memo.text.store(n.subject), n.reply_prefix});
  }
  return memo.values[at];
}

// Containers as flat arrays: a parent per container, then children and
// records gathered per container in index order (children thus in their
// order of creation, records in input order).
struct Forest {
  std::vector<int> parent;
  std::vector<char> has_children;
  std::vector<int> child_start, children;    // children of c: [child_start[c], child_start[c+1])
  std::vector<int> record_start, records;    // records of c likewise
  std::vector<int> container_of_record;

  int add() {
    parent.push_back(-1);
    has_children.push_back(0);
    return static_cast<int>(parent.size()) - 1;
  }

  void gather() {
    const std::size_t n = parent.size();
    auto fill = [n](const std::vector<int>& owner_of, std::vector<int>& start, std::vector<int>& items) {
      start.assign(n + 1, 0);
      for (int owner : owner_of) {
        if (owner >= 0) ++start[owner + 1];
      }
      for (std::size_t c = 0; c < n; ++c) start[c + 1] += start[c];
      items.resize(start[n]);
      std::vector<int> next(start.begin(), start.end() - 1);
      for (std::size_t i = 0; i < owner_of.size(); ++i) {
        if (owner_of[i] >= 0) items[next[owner_of[i]]++] = static_cast<int>(i);
      }
    };
    fill(parent, child_start, children);
    fill(container_of_record, record_start, records);
  }
};

constexpr std::int64_t kNoSent = std::numeric_limits<std::int64_t>::min();

std::int64_t sent_code(const std::optional<UtcTime>& t) { return t ? t->time_since_epoch().count() : kNoSent; }

std::optional<UtcTime> sent_of_code(std::int64_t code) {
  if (code == kNoSent) return std::nullopt;
  return UtcTime(std::chrono::microseconds(code));
}

// The last send time among `count` codes.
std::optional<UtcTime> last_sent_of(const std::int64_t* sents, std::size_t count) {
  for (std::size_t k = count; k > 0; --k) {
    if (sents[k - 1] != kNoSent) return sent_of_code(sents[k - 1]);
  }
  return std::nullopt;
}

// The conversations while an index is built: members and send times in two
// shared arrays, each conversation a range of them.
struct Conversation {
  std::int64_t thread_id = 0;
  std::uint32_t begin = 0, end = 0;
  std::string_view subject;  // held by the subject memo or the previous index
};
struct ConversationPool {
  std::vector<Conversation> conversations;
  std::vector<std::int64_t> members;
  std::vector<std::int64_t> sents;

  std::int64_t last_id(const Conversation& c) const { return members[c.end - 1]; }
  std::optional<UtcTime> last_sent(const Conversation& c) const {
    return last_sent_of(sents.data() + c.begin, c.end - c.begin);
  }
};

// Appends the partition's conversations to `out`.
void thread_partition(ConversationPool& out, const ThreadRows& rows, const std::vector<const ThreadRow*>& input,
                      int span_days, SubjectMemo& memo) {
  std::deque<std::string> owned_ids;
  std::vector<Prepared> recs;
  recs.reserve(input.size());
  for (const ThreadRow* r : input) {
    std::string_view id = r->message_id ? clean_message_id(*r->message_id, owned_ids) : std::string_view();
    recs.push_back(Prepared{r, id, &normalized_subject_of(*r, memo)});
  }

  // 1. Containers, created at first mention; a container keeps its first parent.
  Forest forest;
  forest.parent.reserve(recs.size() * 2);
  forest.has_children.reserve(recs.size() * 2);
  forest.container_of_record.reserve(recs.size());
  internal::FlatTextMap by_id(recs.size());
  auto container_of = [&](std::string_view id) {
    bool inserted;
    std::int32_t& at = by_id.find_or_insert(id, 0, inserted);
    if (inserted) at = forest.add();
    return static_cast<int>(at);
  };
  std::vector<int> chain;
  std::vector<std::string_view> chain_ids;
  for (std::size_t ri = 0; ri < recs.size(); ++ri) {
    const Prepared& rec = recs[ri];
    const int own = rec.id.empty() ? forest.add() : container_of(rec.id);
    forest.container_of_record.push_back(own);

    chain_ids.clear();
    auto add_to_chain = [&](std::string_view raw) {
      std::string_view id = clean_message_id(raw, owned_ids);
      if (id.empty() || id == rec.id) return;
      if (std::find(chain_ids.begin(), chain_ids.end(), id) != chain_ids.end()) return;
      chain_ids.push_back(id);
    };
    for (std::string_view ref : rows.list(rec.record->references_begin, rec.record->references_end)) {
      add_to_chain(ref);
    }
    if (rec.record->reply_to) add_to_chain(*rec.record->reply_to);

    chain.clear();
    for (std::string_view id : chain_ids) chain.push_back(container_of(id));
    chain.push_back(own);
    for (std::size_t k = 1; k < chain.size(); ++k) {
      int parent = chain[k - 1];
      int child = chain[k];
      if (parent == child || forest.parent[child] != -1) continue;
      // A container without children cannot be an ancestor of anything.
      if (forest.has_children[child]) {
        bool loop = false;
        for (int up = parent; up != -1; up = forest.parent[up]) {
          if (up == child) {
            loop = true;
            break;
          }
        }
        if (loop) continue;
      }
      forest.parent[child] = parent;
      forest.has_children[parent] = 1;
    }
  }
  forest.gather();

  // 3. Root groups: each root's tree, depth first with an explicit stack.
  internal::FlatTextMap interned;
  Addresses addr;
  addr.senders.reserve(recs.size());
  addr.recipients.reserve(recs.size());
  auto intern = [&](std::string_view address) {
    bool inserted;
    return static_cast<int>(interned.find_or_insert(address, static_cast<std::int32_t>(interned.size()), inserted));
  };
  // Sorts and deduplicates the tail of `out` from `begin`; returns its end.
  auto sort_unique_tail = [](std::vector<int>& out, int begin) {
    std::sort(out.begin() + begin, out.end());
    out.erase(std::unique(out.begin() + begin, out.end()), out.end());
    return static_cast<int>(out.size());
  };
  std::vector<Group> groups;
  groups.reserve(recs.size());
  std::vector<int> group_records;
  group_records.reserve(recs.size());
  std::vector<int> stack;
  const int container_count = static_cast<int>(forest.parent.size());
  for (int root = 0; root < container_count; ++root) {
    if (forest.parent[root] != -1) continue;
    Group g;
    g.records_begin = static_cast<int>(group_records.size());
    stack.assign(1, root);
    while (!stack.empty()) {
      int c = stack.back();
      stack.pop_back();
      group_records.insert(group_records.end(), forest.records.begin() + forest.record_start[c],
                           forest.records.begin() + forest.record_start[c + 1]);
      for (int k = forest.child_start[c + 1] - 1; k >= forest.child_start[c]; --k) stack.push_back(forest.children[k]);
    }
    g.records_end = static_cast<int>(group_records.size());
    if (g.records_begin == g.records_end) continue;
    std::int64_t subject_owner = 0;
    bool have_subject = false;
    g.senders_begin = static_cast<int>(addr.senders.size());
    g.recipients_begin = static_cast<int>(addr.recipients.size());
    for (int k = g.records_begin; k < g.records_end; ++k) {
      const Prepared& rec = recs[group_records[k]];
      if (!rec.subject->subject.empty() && (!have_subject || rec.record->artifact_id < subject_owner)) {
        have_subject = true;
        subject_owner = rec.record->artifact_id;
        g.subject = rec.subject->subject;
      }
      g.reply_prefix = g.reply_prefix || rec.subject->reply_prefix;
      for (std::string_view a : rows.list(rec.record->from_begin, rec.record->from_end)) {
        addr.senders.push_back(intern(a));
      }
      for (std::string_view a : rows.list(rec.record->to_begin, rec.record->to_end)) {
        addr.recipients.push_back(intern(a));
      }
      if (const auto& t = rec.record->sent_at) {
        if (!g.earliest || *t < *g.earliest) g.earliest = *t;
        if (!g.latest || *t > *g.latest) g.latest = *t;
      }
    }
    g.senders_end = sort_unique_tail(addr.senders, g.senders_begin);
    g.recipients_end = sort_unique_tail(addr.recipients, g.recipients_begin);
    groups.push_back(g);
  }

  // 4. Subject merge: union-find with path halving, capped by the joined span.
  std::vector<int> uf(groups.size());
  for (std::size_t i = 0; i < uf.size(); ++i) uf[i] = static_cast<int>(i);
  auto find = [&](int x) {
    while (uf[x] != x) {
      uf[x] = uf[uf[x]];
      x = uf[x];
    }
    return x;
  };
  std::vector<std::optional<UtcTime>> set_earliest(groups.size()), set_latest(groups.size());
  for (std::size_t i = 0; i < groups.size(); ++i) {
    set_earliest[i] = groups[i].earliest;
    set_latest[i] = groups[i].latest;
  }
  const bool capped = span_days > 0;
  // Far beyond any archive's age; keeps the microsecond count in range.
  constexpr int kLongestSpanDays = 10'000'000;
  const auto cap = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::days(std::min(span_days, kLongestSpanDays)));

  std::vector<std::vector<int>> buckets;
  {
    internal::FlatTextMap bucket_of(groups.size());
    for (std::size_t gi = 0; gi < groups.size(); ++gi) {
      if (groups[gi].subject.empty()) continue;
      bool inserted;
      const std::int32_t at =
          bucket_of.find_or_insert(groups[gi].subject, static_cast<std::int32_t>(buckets.size()), inserted);
      if (inserted) buckets.emplace_back();
      buckets[at].push_back(static_cast<int>(gi));
    }
  }
  // refused[l] == g: the set of representative l failed the span test
  // against the set of group g.
  std::vector<int> refused(groups.size(), -1);
  for (const std::vector<int>& bucket : buckets) {
    for (std::size_t gi = 1; gi < bucket.size(); ++gi) {
      const int g = bucket[gi];
      for (std::size_t pi = 0; pi < gi; ++pi) {
        const int p = bucket[pi];
        const int l = find(p);
        const int r = find(g);
        if (l == r) continue;
        // While G is being compared, only G's set grows, so a span that was
        // too wide for L stays too wide.
        if (refused[l] == g) continue;
        if (!mergeable(groups[p], groups[g], addr)) continue;
        std::optional<UtcTime> earliest = set_earliest[l];
        if (set_earliest[r] && (!earliest || *set_earliest[r] < *earliest)) earliest = set_earliest[r];
        std::optional<UtcTime> latest = set_latest[l];
        if (set_latest[r] && (!latest || *set_latest[r] > *latest)) latest = set_latest[r];
        if (capped && earliest && latest && *latest - *earliest > cap) {
          refused[l] = g;
          continue;
        }
        uf[r] = l;
        set_earliest[l] = earliest;
        set_latest[l] = latest;
      }
    }
  }

  // 5. Conversations, sets in the order of their first group; each set's
  // records gathered into one shared array.
  std::vector<int> set_index(groups.size(), -1);
  std::vector<int> set_of_group(groups.size());
  int set_count = 0;
  for (std::size_t gi = 0; gi < groups.size(); ++gi) {
    int rep = find(static_cast<int>(gi));
    if (set_index[rep] == -1) set_index[rep] = set_count++;
    set_of_group[gi] = set_index[rep];
  }
  std::vector<int> set_start(set_count + 1, 0);
  for (std::size_t gi = 0; gi < groups.size(); ++gi) {
    set_start[set_of_group[gi] + 1] += groups[gi].records_end - groups[gi].records_begin;
  }
  for (int k = 0; k < set_count; ++k) set_start[k + 1] += set_start[k];
  std::vector<int> set_records(set_start[set_count]);
  {
    std::vector<int> next(set_start.begin(), set_start.end() - 1);
    for (std::size_t gi = 0; gi < groups.size(); ++gi) {
      int& at = next[set_of_group[gi]];
      for (int k = groups[gi].records_begin; k < groups[gi].records_end; ++k) set_records[at++] = group_records[k];
    }
  }
  for (int set = 0; set < set_count; ++set) {
    auto first = set_records.begin() + set_start[set];
    auto last = set_records.begin() + set_start[set + 1];
    std::sort(first, last, [&](int a, int b) {
      return conversation_before(recs[a].record->sent_at, recs[a].record->artifact_id, recs[b].record->sent_at,
                                 recs[b].record->artifact_id);
    });
    Conversation c;
    c.begin = static_cast<std::uint32_t>(out.members.size());
    for (auto it = first; it != last; ++it) {
      const Prepared& rec = recs[*it];
      out.members.push_back(rec.record->artifact_id);
      out.sents.push_back(sent_code(rec.record->sent_at));
      if (c.subject.empty() && !rec.subject->subject.empty()) c.subject = rec.subject->subject;
    }
    c.end = static_cast<std::uint32_t>(out.members.size());
    c.thread_id = out.members[c.begin];
    out.conversations.push_back(c);
  }
}

// last_sent descending (undated last), then last_id descending.
bool newer_first(std::int64_t a_last_id, const std::optional<UtcTime>& la, std::int64_t b_last_id,
                 const std::optional<UtcTime>& lb) {
  if (la.has_value() != lb.has_value()) return la.has_value();
  if (la && *la != *lb) return *la > *lb;
  return a_last_id > b_last_id;
}

}  // namespace

// What a whole index's conversations view.
struct internal::ThreadStore {
  std::vector<std::string> partitions;  // account names, ascending
  // All members in display order: 32-bit when every id fits, else 64-bit.
  std::vector<std::uint32_t> narrow;
  std::vector<std::int64_t> wide;
  std::vector<std::int64_t> sents;  // parallel: microseconds, kNoSent for none
  // Subject n is text [at[n], at[n + 1]); subject 0 is the empty one.
  std::vector<char> text;
  std::vector<std::uint32_t> at{0, 0};
};

MemberIds ThreadInfo::member_ids() const {
  if (!store_->narrow.empty()) return MemberIds(store_->narrow.data() + begin_, nullptr, count_);
  return MemberIds(nullptr, store_->wide.data() + begin_, count_);
}

std::string_view ThreadInfo::normalized_subject() const {
  const auto& at = store_->at;
  return std::string_view(store_->text.data() + at[subject_], at[subject_ + 1] - at[subject_]);
}

const std::string& ThreadInfo::account() const { return store_->partitions[partition_]; }

std::optional<UtcTime> ThreadInfo::member_sent(std::size_t k) const { return sent_of_code(store_->sents[begin_ + k]); }

std::optional<UtcTime> ThreadInfo::last_sent() const { return last_sent_of(store_->sents.data() + begin_, count_); }

namespace {
constexpr std::uint32_t kNoPlace = std::numeric_limits<std::uint32_t>::max();
}  // namespace

std::optional<std::uint32_t> ThreadIndex::KeyIndex::find(std::int64_t key) const {
  if (!dense.empty() || size == 0) {
    if (key < first || key - first >= static_cast<std::int64_t>(dense.size())) return std::nullopt;
    const std::uint32_t place = dense[static_cast<std::size_t>(key - first)];
    if (place == kNoPlace) return std::nullopt;
    return place;
  }
  if (!narrow.empty()) {
    if (key < 0 || key > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    auto it = std::lower_bound(narrow.begin(), narrow.end(), static_cast<std::uint32_t>(key));
    if (it == narrow.end() || *it != key) return std::nullopt;
    return places[static_cast<std::size_t>(it - narrow.begin())];
  }
  auto it = std::lower_bound(wide.begin(), wide.end(), key);
  if (it == wide.end() || *it != key) return std::nullopt;
  return places[static_cast<std::size_t>(it - wide.begin())];
}

template <class F>
void ThreadIndex::KeyIndex::for_each(F&& f) const {
  if (!dense.empty()) {
    for (std::size_t k = 0; k < dense.size(); ++k) {
      if (dense[k] != kNoPlace) f(first + static_cast<std::int64_t>(k), dense[k]);
    }
  } else if (!narrow.empty()) {
    for (std::size_t k = 0; k < narrow.size(); ++k) f(static_cast<std::int64_t>(narrow[k]), places[k]);
  } else {
    for (std::size_t k = 0; k < wide.size(); ++k) f(wide[k], places[k]);
  }
}

std::uint64_t ThreadIndex::next_serial() noexcept {
  static std::atomic<std::uint64_t> serial{0};
  return ++serial;
}

// The first `built` conversations in display order are written and never
// move (the arrays are made for all of them at once, their pages touched
// only as they are written), so readers below `built` take no lock.
struct ThreadIndex::Order {
  std::mutex mutex;
  std::atomic<std::size_t> built{0};
  std::unique_ptr<const ThreadInfo*[]> threads;
  std::unique_ptr<std::uint32_t[]> partitions;
  // Where the merge stands in base_ (past the given-up places) and fresh_.
  std::size_t base_next = 0;
  std::size_t fresh_next = 0;
  std::size_t given_next = 0;
};

struct ThreadIndex::Lazy {
  Order order;
  std::once_flag whole_once;
  std::unique_ptr<ThreadIndex> whole;
};

ThreadIndex::ThreadIndex() = default;
ThreadIndex::ThreadIndex(ThreadIndex&&) noexcept = default;
ThreadIndex& ThreadIndex::operator=(ThreadIndex&&) noexcept = default;
ThreadIndex::~ThreadIndex() = default;

std::size_t ThreadIndex::size() const noexcept {
  if (!base_) return threads_.size();
  return base_->threads_.size() - given_up_.size() + fresh_->threads_.size();
}

const ThreadInfo& ThreadIndex::at(std::size_t k) const {
  if (!base_) return threads_[k];
  return *order(k + 1).threads[k];
}

const std::vector<ThreadInfo>& ThreadIndex::threads() const { return whole().threads_; }

std::size_t ThreadIndex::partition_count() const noexcept {
  if (base_) return names_.size();
  return store_ ? store_->partitions.size() : 0;
}

const std::string& ThreadIndex::partition_name(std::size_t partition) const {
  return base_ ? names_[partition] : store_->partitions[partition];
}

std::size_t ThreadIndex::partition_of(std::size_t k) const {
  return base_ ? order(k + 1).partitions[k] : threads_[k].partition_;
}

bool ThreadIndex::given_up(const ThreadInfo* t) const {
  const auto place = static_cast<std::uint32_t>(t - base_->threads_.data());
  return std::binary_search(given_up_.begin(), given_up_.end(), place);
}

const ThreadInfo* ThreadIndex::flat_thread_of(std::int64_t artifact_id, std::string_view account) const {
  for (std::size_t p = 0; p < keys_.size(); ++p) {
    if (store_->partitions[p] != account) continue;
    const auto place = keys_[p].find(artifact_id);
    return place ? &threads_[*place] : nullptr;
  }
  return nullptr;
}

// A thread id is the id of the conversation's first member, and a message
// is in one conversation of its partition: the conversation holding the
// message of that id has it as its thread id, or none of the partition has.
const ThreadInfo* ThreadIndex::flat_thread(std::int64_t thread_id, std::string_view account) const {
  const ThreadInfo* t = flat_thread_of(thread_id, account);
  return t && t->thread_id() == thread_id ? t : nullptr;
}

const ThreadInfo* ThreadIndex::thread(std::int64_t thread_id) const {
  if (!base_) {
    for (const KeyIndex& keys : keys_) {
      const auto place = keys.find(thread_id);
      if (place && threads_[*place].thread_id() == thread_id) return &threads_[*place];
    }
    return nullptr;
  }
  // The first partition that has it; in one partition what was threaded
  // since wins over what it gave up.
  for (const std::string& name : names_) {
    if (const ThreadInfo* t = fresh_->flat_thread(thread_id, name)) return t;
    if (const ThreadInfo* t = base_->flat_thread(thread_id, name); t && !given_up(t)) return t;
  }
  return nullptr;
}

std::optional<std::int64_t> ThreadIndex::thread_id_of(std::int64_t artifact_id) const {
  const ThreadInfo* t = thread_of(artifact_id);
  if (!t) return std::nullopt;
  return t->thread_id();
}

const ThreadInfo* ThreadIndex::thread_of(std::int64_t artifact_id, std::optional<std::string_view> account) const {
  // A message of a partition is in one of its conversations: threaded since
  // (its old one was given up) or kept.
  auto in = [&](std::string_view name) -> const ThreadInfo* {
    if (!base_) return flat_thread_of(artifact_id, name);
    if (const ThreadInfo* t = fresh_->flat_thread_of(artifact_id, name)) return t;
    const ThreadInfo* t = base_->flat_thread_of(artifact_id, name);
    return t && !given_up(t) ? t : nullptr;
  };
  if (!account) {
    for (std::size_t p = 0; p < partition_count(); ++p) {
      if (const ThreadInfo* t = in(partition_name(p))) return t;
    }
    return nullptr;
  }
  return in(unicode::to_lower(unicode::python_trim(*account)));
}

std::string normalize_subject(std::optional<std::string_view> subject) { return normalize(subject).subject; }

bool has_reply_prefix(std::optional<std::string_view> subject) { return normalize(subject).reply_prefix; }

ThreadIndex build_threads(const std::vector<ThreadRecord>& records, int subject_merge_max_span_days) {
  ThreadRows rows;
  rows.rows.reserve(records.size());
  auto add_list = [&](const std::vector<std::string>& list, std::uint32_t& begin, std::uint32_t& end) {
    begin = static_cast<std::uint32_t>(rows.items.size());
    rows.items.insert(rows.items.end(), list.begin(), list.end());
    end = static_cast<std::uint32_t>(rows.items.size());
  };
  for (const ThreadRecord& r : records) {
    ThreadRow& row = rows.rows.emplace_back();
    row.artifact_id = r.artifact_id;
    if (r.message_id) row.message_id = *r.message_id;
    if (r.reply_to) row.reply_to = *r.reply_to;
    if (r.subject) row.subject = *r.subject;
    add_list(r.references, row.references_begin, row.references_end);
    add_list(r.from_addresses, row.from_begin, row.from_end);
    add_list(r.to_addresses, row.to_begin, row.to_end);
    row.sent_at = r.sent_at;
    row.account = r.account;
  }
  return internal::build_threads(rows, subject_merge_max_span_days);
}

// One node per message, in the order added (so by ascending artifact id);
// every list is threaded through per-node arrays, so a partition's links
// cost a few integers per message beside the text of its ids and subjects.
struct internal::PartitionLinks::State {
  internal::TextArena text;
  internal::FlatTextMap ids;       // cleaned message id -> node
  internal::FlatTextMap subjects;  // normalised subject -> key
  std::vector<std::int64_t> artifact;  // per node
  std::vector<int> by_artifact;        // the nodes by ascending artifact id
  std::vector<int> parent;             // union-find over nodes
  std::vector<int> next, tail;         // a root's members: the root, then next[] on; tail[root] the last
  std::vector<int> key_of;             // per node: its subject key, -1 for none
  std::vector<int> next_with_key;      // per node: the next node of the same key
  std::vector<int> key_head;           // per key: its first node

  int find(int x) {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  }
  // The node of a message, or -1.
  int node_of(std::int64_t id) const {
    auto it = std::lower_bound(by_artifact.begin(), by_artifact.end(), id,
                               [&](int node, std::int64_t value) { return artifact[node] < value; });
    return it != by_artifact.end() && artifact[*it] == id ? *it : -1;
  }
  void unite(int a, int b) {
    a = find(a);
    b = find(b);
    if (a == b) return;
    if (a > b) std::swap(a, b);
    parent[b] = a;
    next[tail[a]] = b;
    tail[a] = tail[b];
  }
};

internal::PartitionLinks::PartitionLinks() : state_(std::make_unique<State>()) {}
internal::PartitionLinks::~PartitionLinks() = default;
internal::PartitionLinks::PartitionLinks(PartitionLinks&&) noexcept = default;
internal::PartitionLinks& internal::PartitionLinks::operator=(PartitionLinks&&) noexcept = default;

std::size_t internal::PartitionLinks::messages() const { return state_->artifact.size(); }

void internal::PartitionLinks::add(const ThreadRows& rows, const std::vector<const ThreadRow*>& partition_rows) {
  State& s = *state_;
  std::deque<std::string> owned;
  for (const ThreadRow* r : partition_rows) {
    // A message's headers never change: one linked before (and since gone
    // from the partition) is linked as it was.
    if (s.node_of(r->artifact_id) >= 0) continue;
    const int node = static_cast<int>(s.artifact.size());
    s.artifact.push_back(r->artifact_id);
    // New mail has the highest ids; an older message (moved back into the
    // partition) takes its place among them.
    if (s.by_artifact.empty() || s.artifact[s.by_artifact.back()] < r->artifact_id) {
      s.by_artifact.push_back(node);
    } else {
      s.by_artifact.insert(std::lower_bound(s.by_artifact.begin(), s.by_artifact.end(), r->artifact_id,
                                            [&](int n, std::int64_t value) { return s.artifact[n] < value; }),
                           node);
    }
    s.parent.push_back(node);
    s.next.push_back(-1);
    s.tail.push_back(node);
    s.key_of.push_back(-1);
    s.next_with_key.push_back(-1);
    bool inserted;
    auto link = [&](std::string_view raw) {
      const std::string_view id = clean_message_id(raw, owned);
      if (id.empty()) return;
      if (const std::int32_t* other = s.ids.find(id)) {
        s.unite(node, *other);
      } else {
        s.ids.find_or_insert(s.text.store(id), node, inserted);
      }
    };
    if (r->message_id) link(*r->message_id);
    for (std::string_view ref : rows.list(r->references_begin, r->references_end)) link(ref);
    if (r->reply_to) link(*r->reply_to);
    if (r->subject && !r->subject->empty()) {
      const Normalized n = normalize(*r->subject);
      if (!n.subject.empty()) {
        int key;
        if (const std::int32_t* found = s.subjects.find(n.subject)) {
          key = *found;
        } else {
          key = static_cast<int>(s.key_head.size());
          s.subjects.find_or_insert(s.text.store(n.subject), key, inserted);
          s.key_head.push_back(-1);
        }
        s.key_of[node] = key;
        s.next_with_key[node] = s.key_head[key];
        s.key_head[key] = node;
      }
    }
  }
}

std::vector<std::int64_t> internal::PartitionLinks::closure(const std::vector<std::int64_t>& ids) {
  State& s = *state_;
  std::vector<char> root_seen(s.artifact.size(), 0);
  std::vector<char> key_seen(s.key_head.size(), 0);
  std::vector<int> queue;
  auto visit = [&](int node) {
    const int root = s.find(node);
    if (!root_seen[root]) {
      root_seen[root] = 1;
      queue.push_back(root);
    }
  };
  for (std::int64_t id : ids) {
    if (const int node = s.node_of(id); node >= 0) visit(node);
  }
  std::vector<std::int64_t> out;
  for (std::size_t q = 0; q < queue.size(); ++q) {
    for (int member = queue[q]; member != -1; member = s.next[member]) {
      out.push_back(s.artifact[member]);
      const int key = s.key_of[member];
      if (key < 0 || key_seen[key]) continue;
      key_seen[key] = 1;
      for (int other = s.key_head[key]; other != -1; other = s.next_with_key[other]) visit(other);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct internal::ThreadIndexBuilder {
  // Partitions threaded from `input`, and with `previous` the ones it keeps
  // (whole, or in `patched` all but the conversations `removed` flags): each
  // partition's conversations into one pool, then the global order.
  static ThreadIndex build(const ThreadRows& input, int subject_merge_max_span_days, const ThreadIndex* previous,
                           const std::vector<std::string>& rethreaded, const std::vector<std::string>& patched,
                           const std::vector<char>* removed);
  // The same result as build() with `patched`, when every partition of the
  // rows is one of previous's: previous's conversations stay in their order
  // and only the new ones are merged in, so nothing is sorted but what the
  // rows gave. None when the rows open a partition.
  static std::optional<ThreadIndex> patch(const ThreadRows& input, int subject_merge_max_span_days,
                                          const ThreadIndex& previous, const std::vector<char>& removed);
  // A layered index over the whole `base`, less its places `given_up`
  // (ascending), with `fresh` (whole) threaded since.
  static ThreadIndex layer(std::shared_ptr<const ThreadIndex> base, std::vector<std::uint32_t> given_up,
                           std::shared_ptr<const ThreadIndex> fresh);
  // The whole index a layered one reads as.
  static ThreadIndex flatten(const ThreadIndex& layered);
  static const ThreadIndex& whole(const ThreadIndex& index) { return index.whole(); }
  // follow_threads.
  static ThreadIndex follow(const ThreadRows& rows, int subject_merge_max_span_days,
                            const std::shared_ptr<const ThreadIndex>& previous, const std::vector<std::string>& patched,
                            const std::vector<const ThreadInfo*>& given_up);

  // One conversation of a whole index being written: its members and send
  // times (views of a pool or of an earlier index), subject and partition.
  struct Source {
    MemberIds members;
    const std::int64_t* sents = nullptr;
    std::string_view subject;  // each distinct text at one address
    std::uint32_t partition = 0;
  };
  // The whole index of these conversations, in this display order, over
  // these partitions (accounts ascending): every build ends here.
  static ThreadIndex assemble(std::vector<std::string> partitions, const std::vector<Source>& order);
  static Source source_of(const ThreadInfo& t, std::uint32_t partition) {
    return Source{t.member_ids(), t.store_->sents.data() + t.begin_, t.normalized_subject(), partition};
  }
  static Source source_of(const ConversationPool& pool, const Conversation& c, std::uint32_t partition) {
    return Source{MemberIds(nullptr, pool.members.data() + c.begin, c.end - c.begin), pool.sents.data() + c.begin,
                  c.subject, partition};
  }
};

namespace {

// In display order: newest first, then the lower partition (numbered by
// ascending name, as every index numbers them).
bool displayed_before(const ThreadInfo& a, std::uint32_t a_partition, const ThreadInfo& b, std::uint32_t b_partition) {
  const auto a_last = a.last_sent();
  const auto b_last = b.last_sent();
  if (newer_first(a.last_id(), a_last, b.last_id(), b_last)) return true;
  if (newer_first(b.last_id(), b_last, a.last_id(), a_last)) return false;
  return a_partition < b_partition;
}

}  // namespace

ThreadIndex internal::ThreadIndexBuilder::assemble(std::vector<std::string> partitions,
                                                   const std::vector<Source>& order) {
  ThreadIndex index;
  index.store_ = std::make_unique<ThreadStore>();
  ThreadStore& store = *index.store_;
  store.partitions = std::move(partitions);
  std::size_t members = 0;
  bool narrow = true;
  for (const Source& c : order) {
    members += c.members.size();
    for (std::int64_t id : c.members) narrow = narrow && id >= 0 && id <= std::numeric_limits<std::uint32_t>::max();
  }
  if (narrow) {
    store.narrow.reserve(members);
  } else {
    store.wide.reserve(members);
  }
  store.sents.reserve(members);
  // Subjects: each distinct source text once (keyed by its address, which
  // costs no hashing of text).
  internal::FlatU64Map subject_of(order.size());
  index.threads_.resize(order.size());
  std::vector<std::vector<std::pair<std::int64_t, std::uint32_t>>> keys(store.partitions.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    const Source& c = order[k];
    ThreadInfo& t = index.threads_[k];
    t.store_ = &store;
    t.begin_ = static_cast<std::uint32_t>(store.sents.size());
    t.count_ = static_cast<std::uint32_t>(c.members.size());
    t.partition_ = c.partition;
    for (std::int64_t id : c.members) {
      if (narrow) {
        store.narrow.push_back(static_cast<std::uint32_t>(id));
      } else {
        store.wide.push_back(id);
      }
      keys[c.partition].emplace_back(id, static_cast<std::uint32_t>(k));
    }
    store.sents.insert(store.sents.end(), c.sents, c.sents + c.members.size());
    if (c.subject.empty()) continue;
    bool inserted;
    std::int32_t& number = subject_of.find_or_insert(
        static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(c.subject.data())), 0, inserted);
    if (inserted) {
      number = static_cast<std::int32_t>(store.at.size() - 1);
      store.text.insert(store.text.end(), c.subject.begin(), c.subject.end());
      store.at.push_back(static_cast<std::uint32_t>(store.text.size()));
    }
    t.subject_ = static_cast<std::uint32_t>(number);
  }
  store.text.shrink_to_fit();
  store.at.shrink_to_fit();
  // Keys per partition, each once (an artifact is in one conversation of the
  // partition; a record repeated in the input keeps its first place): dense
  // where that is the smaller form.
  index.keys_.resize(store.partitions.size());
  for (std::size_t p = 0; p < keys.size(); ++p) {
    auto& pairs = keys[p];
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
                pairs.end());
    ThreadIndex::KeyIndex& out = index.keys_[p];
    out.size = pairs.size();
    if (pairs.empty()) continue;
    const std::int64_t first = pairs.front().first, last = pairs.back().first;
    const bool fits = first >= 0 && last <= std::numeric_limits<std::uint32_t>::max();
    const auto span = static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(first) + 1;
    if (span <= 2 * static_cast<std::uint64_t>(pairs.size())) {
      out.first = first;
      out.dense.assign(static_cast<std::size_t>(span), kNoPlace);
      for (const auto& [id, place] : pairs) out.dense[static_cast<std::size_t>(id - first)] = place;
      continue;
    }
    out.places.reserve(pairs.size());
    (fits ? out.narrow.reserve(pairs.size()) : out.wide.reserve(pairs.size()));
    for (const auto& [id, place] : pairs) {
      if (fits) {
        out.narrow.push_back(static_cast<std::uint32_t>(id));
      } else {
        out.wide.push_back(id);
      }
      out.places.push_back(place);
    }
  }
  return index;
}

const ThreadIndex::Order& ThreadIndex::order(std::size_t n) const {
  Order& o = lazy_->order;
  if (o.built.load(std::memory_order_acquire) >= n) return o;
  std::lock_guard lock(o.mutex);
  std::size_t built = o.built.load(std::memory_order_relaxed);
  if (built >= n) return o;
  const std::size_t total = size();
  if (!o.threads) {
    // Not value-initialised: pages no read reaches stay untouched.
    o.threads.reset(new const ThreadInfo*[total]);
    o.partitions.reset(new std::uint32_t[total]);
  }
  // A little past what is asked, so a walk down the list extends it a few
  // times rather than once per conversation.
  const std::size_t target = std::min(total, std::max({n, 2 * built, std::size_t{1024}}));
  const ThreadIndex& base = *base_;
  const ThreadIndex& fresh = *fresh_;
  std::size_t b = o.base_next, f = o.fresh_next, given = o.given_next;
  auto skip_given_up = [&] {
    while (b < base.threads_.size() && given < given_up_.size() && given_up_[given] == b) {
      ++b;
      ++given;
    }
  };
  skip_given_up();
  while (built < target && (b < base.threads_.size() || f < fresh.threads_.size())) {
    const std::uint32_t fp = f < fresh.threads_.size() ? fresh_partition_[fresh.threads_[f].partition_] : 0;
    const std::uint32_t bp = b < base.threads_.size() ? base_partition_[base.threads_[b].partition_] : 0;
    const bool take_fresh = f < fresh.threads_.size() &&
                            (b == base.threads_.size() || displayed_before(fresh.threads_[f], fp, base.threads_[b], bp));
    if (take_fresh) {
      o.threads[built] = &fresh.threads_[f++];
      o.partitions[built] = fp;
    } else {
      o.threads[built] = &base.threads_[b++];
      o.partitions[built] = bp;
      skip_given_up();
    }
    ++built;
  }
  o.base_next = b;
  o.fresh_next = f;
  o.given_next = given;
  o.built.store(built, std::memory_order_release);
  return o;
}

const ThreadIndex& ThreadIndex::whole() const {
  if (!base_) return *this;
  std::call_once(lazy_->whole_once,
                 [this] { lazy_->whole = std::make_unique<ThreadIndex>(internal::ThreadIndexBuilder::flatten(*this)); });
  return *lazy_->whole;
}

ThreadIndex internal::ThreadIndexBuilder::layer(std::shared_ptr<const ThreadIndex> base,
                                                std::vector<std::uint32_t> given_up,
                                                std::shared_ptr<const ThreadIndex> fresh) {
  ThreadIndex index;
  // A partition all of whose conversations were given up (or that a patch
  // left empty) is left out, as a whole index of the same mail would have
  // none of it; its number below is then never read. Each member of a
  // partition's conversations has one key of it.
  std::vector<std::size_t> gone(base->keys_.size(), 0);
  for (const std::uint32_t place : given_up) gone[base->threads_[place].partition_] += base->threads_[place].count();
  for (std::size_t q = 0; q < base->keys_.size(); ++q) {
    if (gone[q] < base->keys_[q].size) index.names_.push_back(base->partition_name(q));
  }
  for (std::size_t q = 0; q < fresh->keys_.size(); ++q) {
    if (fresh->keys_[q].size != 0) index.names_.push_back(fresh->partition_name(q));
  }
  std::sort(index.names_.begin(), index.names_.end());
  index.names_.erase(std::unique(index.names_.begin(), index.names_.end()), index.names_.end());
  auto numbered = [&](const ThreadIndex& part) {
    std::vector<std::uint32_t> out;
    for (std::size_t q = 0; q < part.partition_count(); ++q) {
      out.push_back(static_cast<std::uint32_t>(
          std::lower_bound(index.names_.begin(), index.names_.end(), part.partition_name(q)) - index.names_.begin()));
    }
    return out;
  };
  index.base_partition_ = numbered(*base);
  index.fresh_partition_ = numbered(*fresh);
  index.base_ = std::move(base);
  index.fresh_ = std::move(fresh);
  index.given_up_ = std::move(given_up);
  index.lazy_ = std::make_unique<ThreadIndex::Lazy>();
  return index;
}

ThreadIndex internal::ThreadIndexBuilder::flatten(const ThreadIndex& layered) {
  std::vector<Source> order;
  order.reserve(layered.size());
  for (std::size_t k = 0; k < layered.size(); ++k) {
    order.push_back(source_of(layered.at(k), static_cast<std::uint32_t>(layered.partition_of(k))));
  }
  return assemble(layered.names_, order);
}

ThreadIndex internal::follow_threads(const ThreadRows& rows, int subject_merge_max_span_days,
                                     const std::shared_ptr<const ThreadIndex>& previous,
                                     const std::vector<std::string>& patched,
                                     const std::vector<const ThreadInfo*>& given_up) {
  return ThreadIndexBuilder::follow(rows, subject_merge_max_span_days, previous, patched, given_up);
}

ThreadIndex internal::ThreadIndexBuilder::follow(const ThreadRows& rows, int subject_merge_max_span_days,
                                                 const std::shared_ptr<const ThreadIndex>& previous,
                                                 const std::vector<std::string>& patched,
                                                 const std::vector<const ThreadInfo*>& given_up) {
  std::shared_ptr<const ThreadIndex> base = previous->base_ ? previous->base_ : previous;
  std::vector<std::uint32_t> base_given_up = previous->given_up_;
  std::vector<char> fresh_given_up(previous->fresh_ ? previous->fresh_->threads_.size() : 0, 0);
  for (const ThreadInfo* t : given_up) {
    if (t >= base->threads_.data() && t < base->threads_.data() + base->threads_.size()) {
      base_given_up.push_back(static_cast<std::uint32_t>(t - base->threads_.data()));
    } else {
      fresh_given_up[static_cast<std::size_t>(t - previous->fresh_->threads_.data())] = 1;
    }
  }
  std::sort(base_given_up.begin(), base_given_up.end());
  base_given_up.erase(std::unique(base_given_up.begin(), base_given_up.end()), base_given_up.end());
  auto fresh = std::make_shared<const ThreadIndex>(
      previous->fresh_ ? patch_threads(rows, subject_merge_max_span_days, *previous->fresh_, patched, fresh_given_up)
                       : build_threads(rows, subject_merge_max_span_days));
  ThreadIndex index = layer(std::move(base), std::move(base_given_up), std::move(fresh));
  // Once what was threaded since is a sizeable part, the lookups' second
  // search and the walks' merge cost more than writing the whole again.
  constexpr std::size_t kMinFresh = 4096;
  if (index.fresh_->threads_.size() > std::max(kMinFresh, index.base_->threads_.size() / 16)) {
    return flatten(index);
  }
  return index;
}

ThreadIndex internal::build_threads(const ThreadRows& input, int subject_merge_max_span_days) {
  return ThreadIndexBuilder::build(input, subject_merge_max_span_days, nullptr, {}, {}, nullptr);
}

ThreadIndex internal::rebuild_threads(const ThreadRows& rows, int subject_merge_max_span_days,
                                      const ThreadIndex& previous, const std::vector<std::string>& rethreaded) {
  return ThreadIndexBuilder::build(rows, subject_merge_max_span_days, &ThreadIndexBuilder::whole(previous), rethreaded,
                                   {}, nullptr);
}

ThreadIndex internal::patch_threads(const ThreadRows& rows, int subject_merge_max_span_days,
                                    const ThreadIndex& previous, const std::vector<std::string>& patched,
                                    const std::vector<char>& removed) {
  const ThreadIndex& whole = ThreadIndexBuilder::whole(previous);
  if (auto index = ThreadIndexBuilder::patch(rows, subject_merge_max_span_days, whole, removed)) {
    return std::move(*index);
  }
  return ThreadIndexBuilder::build(rows, subject_merge_max_span_days, &whole, {}, patched, &removed);
}

std::optional<ThreadIndex> internal::ThreadIndexBuilder::patch(const ThreadRows& input, int subject_merge_max_span_days,
                                                               const ThreadIndex& previous,
                                                               const std::vector<char>& removed) {
  const std::size_t partitions = previous.partition_count();
  std::vector<std::vector<const ThreadRow*>> rows_of(partitions);
  for (const ThreadRow& r : input.rows) {
    std::size_t p = 0;
    while (p < partitions && previous.partition_name(p) != r.account) ++p;
    if (p == partitions) return std::nullopt;
    rows_of[p].push_back(&r);
  }

  // The conversations of the rows, in global order: newest first, then the
  // lower partition (the order build() merges the partitions' lists in).
  SubjectMemo memo(input.rows.size());
  ConversationPool pool;
  pool.conversations.reserve(input.rows.size());
  pool.members.reserve(input.rows.size());
  pool.sents.reserve(input.rows.size());
  struct Fresh {
    std::size_t conversation;
    std::uint32_t partition;
    std::optional<UtcTime> last;
  };
  std::vector<Fresh> fresh;
  for (std::size_t p = 0; p < partitions; ++p) {
    if (rows_of[p].empty()) continue;
    const std::size_t first = pool.conversations.size();
    thread_partition(pool, input, rows_of[p], subject_merge_max_span_days, memo);
    for (std::size_t c = first; c < pool.conversations.size(); ++c) {
      fresh.push_back(Fresh{c, static_cast<std::uint32_t>(p), pool.last_sent(pool.conversations[c])});
    }
  }
  auto fresh_first = [&](const Fresh& a, std::int64_t b_last_id, const std::optional<UtcTime>& b_last,
                         std::uint32_t b_partition) {
    const std::int64_t a_last_id = pool.last_id(pool.conversations[a.conversation]);
    if (newer_first(a_last_id, a.last, b_last_id, b_last)) return true;
    if (newer_first(b_last_id, b_last, a_last_id, a.last)) return false;
    return a.partition < b_partition;
  };
  std::sort(fresh.begin(), fresh.end(), [&](const Fresh& a, const Fresh& b) {
    return fresh_first(a, pool.last_id(pool.conversations[b.conversation]), b.last, b.partition);
  });

  std::vector<Source> order;
  order.reserve(previous.threads_.size() + fresh.size());
  std::size_t f = 0;
  auto emit_fresh = [&] {
    const Conversation& c = pool.conversations[fresh[f].conversation];
    order.push_back(source_of(pool, c, fresh[f].partition));
    ++f;
  };
  for (std::size_t pos = 0; pos < previous.threads_.size(); ++pos) {
    if (removed[pos]) continue;
    const ThreadInfo& old = previous.threads_[pos];
    if (f < fresh.size()) {
      const std::optional<UtcTime> last = old.last_sent();
      while (f < fresh.size() && fresh_first(fresh[f], old.last_id(), last, old.partition_)) emit_fresh();
    }
    order.push_back(source_of(old, old.partition_));
  }
  while (f < fresh.size()) emit_fresh();
  std::vector<std::string> names;
  for (std::size_t p = 0; p < partitions; ++p) names.push_back(previous.partition_name(p));
  return assemble(std::move(names), order);
}

ThreadIndex internal::ThreadIndexBuilder::build(const ThreadRows& input, int subject_merge_max_span_days,
                                                const ThreadIndex* previous,
                                                const std::vector<std::string>& rethreaded,
                                                const std::vector<std::string>& patched,
                                                const std::vector<char>* removed) {
  const std::vector<ThreadRow>& records = input.rows;
  auto named = [](const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  // Partitions by account, ascending in code-point order (UTF-8 byte order).
  // A partition with rows is threaded from them; one of `previous` that is
  // neither re-threaded nor in the rows keeps its conversations, and a
  // patched one keeps those not removed beside the ones threaded from its
  // rows (by their places in previous->threads_, which within a partition
  // is its order).
  struct PartSource {
    std::vector<const ThreadRow*> rows;
    std::vector<std::size_t> kept;
  };
  std::map<std::string_view, PartSource> partitions;
  for (const ThreadRow& r : records) partitions[r.account].rows.push_back(&r);
  if (previous) {
    std::vector<PartSource*> source_of(previous->partition_count(), nullptr);
    std::vector<char> patching(previous->partition_count(), 0);
    for (std::size_t p = 0; p < source_of.size(); ++p) {
      const std::string& name = previous->partition_name(p);
      patching[p] = named(patched, name);
      if (!patching[p] && (partitions.contains(name) || named(rethreaded, name))) continue;
      source_of[p] = &partitions[name];
    }
    for (std::size_t pos = 0; pos < previous->threads_.size(); ++pos) {
      const std::uint32_t p = previous->threads_[pos].partition_;
      PartSource* source = source_of[p];
      if (!source || (patching[p] && (*removed)[pos])) continue;
      source->kept.push_back(pos);
    }
  }

  // Threading never joins partitions: each is threaded into a pool of its
  // own, with several to thread from many rows each on a thread of its own
  // (with a memo of its own; their equal subjects are then made one text
  // again, so that the index stores each once), and ordered there (newest
  // first). The index is then written from those pools and from `previous`
  // directly.
  std::vector<ConversationPool> pools(partitions.size());
  struct Fresh {
    std::vector<std::uint32_t> order;          // pool conversations, partition order
    std::vector<std::optional<UtcTime>> last;  // parallel: last_sent
  };
  std::vector<Fresh> fresh(partitions.size());
  auto thread_and_order = [&](std::size_t p, const std::vector<const ThreadRow*>& rows, SubjectMemo& memo) {
    ConversationPool& pool = pools[p];
    thread_partition(pool, input, rows, subject_merge_max_span_days, memo);
    const std::size_t count = pool.conversations.size();
    std::vector<std::optional<UtcTime>> last(count);
    for (std::size_t i = 0; i < count; ++i) last[i] = pool.last_sent(pool.conversations[i]);
    Fresh& out = fresh[p];
    out.order.resize(count);
    for (std::size_t i = 0; i < count; ++i) out.order[i] = static_cast<std::uint32_t>(i);
    std::stable_sort(out.order.begin(), out.order.end(), [&](std::uint32_t x, std::uint32_t y) {
      return newer_first(pool.last_id(pool.conversations[x]), last[x], pool.last_id(pool.conversations[y]), last[y]);
    });
    out.last.reserve(count);
    for (std::uint32_t i : out.order) out.last.push_back(last[i]);
  };
  std::vector<std::unique_ptr<SubjectMemo>> memos;
  {
    std::size_t with_rows = 0;
    for (const auto& entry : partitions) with_rows += entry.second.rows.empty() ? 0 : 1;
    constexpr std::size_t kParallelRows = 4096;
    if (with_rows > 1 && records.size() >= kParallelRows) {
      memos.resize(partitions.size());
      tasks::WorkerPool workers(std::min<std::size_t>(with_rows, std::max(1u, std::thread::hardware_concurrency())),
                                "brevant-threads");
      std::vector<std::future<void>> done;
      std::size_t p = 0;
      for (const auto& entry : partitions) {
        const PartSource& source = entry.second;
        if (!source.rows.empty()) {
          memos[p] = std::make_unique<SubjectMemo>(source.rows.size());
          done.push_back(workers.submit([&, p, rows = &source.rows] { thread_and_order(p, *rows, *memos[p]); }));
        }
        ++p;
      }
      for (auto& d : done) d.get();
      internal::FlatTextMap one_text(records.size());
      std::vector<std::string_view> texts;
      for (ConversationPool& pool : pools) {
        for (Conversation& c : pool.conversations) {
          if (c.subject.empty()) continue;
          bool inserted;
          const std::int32_t at = one_text.find_or_insert(c.subject, static_cast<std::int32_t>(texts.size()), inserted);
          if (inserted) {
            texts.push_back(c.subject);
          } else {
            c.subject = texts[at];
          }
        }
      }
    } else {
      memos.push_back(std::make_unique<SubjectMemo>(records.size()));
      std::size_t p = 0;
      for (const auto& entry : partitions) {
        if (!entry.second.rows.empty()) thread_and_order(p, entry.second.rows, *memos.front());
        ++p;
      }
    }
  }

  // Each partition's conversations in partition order: those threaded now
  // merged with those kept (already in partition order; newer_first orders
  // one partition's conversations strictly, as a message is in one of
  // them).
  struct Entry {
    Source source;
    std::int64_t last_id = 0;
    std::optional<UtcTime> last;
  };
  std::vector<std::vector<Entry>> parts(partitions.size());
  {
    std::size_t p = 0;
    for (const auto& entry : partitions) {
      const PartSource& source = entry.second;
      const ConversationPool& pool = pools[p];
      const Fresh& mine = fresh[p];
      std::vector<Entry>& part = parts[p];
      part.reserve(mine.order.size() + source.kept.size());
      const auto partition = static_cast<std::uint32_t>(p);
      std::size_t f = 0;
      auto take_fresh = [&] {
        const Conversation& c = pool.conversations[mine.order[f]];
        part.push_back(Entry{source_of(pool, c, partition), pool.last_id(c), mine.last[f]});
        ++f;
      };
      for (std::size_t pos : source.kept) {
        const ThreadInfo& t = previous->threads_[pos];
        const std::optional<UtcTime> last = t.last_sent();
        while (f < mine.order.size() &&
               newer_first(pool.last_id(pool.conversations[mine.order[f]]), mine.last[f], t.last_id(), last)) {
          take_fresh();
        }
        part.push_back(Entry{source_of(t, partition), t.last_id(), last});
      }
      while (f < mine.order.size()) take_fresh();
      ++p;
    }
  }

  // Global order: the partitions' lists merged (newest first, then the lower
  // account, which the lower partition number is).
  std::size_t total = 0;
  for (const auto& part : parts) total += part.size();
  std::vector<Source> order;
  order.reserve(total);
  {
    std::vector<std::size_t> head(parts.size(), 0);
    for (std::size_t k = 0; k < total; ++k) {
      std::size_t best = parts.size();
      for (std::size_t p = 0; p < parts.size(); ++p) {
        if (head[p] == parts[p].size()) continue;
        if (best == parts.size()) {
          best = p;
          continue;
        }
        const Entry& a = parts[p][head[p]];
        const Entry& b = parts[best][head[best]];
        // Ties go to the lower partition, which `best` already is.
        if (newer_first(a.last_id, a.last, b.last_id, b.last)) best = p;
      }
      order.push_back(parts[best][head[best]].source);
      ++head[best];
    }
  }
  std::vector<std::string> names;
  names.reserve(partitions.size());
  for (const auto& entry : partitions) names.emplace_back(entry.first);
  return assemble(std::move(names), order);
}

}  // namespace brevant::analysis
