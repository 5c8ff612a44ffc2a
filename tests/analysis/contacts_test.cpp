/*
 * Covers the in-memory contact index and the text helpers behind it. Message records go into
 * build_contacts, which folds their senders and recipients into per-address and per-domain entries
 * with counts, ranked names, the latest subject and keywords; the tests then read these back by
 * lookup, by order or by search. Further tests call the subject splitting and the address parsing
 * directly. No database or model is involved, so each case is fully described by the records it
 * builds.
 */
#include "analysis/contacts.h"

#include <gtest/gtest.h>

#include <chrono>

namespace brevant::analysis {
namespace {

UtcTime day(int n) { return UtcTime(std::chrono::sys_days(std::chrono::year(2024) / 1 / 1)) + std::chrono::days(n); }

ContactAddress addr(std::string address, std::optional<std::string> name = std::nullopt) {
  return ContactAddress{std::move(name), std::move(address)};
}

// The subject comes last here so that it can be left out, whereas ContactRecord holds it before
// the two address lists. Without a time the message is undated.
ContactRecord msg(std::int64_t id, std::optional<UtcTime> at, std::vector<ContactAddress> from,
                  std::vector<ContactAddress> to, std::optional<std::string> subject = std::nullopt) {
  return ContactRecord{id, at, std::move(subject), std::move(from), std::move(to)};
}

TEST(BuildContacts, CountsEachSideOncePerMessage) {
  // The address stands twice in From and once in To, which gives 1 and 1 rather than 2 and 1. For
  // the domain, both sides together are still one message.
  auto index = build_contacts({msg(1, day(0), {addr("a@x.com"), addr("a@x.com")}, {addr("me@x.com"), addr("a@x.com")})},
                              {"me@x.com"});
  ASSERT_EQ(index.entries().size(), 1u);
  const ContactEntry* a = index.find("a@x.com");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->from_count, 1);
  EXPECT_EQ(a->to_count, 1);
  EXPECT_EQ(index.find("me@x.com"), nullptr);  // own addresses are never contacts
  ASSERT_EQ(index.domains().size(), 1u);
  EXPECT_EQ(index.domains()[0].message_count, 1);
  EXPECT_EQ(index.domains()[0].contact_count, 1);
}

TEST(BuildContacts, OwnAddressesNeverCountTowardADomain) {
  auto index = build_contacts({msg(1, day(0), {addr("me@corp.com")}, {addr("friend@home.org")})}, {"me@corp.com"});
  EXPECT_EQ(index.find_domain("corp.com"), nullptr);
  ASSERT_NE(index.find_domain("home.org"), nullptr);
}

TEST(BuildContacts, NamesRankedByUseThenLatestUse) {
  auto index = build_contacts({
      msg(1, day(0), {addr("a@x.com", "Old Name")}, {}),
      msg(2, day(1), {addr("a@x.com", "New Name")}, {}),
      msg(3, std::nullopt, {addr("b@x.com", "Bee")}, {}),
      msg(4, std::nullopt, {addr("b@x.com", "Bee")}, {}),
      msg(5, std::nullopt, {addr("b@x.com", "B.")}, {}),
  });
  const ContactEntry* a = index.find("a@x.com");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->display_name, "New Name");
  ASSERT_EQ(a->name_variants.size(), 2u);
  EXPECT_EQ(a->name_variants[1].first, "Old Name");
  EXPECT_EQ(index.find("b@x.com")->display_name, "Bee");
}

TEST(BuildContacts, OrderAndUndatedContacts) {
  auto index = build_contacts({
      msg(1, day(0), {addr("old@x.com")}, {}, "First"),
      msg(2, day(5), {addr("new@y.com")}, {}, "Latest"),
      msg(3, day(2), {addr("new@y.com")}, {}, "Middle"),
      msg(4, std::nullopt, {addr("undated@z.com")}, {}, "None"),
  });
  ASSERT_EQ(index.entries().size(), 3u);
  EXPECT_EQ(index.entries()[0].address, "new@y.com");
  ASSERT_TRUE(index.entries()[0].last_subject);
  EXPECT_EQ(*index.entries()[0].last_subject, "Latest");
  EXPECT_EQ(index.entries()[0].last_artifact_id, 2);
  EXPECT_EQ(index.entries()[0].first_seen_at, day(2));
  EXPECT_EQ(index.entries()[1].address, "old@x.com");
  const ContactEntry& undated = index.entries()[2];
  EXPECT_EQ(undated.address, "undated@z.com");
  EXPECT_EQ(undated.from_count, 1);
  // An undated mail raises the counts but supplies no dates, subject or artifact id, so those
  // fields keep their empty state and the id stays 0.
  EXPECT_FALSE(undated.first_seen_at || undated.last_seen_at || undated.last_subject);
  EXPECT_EQ(undated.last_artifact_id, 0);
  // Domains: dated first by last seen, undated last.
  ASSERT_EQ(index.domains().size(), 3u);
  EXPECT_EQ(index.domains()[0].domain, "y.com");
  EXPECT_EQ(index.domains()[0].message_count, 2);
  EXPECT_EQ(index.domains()[2].domain, "z.com");
}

