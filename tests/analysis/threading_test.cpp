/*
 * Exercises the grouping of mail records into conversations and the lookups into the resulting
 * index. Records join through Message-ID, references and reply-to, or through a shared normalised
 * subject that is limited by a time span. Two builders keep these routes apart: rec() sets headers
 * but no subject, and subj() sets a subject and addresses but no links, so a test shows which rule
 * did the joining. The later tests cover ordering, lookups by account, and whether accounts
 * threaded together give the same result as each one alone.
 */
#include "analysis/threading.h"

#include <gtest/gtest.h>

#include <chrono>

namespace brevant::analysis {
namespace {

using std::chrono::days;
using std::chrono::hours;

// Day 0 is midnight UTC on 1 January 2024. Days are added to a time point, so n may run past the
// month: thread_day(31) is 1 February.
UtcTime thread_day(int n) { return UtcTime(std::chrono::sys_days(std::chrono::year(2024) / 1 / 1)) + days(n); }

// The sent time is id hours after day 0, so ids and times rise together unless a test overrides
// sent_at. With no subject set, the normalised subject is empty and cannot merge two records.
ThreadRecord rec(std::int64_t id, std::optional<std::string> mid = std::nullopt,
                 std::vector<std::string> refs = {}, std::optional<std::string> reply_to = std::nullopt) {
  ThreadRecord r;
  r.artifact_id = id;
  r.message_id = std::move(mid);
  r.references = std::move(refs);
  r.reply_to = std::move(reply_to);
  r.sent_at = thread_day(0) + hours(id);
  return r;
}

// Copies the member ids into a plain vector so that they can be compared with a literal list,
// order included.
std::vector<std::int64_t> ids(const MemberIds& members) { return {members.begin(), members.end()}; }

// An artifact the index does not know gives an empty list, so the comparison fails with a readable
// message instead of dereferencing null.
std::vector<std::int64_t> members_of(const ThreadIndex& index, std::int64_t artifact) {
  const ThreadInfo* t = index.thread_of(artifact);
  return t ? ids(t->member_ids()) : std::vector<std::int64_t>{};
}

TEST(NormalizeSubject, PrefixesAreRemovedRepeatedly) {
  struct Case {
    const char* subject;
    const char* normalized;
    bool prefix;
  };
  // Each row checks two functions on one subject: the normalised text, and whether a reply or
  // forward prefix was found. "Re:" shows why both are needed, since its text is empty like that
  // of "" but its prefix flag is true.
  const Case cases[] = {
      {"Re: Hello", "hello", true},
      {"RE[3]: hello", "hello", true},
      {"Re [2] : hello", "hello", true},
      {"回复：Hello", "hello", true},
      {"Fwd: Re:  Hello", "hello", true},
      {"  fw：回覆: 轉發 : 答复：Hello\u3000 World ", "hello world", true},
      {"ＲＥ：Ｈｅｌｌｏ", "hello", true},  // full-width letters and colon, through NFKC
      {"Re:", "", true},
      {"回复 Hello", "回复 hello", false},  // the Chinese prefixes need a colon
      {"Re[x]: Hello", "re[x]: hello", false},
      {"Reply: Hello", "reply: hello", false},
      {"Hello\t\n  World", "hello world", false},
      {"Straße", "strasse", false},  // full case folding
      {"", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_subject(c.subject), c.normalized) << c.subject;
    EXPECT_EQ(has_reply_prefix(c.subject), c.prefix) << c.subject;
  }
  // A missing subject behaves like an empty one.
  EXPECT_EQ(normalize_subject(std::nullopt), "");
  EXPECT_FALSE(has_reply_prefix(std::nullopt));
}

TEST(BuildThreads, CopiesOfOneMessageShareAConversation) {
  // Records 1 and 2 write the same Message-ID with and without angle brackets; the brackets must
  // not make them two messages.
  std::vector<ThreadRecord> records{rec(1, "<a@x>"), rec(2, "a@x"), rec(3, "<b@x>")};
  auto index = build_threads(records);
  EXPECT_EQ(members_of(index, 1), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(members_of(index, 3), (std::vector<std::int64_t>{3}));
}

TEST(BuildThreads, RepliesToAMissingParentAreJoined) {
  // The two replies name the absent parent by different routes, one in references and one in
  // reply_to without brackets. Both must reach the same placeholder.
  std::vector<ThreadRecord> records{rec(1, "<r1@x>", {"<gone@x>"}), rec(2, "<r2@x>", {}, "gone@x"),
                                    rec(3, "<other@x>")};
  auto index = build_threads(records);
  ASSERT_EQ(index.threads().size(), 2u);  // the placeholder holds no record and adds no conversation
  EXPECT_EQ(members_of(index, 2), (std::vector<std::int64_t>{1, 2}));
  // The id comes from the first real member, record 1, because the placeholder has no artifact id
  // to offer.
  EXPECT_EQ(index.thread_id_of(2), 1);
}

TEST(BuildThreads, ReferenceLoopIsSkipped) {
  // A names its own descendant C as a reference: linking C above A would close a loop.
  std::vector<ThreadRecord> records{rec(1, "<a@x>"), rec(2, "<b@x>", {"<a@x>"}), rec(3, "<c@x>", {"<a@x>", "<b@x>"}),
                                    rec(4, "<a@x>", {"<c@x>"})};
  auto index = build_threads(records);
  ASSERT_EQ(index.threads().size(), 1u);
  // Record 4 carries the same Message-ID as record 1, so it remains a member even though the link
  // from its reference is refused.
  EXPECT_EQ(ids(index.threads()[0].member_ids()), (std::vector<std::int64_t>{1, 2, 3, 4}));
}

TEST(BuildThreads, AContainerKeepsItsFirstParent) {
  // C with References A, B: A -> B -> C. D with References A, C does not move C under A.
  // Subjects differ and senders are disjoint, so only header links join.
  std::vector<ThreadRecord> records{rec(1, "<a@x>"), rec(2, "<c@x>", {"<a@x>", "<b@x>"}),
                                    rec(3, "<d@x>", {"<a@x>", "<c@x>"}), rec(4, "<b@x>")};
  // Record 2 names <b@x> before record 4 supplies it. The placeholder has to be filled by that
  // record, or the fourth member would be missing here.
  auto index = build_threads(records);
  ASSERT_EQ(index.threads().size(), 1u);
  EXPECT_EQ(index.threads()[0].member_ids().size(), 4u);
}

TEST(BuildThreads, LongReplyChainIsWalkedWithoutRecursion) {
  std::vector<ThreadRecord> records;
  // The replies form a single chain 20000 levels deep, where a recursive walk would need a stack
  // frame for each level.
  const int n = 20000;
  for (int i = 1; i <= n; ++i) {
    // Each reply names its parent; the parents arrive in reverse order, so
    // placeholders nest deeply before any record fills them.
    int id = n + 1 - i;
    // Record 1 is <m20000@x> replying to <m19999@x>, and so on down to record 20000, which is
    // <m1@x> and has no parent.
    records.push_back(rec(i, "<m" + std::to_string(id) + "@x>", {},
                          id > 1 ? std::optional<std::string>("<m" + std::to_string(id - 1) + "@x>") : std::nullopt));
  }
  auto index = build_threads(records);
  ASSERT_EQ(index.threads().size(), 1u);
  EXPECT_EQ(index.threads()[0].count(), static_cast<std::size_t>(n));
}

// Each record gets its own Message-ID and no references, so only the subject rule can join two of
// them. The default recipient is the same for all callers that omit it, which lets tests show that
// a shared recipient is not enough.
ThreadRecord subj(std::int64_t id, std::string subject, std::string from, UtcTime at, std::string to = "me@x") {
  ThreadRecord r;
  r.artifact_id = id;
  r.message_id = "<s" + std::to_string(id) + "@x>";
  r.subject = std::move(subject);
  r.from_addresses = {std::move(from)};
  r.to_addresses = {std::move(to)};
  r.sent_at = at;
  return r;
}

TEST(BuildThreads, SubjectMergeNeedsSharedCorrespondentsOrAPrefix) {
  // No shared sender and no prefix: apart. Shared recipients alone never count.
  auto apart = build_threads({subj(1, "Plan", "a@x", thread_day(0)), subj(2, "plan", "b@x", thread_day(1))});
  EXPECT_EQ(apart.threads().size(), 2u);
  // A reply prefix on either side merges.
  auto prefixed = build_threads({subj(1, "Plan", "a@x", thread_day(0)), subj(2, "Re: plan", "b@x", thread_day(1))});
  EXPECT_EQ(prefixed.threads().size(), 1u);
  // A sender of one is a recipient of the other.
  auto replied = build_threads({subj(1, "Plan", "a@x", thread_day(0), "b@x"), subj(2, "plan", "b@x", thread_day(1), "c@x")});
  // b@x receives the first mail and sends the second; the senders differ and neither subject has a
  // prefix, so this alone joins them.
  EXPECT_EQ(replied.threads().size(), 1u);
  EXPECT_EQ(replied.threads()[0].normalized_subject(), "plan");
  // A subject that is only a prefix normalises to empty and never merges.
  auto empty = build_threads({subj(1, "Re:", "a@x", thread_day(0)), subj(2, "Re:", "a@x", thread_day(1))});
  // The sender is shared and both subjects have a prefix, so either would allow a merge if the
  // normalised subject were not empty.
  EXPECT_EQ(empty.threads().size(), 2u);
}

TEST(BuildThreads, WeeklyReportIsCappedByTheSpan) {
  std::vector<ThreadRecord> records;
  // The id is week + 1, so week 0 is record 1 and week 13 is record 14.
  for (int week = 0; week <= 25; ++week) records.push_back(subj(week + 1, "Weekly report", "boss@x", thread_day(7 * week)));
  auto index = build_threads(records);
  ASSERT_EQ(index.threads().size(), 2u);
  // Newest first: weeks 13..25, then weeks 0..12 (84 days).
  EXPECT_EQ(index.threads()[0].member_ids().front(), 14);
  // Week 13 is day 91, too far from week 0, so it starts a second conversation. Weeks 13 to 25
  // again cover 84 days, which gives 13 members in each.
  EXPECT_EQ(index.threads()[0].count(), 13u);
  EXPECT_EQ(index.threads()[1].member_ids().front(), 1);
  EXPECT_EQ(index.threads()[1].count(), 13u);
  // A reply prefix widens who may merge but never lifts the cap.
  records.push_back(subj(100, "Re: Weekly report", "boss@x", thread_day(7 * 26)));
  // Week 26 lies 91 days after week 13, the start of the newest conversation, so the prefixed mail
  // forms a third one.
  EXPECT_EQ(build_threads(records).threads().size(), 3u);
  // Span 0 disables the cap.
  EXPECT_EQ(build_threads(records, 0).threads().size(), 1u);
}

TEST(BuildThreads, SpanOfExactlyTheCapPassesAndUndatedAlwaysPasses) {
  EXPECT_EQ(build_threads({subj(1, "x", "a@x", thread_day(0)), subj(2, "x", "a@x", thread_day(10))}, 10).threads().size(), 1u);
  // One hour beyond ten days is already too long: the span is compared at full precision, not in
  // whole days.
  EXPECT_EQ(build_threads({subj(1, "x", "a@x", thread_day(0)), subj(2, "x", "a@x", thread_day(10) + hours(1))}, 10).threads().size(),
            2u);
  auto undated = subj(1, "x", "a@x", thread_day(0));
  auto undated2 = subj(2, "x", "a@x", thread_day(0));
  // Without sent times there is no span to measure, so even a cap of one day cannot separate the
  // two.
  undated.sent_at.reset();
  undated2.sent_at.reset();
  EXPECT_EQ(build_threads({undated, undated2}, 1).threads().size(), 1u);
}

TEST(BuildThreads, ChineseReplyPrefixesMergeBySubject) {
  // The three senders differ and a shared recipient does not count, so the prefixes do the
  // joining. The third subject stacks two of them, one with an ASCII colon and one with a
  // full-width colon.
  auto index = build_threads({subj(1, "项目进度", "a@x", thread_day(0)), subj(2, "回复：项目进度", "b@x", thread_day(1)),
                              subj(3, "轉發: 回覆：项目进度", "c@x", thread_day(2))});
  ASSERT_EQ(index.threads().size(), 1u);
  EXPECT_EQ(index.threads()[0].normalized_subject(), "项目进度");
}

TEST(BuildThreads, ConversationOrderPutsUndatedMembersLast) {
  auto late_import = rec(1, "<root@x>");
  late_import.sent_at = thread_day(5);
  auto reply = rec(2, "<reply@x>", {"<root@x>"});
  reply.sent_at = thread_day(1);  // older than its parent, imported later
  auto undated = rec(3, "<u@x>", {"<root@x>"});
  undated.sent_at.reset();
  // The records are passed in neither id nor time order, so the expected order has to come from
  // sorting.
  auto index = build_threads({undated, reply, late_import});
  ASSERT_EQ(index.threads().size(), 1u);
  const ThreadInfo& t = index.threads()[0];
  EXPECT_EQ(ids(t.member_ids()), (std::vector<std::int64_t>{2, 1, 3}));
  // The thread id is the first member in conversation order, here the early reply, not the root
  // message or the lowest id.
  EXPECT_EQ(t.thread_id(), 2);
  // last_id follows member order and names the undated record, while last_sent is the latest known
  // time and comes from record 1. The two need not describe the same message.
  EXPECT_EQ(t.last_id(), 3);
  EXPECT_EQ(t.last_sent(), thread_day(5));
  EXPECT_FALSE(t.member_sent(t.count() - 1).has_value());
}

TEST(BuildThreads, AccountsArePartitioned) {
  auto a = rec(1, "<m@x>");
  // Both accounts hold artifact 1 with the same Message-ID; only the account tells them apart, and
  // it must keep them from being taken for copies of one message.
  a.account = "zed@x";
  auto b = rec(1, "<m@x>");
  b.account = "amy@x";
  auto reply = rec(2, "<r@x>", {"<m@x>"});
  reply.account = "zed@x";
  auto index = build_threads({a, b, reply});
  ASSERT_EQ(index.threads().size(), 2u);
  // Without an account: the lower account name's conversation.
  ASSERT_NE(index.thread_of(1), nullptr);
  EXPECT_EQ(index.thread_of(1)->account(), "amy@x");
  EXPECT_EQ(index.thread_of(1)->count(), 1u);
  // The account passed to a lookup is trimmed and matched without regard to case.
  ASSERT_NE(index.thread_of(1, " ZED@x "), nullptr);
  EXPECT_EQ(ids(index.thread_of(1, "zed@x")->member_ids()), (std::vector<std::int64_t>{1, 2}));
  // Artifact 2 exists only under zed@x. A lookup that names an account does not fall back to
  // another one, whereas the lookup without an account below finds it.
  EXPECT_EQ(index.thread_of(2, "amy@x"), nullptr);
  EXPECT_EQ(index.thread(1)->account(), "amy@x");
  EXPECT_EQ(index.thread(99), nullptr);
  EXPECT_EQ(index.thread(2), nullptr);  // a member, not the first
  EXPECT_EQ(index.thread_of(2)->thread_id(), 1);
}

TEST(BuildThreads, OrderIsLatestSentThenLastIdThenAccount) {
  // No Message-ID, references or subject is set, so each record stays a conversation of its own
  // and last_id is simply its id.
  auto r = [](std::int64_t id, std::string account, std::optional<UtcTime> at) {
    ThreadRecord t;
    t.artifact_id = id;
    t.account = std::move(account);
    t.sent_at = at;
    return t;
  };
  auto index = build_threads({r(1, "b", thread_day(1)), r(2, "a", thread_day(1)), r(1, "a", thread_day(1)), r(3, "", std::nullopt),
                              r(4, "", thread_day(0)), r(5, "", std::nullopt)});
  std::vector<std::pair<std::int64_t, std::string>> got;
  for (const auto& t : index.threads()) got.emplace_back(t.last_id(), t.account());
  // The three from day 1 come first, with id 2 ahead of the two with id 1, where account "a"
  // precedes "b". Day 0 follows, then the undated ones by falling id, 5 before 3.
  std::vector<std::pair<std::int64_t, std::string>> want{{2, "a"}, {1, "a"}, {1, "b"}, {4, ""}, {5, ""}, {3, ""}};
  EXPECT_EQ(got, want);
}

TEST(BuildThreads, ManyPartitionsKeepOrderAndLookupsConsistent) {
  // Three accounts whose conversations interleave in time, so the final
  // order mixes the partitions in long cycles; every lookup must still lead
  // to the conversation that holds the message.
  std::vector<ThreadRecord> records;
  const char* accounts[] = {"c@x", "a@x", "b@x"};
  for (std::int64_t id = 1; id <= 60; ++id) {
    ThreadRecord r;
    r.artifact_id = id;
    r.account = accounts[id % 3];
    r.message_id = "<m" + std::to_string(id) + "@x>";
    // Stepping back six keeps id % 3 unchanged, so the parent is in the same account: record 8
    // replies to record 2, both in b@x.
    if (id > 6 && id % 2 == 0) r.references = {"<m" + std::to_string(id - 6) + "@x>"};
    // Each seventh record is undated, and the multiplication scatters the rest over days 0 to 22,
    // so id order and time order disagree.
    if (id % 7 != 0) r.sent_at = thread_day(static_cast<int>((id * 37) % 23));
    records.push_back(r);
  }
  auto index = build_threads(records);
  std::size_t members = 0;
  for (std::size_t i = 0; i < index.threads().size(); ++i) {
    const ThreadInfo& t = index.threads()[i];
    members += t.count();
    // Addresses are compared, not contents: a lookup must lead to the very element in threads(),
    // even after sorting has moved conversations around.
    for (std::int64_t id : t.member_ids()) EXPECT_EQ(index.thread_of(id, t.account()), &t);
    if (i == 0) continue;
    const ThreadInfo& before = index.threads()[i - 1];
    const auto lb = before.last_sent(), lt = t.last_sent();
    if (lb && lt && *lb != *lt) {
      EXPECT_GT(*lb, *lt);
    } else if (lb.has_value() == lt.has_value()) {
      // Reached when both times are equal or both are absent. The higher last id then comes first,
      // and the account name decides between equal ids.
      EXPECT_TRUE(before.last_id() > t.last_id() || (before.last_id() == t.last_id() && before.account() < t.account()));
    } else {
      EXPECT_TRUE(lb.has_value());  // undated conversations last
    }
  }
  // The sum shows that no record was lost or counted twice.
  EXPECT_EQ(members, records.size());
  for (std::int64_t id = 1; id <= 60; ++id) {
    // Ids are unique across the accounts here, so a lookup without an account has just one
    // possible answer.
    ASSERT_NE(index.thread_of(id), nullptr);
    EXPECT_EQ(index.thread_of(id)->account(), accounts[id % 3]);
    EXPECT_EQ(index.thread_id_of(id), index.thread_of(id)->thread_id());
    EXPECT_EQ(index.thread(index.thread_of(id)->thread_id()), index.thread_of(id));
  }
}

TEST(BuildThreads, PartitionsThreadedSideBySideEqualEachThreadedAlone) {
  // Enough mail in several partitions for them to be threaded side by side:
  // each partition's conversations (members, times, subjects, thread ids,
  // order) are those it has when threaded alone, and subjects that several
  // partitions share read the same in each.
  std::vector<ThreadRecord> records;
  const char* accounts[] = {"", "a@x", "b@x"};
  const char* topics[] = {"Budget", "Re: Budget", "回复：预算", "Weekly report", "", "Straße"};
  for (std::int64_t id = 1; id <= 6000; ++id) {
    ThreadRecord r;
    r.artifact_id = id;
    // The account changes about every seven ids, so neighbouring records often share one but each
    // account's records are spread over the whole input.
    r.account = accounts[(id / 7) % 3];
    r.message_id = "<m" + std::to_string(id) + "@x>";
    // The reference goes back 1 to 37 ids, and the id > 40 condition keeps the target positive. It
    // may cross accounts: record 41 names <m25@x>, which is in the unnamed account while 41 is in
    // b@x, so there the parent counts as missing.
    if (id % 5 != 0 && id > 40) r.references = {"<m" + std::to_string(id - 1 - (id * 13) % 37) + "@x>"};
    if (id % 11 == 0) r.reply_to = "<m" + std::to_string(id / 2) + "@x>";
    // Each fourth record keeps the bare topic, the others get a number from 0 to 49. Subjects
    // therefore repeat within an account and across accounts, some of them empty.
    r.subject = std::string(topics[id % 6]) + (id % 4 == 0 ? "" : " " + std::to_string(id % 50));
    r.from_addresses = {"p" + std::to_string(id % 9) + "@x"};
    r.to_addresses = {"p" + std::to_string(id % 4) + "@x"};
    // Dates spread over 400 days, well beyond the default span, so the cap on subject merges takes
    // part too.
    if (id % 17 != 0) r.sent_at = thread_day(static_cast<int>((id * 31) % 400));
    records.push_back(r);
  }
  const ThreadIndex whole = build_threads(records);
  std::size_t seen = 0;
  for (const char* account : accounts) {
    std::vector<ThreadRecord> own;
    // The records keep their input order, so the run for one account sees them in the same
    // sequence as the combined run.
    for (const ThreadRecord& r : records) {
      if (r.account == account) own.push_back(r);
    }
    const ThreadIndex alone = build_threads(own);
    std::vector<const ThreadInfo*> mine;
    // Filtering the sorted list keeps the relative order of one account's conversations, which is
    // why they can be compared position by position. The pointers refer into whole, which outlives
    // them.
    for (const ThreadInfo& t : whole.threads()) {
      if (t.account() == account) mine.push_back(&t);
    }
    // The sizes must match before the loop below, which uses one index for both lists.
    ASSERT_EQ(mine.size(), alone.threads().size()) << account;
    for (std::size_t k = 0; k < mine.size(); ++k) {
      const ThreadInfo& got = *mine[k];
      const ThreadInfo& want = alone.threads()[k];
      ASSERT_EQ(got.thread_id(), want.thread_id()) << account << " " << k;
      EXPECT_EQ(ids(got.member_ids()), ids(want.member_ids()));
      EXPECT_EQ(got.normalized_subject(), want.normalized_subject());
      for (std::size_t m = 0; m < got.count(); ++m) EXPECT_EQ(got.member_sent(m), want.member_sent(m));
      EXPECT_EQ(whole.thread_of(got.member_ids().back(), account), &got);
    }
    seen += mine.size();
  }
  // Adding up the three accounts must reach the total, so no conversation carries an account that
  // was not compared.
  EXPECT_EQ(seen, whole.threads().size());
}

}  // namespace
}  // namespace brevant::analysis
