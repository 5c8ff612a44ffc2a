// Citation markers: what the filter keeps, what it drops, and the follow-up
// anchors taken from the previous answer.
#include <gtest/gtest.h>

#include "analysis/group_chat/citations.h"

namespace brevant::analysis::group_chat {
namespace {

// Mail 7 is shown but has no subject, so its citations carry an empty label. Part 45 belongs to
// mail 9, and the contact key is in lower case, the form that markers in capitals are reduced to.
CitationWhitelist shown() {
  CitationWhitelist w;
  w.message_ids = {7, 9, 12};
  w.message_subjects = {{12, "发票"}, {9, "Report"}};
  w.part_messages = {{45, 9}};
  w.part_names = {{45, "q3.pdf"}};
  w.contacts = {{"alice@example.com", "Alice"}};
  return w;
}

Citation mail(std::int64_t id, std::string label = "") {
  return {"message", std::to_string(id), std::nullopt, std::move(label)};
}

// Repeats are recognised by spelling, not by id: "[信 #12]" twice gives one citation, while "[信
// #7]", "[mail #7]" and "[信 #07]" give three, all with id "7". A number too large for an integer
// is dropped like an invented one. Contacts keep an empty label even though the whitelist knows
// the name.
TEST(CitationFilter, KeepsOnlyWhitelistedMarkersInOrderOfFirstAppearance) {
  struct Case {
    const char* name;
    const char* answer;
    std::vector<Citation> expected;
  };
  const std::vector<Case> cases = {
      {"repeat of the same marker", "见 [信 #12] 与 [信 #12]。", {mail(12, "发票")}},
      {"no space and many spaces", "[信#7] [mail   #9]", {mail(7), mail(9, "Report")}},
      {"capital label is no marker", "[Mail #7] [MAIL #9]", {}},
      {"keys that are not digits", "[信 #12a] [信 #12,13] [信 #-7] [信 #１２] [mail #+9]", {}},
      {"invented id", "[信 #999999] [mail #8]", {}},
      {"id past the integer range", "[信 #99999999999999999999999]", {}},
      {"different spellings stay apart", "[信 #7] [mail #7] [信 #07]", {mail(7), mail(7), mail(7)}},
      {"attachment of a shown mail", "[附件 #45] [attachment #46]",
       {{"attachment", "45", 9, "q3.pdf"}}},
      {"a shown mail's id is no attachment", "[attachment #9]", {}},
      {"contact in capitals", "[联系人 #Alice@Example.com] [contact #alice@example.com] [contact #bob@example.com]",
       {{"contact", "alice@example.com", std::nullopt, ""}, {"contact", "alice@example.com", std::nullopt, ""}}},
      {"white space inside the key ends the marker", "[信 #1 2] [信 #7 ]", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filter_citations(c.answer, shown()), c.expected) << c.name;
  }
}

TEST(CitationFilter, MarksAreExtractedUnfilteredAndWrittenPerCatalogue) {
  using Mark = std::pair<std::string, std::string>;
  // Extraction neither consults a whitelist nor checks for digits, so "[attachment#x]" comes out
  // with key "x". "[note #3]" is left out because its label is not a known one.
  EXPECT_EQ(extract_citation_marks("a [信 #1] b [attachment#x] [联系人 #a@b] [note #3]"),
            (std::vector<Mark>{{"message", "1"}, {"attachment", "x"}, {"contact", "a@b"}}));
  EXPECT_EQ(citation_label("message", "zh", "123"), "[信 #123]");
  EXPECT_EQ(citation_label("message", "en", "123"), "[mail #123]");
  EXPECT_EQ(citation_label("attachment", "en", "4"), "[attachment #4]");
  EXPECT_EQ(citation_label("contact", "zh", "a@b.c"), "[联系人 #a@b.c]");
  // An attachment id is written as a number and a contact id as a string. A missing message_id is
  // omitted from the object, but an empty label is still written.
  EXPECT_EQ(citations_json({{"attachment", "45", 9, "季度.pdf"}, {"contact", "a@b.c", std::nullopt, ""}}),
            R"([{"type": "attachment", "id": 45, "message_id": 9, "label": "季度.pdf"}, )"
            R"({"type": "contact", "id": "a@b.c", "label": ""}])");
}

TEST(CitationWhitelistFill, RegisterKeepsTheFirstLabelAndAtMostFiveParts) {
  CitationWhitelist w;
  // Stands for a label registered before the mail itself. Mail 3 must keep it, while mail 4 has
  // none yet and takes its own subject, trimmed.
  w.message_subjects[3] = "thread subject";
  std::vector<AttachmentPart> parts;
  // The part ids run from 101 to 107. Five are kept, so 105 ("f5") is the last one in and 106 the
  // first one out.
  for (int i = 1; i <= 7; ++i) parts.push_back({100 + i, 3, "f" + std::to_string(i)});
  register_mail(w, ChatMail{.id = 3, .subject = "  mail subject "}, parts);
  register_mail(w, ChatMail{.id = 4, .subject = "  mail subject "}, {});
  EXPECT_TRUE(w.message_ids.contains(3));
  EXPECT_EQ(w.message_subjects[3], "thread subject");
  EXPECT_EQ(w.message_subjects[4], "mail subject");
  EXPECT_EQ(w.part_messages.size(), 5u);
  EXPECT_FALSE(w.part_messages.contains(106));
  EXPECT_EQ(w.part_names[105], "f5");

  // The sender's address is trimmed and lower-cased into the key, so "Again" meets an existing
  // entry and the first name stays. The blank address, the entry without an address, the bare
  // number and the unparsable cc list add nothing and must not raise an error.
  ChatMail m{.id = 5,
             .from_json = R"([{"name": " Alice ", "address": " Alice@Example.COM "}])",
             .to_json = R"([{"name": "Again", "address": "alice@example.com"}, {"address": "  "}, {"name": "x"}, 3])",
             .cc_json = "not json"};
  collect_contacts(w, m);
  EXPECT_EQ(w.contacts, (std::map<std::string, std::string>{{"alice@example.com", "Alice"}}));
}

TEST(PriorCitations, OnlyTheNewestAnswerGivesAnchors) {
  auto row = [](std::string role, std::optional<std::string> citations) {
    return storage::GroupChatMessage{.role = std::move(role), .citations_json = std::move(citations)};
  };
  const std::string cited =
      R"([{"type": "message", "id": 5}, {"type": "attachment", "id": 50, "message_id": 5},)"
      R"( {"type": "contact", "id": "a@b"}, {"type": "message", "id": "6"}, {"type": "message", "id": 8},)"
      R"( {"type": "message", "id": 9}])";
  // The attachment counts as its mail, which gives the second 5. The contact and the id stored as
  // text ("6") are passed over, and mail 9 is not taken once 5, 5 and 8 are in. Repeats are left
  // for retrieval to remove.
  EXPECT_EQ(prior_citation_ids({row("user", std::nullopt), row("assistant", cited), row("user", std::nullopt)}),
            (std::vector<std::int64_t>{5, 5, 8}));
  // The newest assistant row has no citations, and the older cited answer must not serve as a
  // fallback. User rows do not count as answers.
  EXPECT_TRUE(prior_citation_ids({row("assistant", cited), row("assistant", std::nullopt), row("user", {})}).empty());
  // Stored citations that cannot be parsed give no anchors instead of an exception.
  EXPECT_TRUE(prior_citation_ids({row("assistant", "{broken")}).empty());
  EXPECT_TRUE(prior_citation_ids({}).empty());
}

}  // namespace
}  // namespace brevant::analysis::group_chat