TEST(BuildContacts, DomainCountsAMessageOnce) {
  // Three recipients share the domain: three contacts, but one message.
  auto index = build_contacts({msg(1, day(0), {}, {addr("a@corp.com"), addr("b@corp.com"), addr("c@corp.com")})});
  const DomainEntry* d = index.find_domain("corp.com");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->message_count, 1);
  EXPECT_EQ(d->contact_count, 3);
}

TEST(SubjectTerms, BigramsWordsPrefixesAndStopWords) {
  // The stacked reply prefixes go first. The run of six characters then gives five overlapping
  // pairs, "the" is dropped as a stop word, and the single letter x is too short to count.
  EXPECT_EQ(subject_terms("Re[2]: 回复：季度预算会议 the Budget x"),
            (std::vector<std::string>{"季度", "度预", "预算", "算会", "会议", "budget"}));
  // A piece occurring twice in one subject counts twice.
  EXPECT_EQ(subject_terms("会议会议"), (std::vector<std::string>{"会议", "议会", "会议"}));
  // Runs end at anything outside U+4E00..U+9FFF and at non-letters; words
  // are runs of a-z only.
  const std::pair<const char*, std::vector<std::string>> runs[] = {
      {"ab预算cd", {"ab", "预算", "cd"}},
      {"预算a会议", {"预算", "会议"}},
      {"预算，会议", {"预算", "会议"}},
      {"预㐀算 预𠀀算", {}},
      {"é预算ü", {"预算"}},
      {"naïve q1 x2y", {"na", "ve"}},
      {"预算预", {"预算", "算预"}},
      {"预", {}},
  };
  for (const auto& [subject, terms] : runs) EXPECT_EQ(subject_terms(subject), terms) << subject;
  EXPECT_EQ(contact_subject_key("  FWD:RE : Hello"), "hello");
  // The Chinese prefix is removed here even though no colon follows it.
  EXPECT_EQ(contact_subject_key("回复你好"), "你好");
}

TEST(BuildContacts, KeywordsCountEachSubjectOncePerContact) {
  std::vector<ContactRecord> records;
  // Twenty mails of one reply chain share a single subject key, so 预算, 算审 and 审批 each count once
  // from all of them, not twenty times.
  for (int i = 0; i < 20; ++i) records.push_back(msg(i + 1, day(i), {addr("a@x.com")}, {}, "Re: 预算审批"));
  records.push_back(msg(30, day(30), {addr("a@x.com")}, {}, "预算 launch"));
  records.push_back(msg(31, day(31), {addr("a@x.com")}, {}, "launch plan"));
  records.push_back(msg(32, day(32), {addr("a@x.com")}, {}, "launchpad"));
  auto index = build_contacts(records);
  const ContactEntry* a = index.find("a@x.com");
  ASSERT_NE(a, nullptr);
  // 预算 twice (the reply chain once, then once more); 算审/审批 once each;
  // launch twice; launchpad once and contained in launch anyway.
  EXPECT_EQ(a->keywords, (std::vector<std::string>{"launch", "预算"}));
}

TEST(BuildContacts, SubjectsPastTheDedupCapCountEachTime) {
  // "plan" twice while remembered: once. Then distinct "qa N" subjects fill
  // the remembered keys up to the cap; "budget" after that counts each time.
  auto run = [](int fillers) {
    std::vector<ContactRecord> records;
    int id = 0;
    auto add = [&](std::string subject) { ++id; records.push_back(msg(id, day(id), {addr("a@x.com")}, {}, subject)); };
    add("plan");
    add("Re: plan");
    // Digits form no words, so every filler adds a new subject key but only the term qa.
    for (int i = 0; i < fillers; ++i) add("qa " + std::to_string(i));
    add("budget");
    add("Re: budget");
    // The index is a temporary that ends with this statement; the lambda returns by value, so the
    // keywords are copied out before the entry goes away.
    return build_contacts(records).find("a@x.com")->keywords;
  };
  const int to_cap = static_cast<int>(KEYWORD_SUBJECT_DEDUP_CAP) - 1;  // "plan" is the first key
  // With "plan" the fillers bring the remembered keys exactly to the cap. "budget" and its reply
  // are then not recognised as the same subject, count 2, and become a keyword. With one filler
  // fewer, the reply is dropped and the count stays at 1.
  EXPECT_EQ(run(to_cap), (std::vector<std::string>{"qa", "budget"}));
  EXPECT_EQ(run(to_cap - 1), (std::vector<std::string>{"qa"}));  // one place left: "budget" remembered
}

TEST(BuildContacts, OneLongSubjectToManyRecipients) {
  // Word i of the subject ("qa", "qb", ...) comes three times for i < 5, else
  // twice: more terms than a contact's count is remembered from.
  std::vector<std::string> words;
  std::string subject;
  for (int i = 0; i < 150; ++i) {
    // Builds three-letter words: i = 0 gives qaa, i = 27 gives qbb and the last, i = 149, gives
    // qft. The later term qzz is therefore not among them.
    words.push_back(std::string("q") + static_cast<char>('a' + i / 26) + static_cast<char>('a' + i % 26));
    for (int n = 0; n < (i < 5 ? 3 : 2); ++n) subject += words.back() + " ";
  }
  std::vector<ContactAddress> many;
  for (int i = 0; i < 300; ++i) many.push_back(addr("r" + std::to_string(i) + "@many.example"));
  // The second mail gives r0 and boss a term counted four times, ahead of the long subject's best
  // of three. The third repeats the long subject as a reply and must add nothing to the counts of
  // r1 and boss.
  auto index = build_contacts({
      msg(1, day(1), {addr("boss@x.com")}, many, subject),
      msg(2, day(2), {addr("boss@x.com")}, {addr("r0@many.example")}, "qzz qzz qzz qzz"),
      msg(3, day(3), {addr("r1@many.example")}, {addr("boss@x.com")}, "Re: " + subject),
  });
  const std::vector<std::string> first_eight(words.begin(), words.begin() + 8);
  std::vector<std::string> with_qzz{"qzz"};
  // A contact lists at most eight keywords, so qzz in front pushes out the eighth word. For boss
  // this also proves the reply is ignored: counted twice, the first five words would reach 6 and
  // overtake qzz at 4.
  with_qzz.insert(with_qzz.end(), words.begin(), words.begin() + 7);
  const std::pair<const char*, const std::vector<std::string>*> expected[] = {
      {"r299@many.example", &first_eight}, {"r1@many.example", &first_eight},  // the reply counts once
      {"r0@many.example", &with_qzz},      {"boss@x.com", &with_qzz},
  };
  for (const auto& [address, keywords] : expected) {
    const ContactEntry* e = index.find(address);
    ASSERT_NE(e, nullptr) << address;
    EXPECT_EQ(e->keywords, *keywords) << address;
  }
  // Everyone who last saw the long subject holds the same text, not a copy.
  const ContactEntry* a = index.find("r7@many.example");
  const ContactEntry* b = index.find("r8@many.example");
  ASSERT_TRUE(a->last_subject && b->last_subject);
  EXPECT_EQ(*a->last_subject, subject);
  // Compares the pointers, not the text: one long subject sent to 300 recipients is stored once
  // and shared.
  EXPECT_EQ(a->last_subject.get(), b->last_subject.get());
  EXPECT_EQ(*index.find("r1@many.example")->last_subject, "Re: " + subject);
  const DomainEntry* domain = index.find_domain("many.example");
  ASSERT_NE(domain, nullptr);
  EXPECT_EQ(domain->message_count, 3);
  EXPECT_EQ(domain->contact_count, 300);
}

TEST(PickKeywords, CjkCharactersAlreadyCoveredAreSkipped) {
  std::vector<ContactRecord> records;
  int id = 0;
  // The endings x1 and x2 make three different subject keys, so that none is skipped as a repeat,
  // and add no terms of their own.
  for (const char* s : {"会议 会展 议会", "会议 会展 议会 x1", "会议 x2"}) {
    ++id;
    records.push_back(msg(id, day(id), {addr("a@x.com")}, {}, s));
  }
  auto index = build_contacts(records);
  // 会议 (3) picked; 会展 (2) brings 展; 议会 (2) only repeats known characters.
  EXPECT_EQ(index.find("a@x.com")->keywords, (std::vector<std::string>{"会议", "会展"}));
}

TEST(ContactAddresses, MalformedAddressesAreSkipped) {
  auto list = contact_addresses_from_json(
      R"([{"name": " Ann ", "address": " Ann@Example.COM "}, {"name": "", "address": "a@b@c.com"},)"
      R"( {"name": "x", "address": "Bare Name"}, {"name": null, "address": "\"john doe\"@x.com"},)"
      R"( {"name": "q", "address": "\"\"@x.com"}, {"name": "s", "address": "has space@x.com"},)"
      R"( {"name": "d", "address": "a@bad domain"}, "text", {"address": 5}, {"address": "@x.com"}])");
  // Of ten items only the first and the quoted "john doe" remain. A space is accepted inside a
  // quoted local part but not in a bare one, and items of the wrong type are skipped without
  // losing the rest of the list.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].address, "ann@example.com");
  EXPECT_EQ(list[0].name, "Ann");
  EXPECT_EQ(list[1].address, "\"john doe\"@x.com");
  EXPECT_FALSE(list[1].name);
  EXPECT_TRUE(contact_addresses_from_json("{not json").empty());
  // Valid JSON, but an object where a list is expected, so the result is empty just as for
  // unreadable text.
  EXPECT_TRUE(contact_addresses_from_json(R"({"address": "a@x.com"})").empty());
}

TEST(ContactAddresses, AnUnreadableListDiscardsOnlyItsOwnItems) {
  // To and Cc are read into one list: a broken Cc keeps the To entries, even
  // when the broken text held readable items before its fault.
  std::vector<ContactAddress> to;
  internal::append_contact_addresses(R"([{"address": "a@x.com"}])", to);
  internal::append_contact_addresses(R"([{"address": "b@x.com"}, {"address": )", to);
  ASSERT_EQ(to.size(), 1u);
  EXPECT_EQ(to[0].address, "a@x.com");
  internal::append_contact_addresses(R"([{"address": "C@x.com", "name": "C"}])", to);
  ASSERT_EQ(to.size(), 2u);
  EXPECT_EQ(to[1].address, "c@x.com");
}

TEST(BuildContacts, NamesAndSubjectsKeyedByTextNotByPosition) {
  // Equal names and subject keys held in different records (different
  // storage) are one name and one key; names differing only in case are two.
  std::vector<ContactRecord> records;
  const std::string names[] = {"Ann Lee", "ann lee", "Ann Lee"};
  for (int i = 0; i < 3; ++i) {
    // Each record gets its own string for the name, so the equal names at positions 0 and 2 can
    // only be joined by comparing their text.
    records.push_back(msg(i + 1, day(i), {addr("a@x.com", std::string(names[i]))}, {},
                          i == 0 ? "Budget review" : "RE: budget REVIEW"));
  }
  auto index = build_contacts(records);
  const ContactEntry* a = index.find("a@x.com");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->display_name, "Ann Lee");
  EXPECT_EQ(a->name_variants,
            (std::vector<std::pair<std::string, std::int64_t>>{{"Ann Lee", 2}, {"ann lee", 1}}));
  // One subject key for all three: its terms counted once, so no keyword.
  EXPECT_TRUE(a->keywords.empty());
}

TEST(ContactIndexSearch, MatchesAddressesAndNamesCaseInsensitively) {
  auto index = build_contacts({msg(1, day(0), {addr("zhang@corp.com", "张伟 Zhang")}, {}),
                               msg(2, day(1), {addr("li@corp.com", "Li Na")}, {}),
                               msg(3, day(2), {addr("wang@home.org")}, {})});
  // An empty query matches every contact in index order, newest first, and the limit then cuts
  // three down to two.
  EXPECT_EQ(index.search("", 2).size(), 2u);
  EXPECT_EQ(index.search("", 2)[0]->address, "wang@home.org");
  // The query is trimmed and compared without regard to case, and it may match anywhere in the
  // address, here in the domain part.
  auto corp = index.search(" CORP ", 10);
  ASSERT_EQ(corp.size(), 2u);
  EXPECT_EQ(corp[0]->address, "li@corp.com");
  ASSERT_EQ(index.search("zhang w", 10).size(), 0u);
  ASSERT_EQ(index.search("张伟", 10).size(), 1u);
  // The space inside a query is kept and matched as text, so "li n" is found within the name Li
  // Na.
  EXPECT_EQ(index.search("li n", 10).size(), 1u);
}

TEST(PublicMailDomains, HoldsTheLargeProviders) {
  // Pins the exact size, so adding or removing a provider means changing this number as well.
  EXPECT_EQ(PUBLIC_MAIL_DOMAINS.size(), 21u);
  EXPECT_TRUE(PUBLIC_MAIL_DOMAINS.count("gmail.com"));
  EXPECT_TRUE(PUBLIC_MAIL_DOMAINS.count("qq.com"));
  EXPECT_FALSE(PUBLIC_MAIL_DOMAINS.count("example.com"));
}

}  // namespace
}  // namespace brevant::analysis
