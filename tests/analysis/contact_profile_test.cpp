/*
 * Checks the profile that the orchestrator generates for one mail contact, from choosing the mails
 * to reading the stored result. The tests place mails in a temporary archive and let a fake model
 * server answer, so prompts and call counts can be inspected. Generation takes the newest
 * exchanged mails as a window, anchors the run on the newest one, and keys it by a digest over
 * address, display name and window. Reading recomputes that state, so a changed window or name
 * hides the older profile until a new one is generated.
 */
#include <gtest/gtest.h>

#include "analysis/analysis_tasks.h"
#include "orchestrator_fixture.h"
#include "support/errors.h"

namespace brevant::analysis {
namespace {

using json::Json;
using storage::Id;
using test_support::address_list;
using test_support::OrchestratorHarness;

const std::string kAnn = "ann@x.com";

// A reply that satisfies the profile contract. The overview is the part that cannot be left out:
// an answer without it is treated as unparseable.
std::string profile_answer(const std::string& overview = "预算往来") {
  return Json{{"overview", overview},
              {"keywords", Json::array({"预算", "合同"})},
              {"topics", Json::array({Json{{"title", "合同"}, {"detail", "续签"}}})}}
      .dump();
}

struct ContactProfileTest : ::testing::Test {
  // Replies pushed by a test are used up first; this default answers every call after them, so
  // tests that push nothing get a valid profile.
  ContactProfileTest() { h.server.set_default(test::FakeReply::chat(profile_answer())); }

  // One mail of the archive, placed in `epoch` (the inbox when 0).
  Id exchange(const std::string& from, const std::string& to, const std::string& cc, std::optional<int> day,
              const std::string& body = "正文", Id epoch = 0) {
    storage::MessageArtifact m;
    // The counter keeps message ids distinct and also numbers the subjects, so a test can tell
    // from 主题45 that the 45th mail created is meant.
    m.rfc_message_id = "<m" + std::to_string(++seq) + "@t>";
    m.subject = "主题" + std::to_string(seq);
    m.from_json = from;
    m.to_json = to;
    m.cc_json = cc;
    // Days count from 2024-03-01, so day 15 is 2024-03-16 and day 44 is 2024-04-14. No day leaves
    // the mail undated.
    if (day) m.sent_at = UtcTime(std::chrono::sys_days(std::chrono::year(2024) / 3 / 1)) + std::chrono::days(*day);
    m.body_text = body;
    const Id id = h.archive.message(m);
    // Membership depends on where a mail is held, so storing the message is not enough; it must
    // also be placed in a mailbox.
    h.archive.place(epoch ? epoch : h.inbox, id);
    return id;
  }
  Id from_ann(std::optional<int> day, const std::string& body = "正文", const std::string& name = "Ann") {
    return exchange(address_list({{name.c_str(), kAnn.c_str()}}), address_list({{"Me", "me@home.com"}}), "[]", day,
                    body);
  }
  void hide(Id id) {
    auto s = h.archive.db().session();
    s.execute("INSERT INTO local_message_states (artifact_id, is_read, is_starred, is_hidden) VALUES (?, 0, 0, 1)", id);
  }
  // Keeps the order of the members, so comparing the result checks the sorting as well as the
  // selection.
  static std::vector<Id> ids_of(const AIOrchestrator::ContactMembers& members) {
    std::vector<Id> out;
    for (const auto& m : members.mails) out.push_back(m.id);
    return out;
  }

  OrchestratorHarness h;
  int seq = 0;
};

TEST_F(ContactProfileTest, MembersAreTheVisibleExchangedMailsNewestFirstWithUndatedLast) {
  const std::string me = address_list({{"Me", "me@home.com"}});
  const std::string ann = address_list({{"Ann", kAnn.c_str()}});
  const std::string bob = address_list({{"Bob", "bob@x.com"}});
  const Id trash = h.archive.mailbox("me@home.com", "Trash", "trash");
  const Id drafts = h.archive.mailbox("me@home.com", "Drafts", "drafts");
  const Id other = h.archive.mailbox("other@home.com", "INBOX", "inbox");

  const Id sender = exchange(ann, me, "[]", 3);
  const Id to = exchange(me, ann, "[]", 5);
  const Id cc = exchange(me, bob, ann, 5);  // same time as `to`: the higher id first
  const Id undated = exchange(ann, me, "[]", std::nullopt);
  // The oldest dated mail, held in a second account. It still sorts before the undated one, and it
  // is what separates the totals with and without an account.
  const Id elsewhere = exchange(ann, address_list({{"", "other@home.com"}}), "[]", 1, "正文", other);
  // Not exchanged with Ann: another address that merely contains hers, a
  // hidden mail, copies held only in the trash or the drafts.
  exchange(address_list({{"Jo", "joann@x.com"}}), me, "[]", 6);
  exchange(address_list({{"", "ann@x.com.cn"}}), me, "[]", 6);
  // The excluded mails are dated after every counted one, so a leak would show up at the head of
  // the list.
  hide(exchange(ann, me, "[]", 7));
  exchange(ann, me, "[]", 8, "正文", trash);
  exchange(me, ann, "[]", 9, "正文", drafts);

  struct Case {
    std::int64_t limit;
    std::optional<std::string> account;
    std::vector<Id> ids;
    // Counts every matching mail in the account scope before the limit is applied, which is why a
    // limit of 0 gives no mails but still a total of 5.
    std::int64_t total;
  };
  const std::vector<Case> cases = {
      {10, std::nullopt, {cc, to, sender, elsewhere, undated}, 5},
      {2, std::nullopt, {cc, to}, 5},
      {0, std::nullopt, {}, 5},
      {10, std::string("me@home.com"), {cc, to, sender, undated}, 4},
      {10, std::string("other@home.com"), {elsewhere}, 1},
      {10, std::string("nobody@home.com"), {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + " " + c.account.value_or("-"));
    const auto members = h.ai->contact_members(kAnn, c.limit, c.account);
    EXPECT_EQ(ids_of(members), c.ids);
    EXPECT_EQ(members.total, c.total);
  }
  const auto one = h.ai->contact_members(kAnn, 1);
  ASSERT_EQ(one.mails.size(), 1u);
  EXPECT_EQ(one.mails[0].cc_json, ann);
  // The third mail created, which is `cc`: it ties with `to` on day 5 and wins by its higher id.
  EXPECT_EQ(one.mails[0].subject, "主题3");
}

TEST_F(ContactProfileTest, FortyFiveMailsGiveTheNewestThirtyAndOneMoreMakesTheProfileStale) {
  std::vector<Id> ids;
  for (int day = 0; day < 44; ++day) ids.push_back(from_ann(day, "第" + std::to_string(day) + "封"));
  // The newest body: quotes are kept (the profile reads the raw body) and it is cut at 300 characters.
  ids.push_back(from_ann(44, "> 引用\n" + std::string(400, 'x')));

  const auto run = h.ai->generate_contact_profile(kAnn);
  EXPECT_EQ(run.status, "succeeded");
  EXPECT_EQ(run.task_type, "contact_profile");
  EXPECT_EQ(run.prompt_version, "contact-profile-v1");
  // The run is attached to the newest mail of the window, so a newer exchanged mail also moves the
  // anchor.
  EXPECT_EQ(run.artifact_id, ids.back());
  const std::vector<Id> window(ids.rbegin(), ids.rbegin() + 30);
  std::vector<MemberPair> pairs;
  for (Id id : window) pairs.emplace_back(id, h.analyses.get_artifact(id).raw_sha256);
  // Recomputes the digest from the address, the display name and the (id, raw hash) pairs in
  // window order, newest first.
  EXPECT_EQ(run.input_sha256, contact_profile_input_digest(kAnn, std::string("Ann"), pairs));

  const Json out = *json::parse(*run.output_json);
  EXPECT_EQ(out["member_ids"].get<std::vector<Id>>(), window);
  // The count covers all 45 exchanged mails while member_ids holds only the 30 that were read;
  // truncated marks that difference.
  EXPECT_EQ(out["member_count"], 45);
  EXPECT_EQ(out["truncated"], true);
  EXPECT_EQ(out["address"], kAnn);
  EXPECT_EQ(out["overview"], "预算往来");

  ASSERT_EQ(h.calls(), 1u);
  const std::string prompt = h.user_prompts()[0];
  EXPECT_NE(prompt.find("「Ann <ann@x.com>」"), std::string::npos) << prompt;
  // The quote line with its newline takes 5 characters, so 295 of the 400 x's fit into the 300.
  // Together with the next check, which finds no run of 296, this fixes the cut exactly.
  EXPECT_NE(prompt.find("[1] 2024-04-14 00:00\n主题: 主题45\n> 引用\n" + std::string(295, 'x') + "\n"),
            std::string::npos)
      << prompt;
  EXPECT_EQ(prompt.find(std::string(296, 'x')), std::string::npos);
  // The window runs from day 44 down to day 15, so its last entry is the 16th mail, whose body is
  // 第15封; day 14 falls just outside.
  EXPECT_NE(prompt.find("[30] 2024-03-16 00:00\n主题: 主题16\n第15封"), std::string::npos) << prompt;
  EXPECT_EQ(prompt.find("第14封"), std::string::npos);

  // Served from the cache, and read back without a model call.
  EXPECT_EQ(h.ai->generate_contact_profile(kAnn).id, run.id);
  const auto view = h.ai->get_contact_profile(kAnn);
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["address"], kAnn);
  EXPECT_EQ((*view)["overview"], "预算往来");
  EXPECT_EQ((*view)["keywords"], Json::array({"预算", "合同"}));
  EXPECT_EQ((*view)["topics"][0]["detail"], "续签");
  EXPECT_EQ((*view)["member_ids"].size(), 30u);
  EXPECT_EQ((*view)["member_count"], 45);
  EXPECT_EQ((*view)["truncated"], true);
  EXPECT_EQ((*view)["model_name"], "test-model");
  EXPECT_EQ((*view)["prompt_version"], "contact-profile-v1");
  EXPECT_TRUE((*view)["created_at"].is_string());
  // Still the single call from the first generation: neither the repeated request nor the read
  // reached the model.
  EXPECT_EQ(h.calls(), 1u);

  // Another output language misses the cache; the read takes the newest row.
  h.set_output_language("en");
  const auto english = h.ai->generate_contact_profile(kAnn);
  // The language is part of the prompt version, so both profiles can be stored for the same mails
  // and told apart.
  EXPECT_EQ(english.prompt_version, "contact-profile-v1@en");
  EXPECT_EQ(h.calls(), 2u);
  EXPECT_EQ((*h.ai->get_contact_profile(kAnn))["prompt_version"], "contact-profile-v1@en");
  h.set_output_language("zh");

  // One more exchanged mail moves anchor and digest.
  const Id late = from_ann(45);
  // The stored rows still exist, but they describe the old window, so the read returns nothing
  // until the profile is generated again.
  EXPECT_FALSE(h.ai->get_contact_profile(kAnn));
  const auto next = h.ai->generate_contact_profile(kAnn);
  EXPECT_EQ(next.artifact_id, late);
  EXPECT_NE(next.input_sha256, run.input_sha256);
  EXPECT_EQ((*h.ai->get_contact_profile(kAnn))["member_count"], 46);
  EXPECT_EQ(h.calls(), 3u);
}

TEST_F(ContactProfileTest, AChangedDisplayNameChangesTheDigest) {
  const Id newest = [&] {
    from_ann(0);
    return from_ann(1);
  }();
  const auto run = h.ai->generate_contact_profile(kAnn);
  ASSERT_TRUE(h.ai->get_contact_profile(kAnn));

  // Hidden mails stay out of the window but still name her in the contact index.
  hide(from_ann(2, "正文", "Ann Lee"));
  hide(from_ann(3, "正文", "Ann Lee"));
  hide(from_ann(4, "正文", "Ann Lee"));
  // The window is unchanged, so only the name can make the profile stale. Ann Lee now has three
  // uses against two for Ann and leads by count alone, without needing the rule for ties.
  EXPECT_EQ(h.ai->contact_members(kAnn, 30).total, 2);
  EXPECT_FALSE(h.ai->get_contact_profile(kAnn));

  const auto renamed = h.ai->generate_contact_profile(kAnn);
  // Same anchor, different digest: looking up a run by its mail alone would have served the
  // profile made under the old name.
  EXPECT_EQ(renamed.artifact_id, newest);
  EXPECT_NE(renamed.input_sha256, run.input_sha256);
  EXPECT_EQ(h.calls(), 2u);
  EXPECT_NE(h.user_prompts()[1].find("「Ann Lee <ann@x.com>」"), std::string::npos) << h.user_prompts()[1];
  EXPECT_TRUE(h.ai->get_contact_profile(kAnn));

  // A contact never named is shown by address alone; a small window is not truncated.
  const std::string bare = "carl@y.com";
  exchange(address_list({{"", "carl@y.com"}}), address_list({{"Me", "me@home.com"}}), "[]", 5);
  const auto carl = h.ai->generate_contact_profile(bare);
  EXPECT_NE(h.user_prompts()[2].find("「carl@y.com」"), std::string::npos) << h.user_prompts()[2];
  // One mail fits into the window, so member_ids covers the whole exchange.
  EXPECT_EQ(json::parse(*carl.output_json)->at("truncated"), false);
}

TEST_F(ContactProfileTest, NoExchangeIsRefusedAndAModelFailureLeavesAFailedRow) {
  const std::string refused = "ValueError: 该联系人暂无往来邮件，无法生成画像";
  EXPECT_EQ(test::error_of([&] { h.ai->generate_contact_profile(kAnn); }), refused);
  // A mail held only in the trash is no exchange either.
  const Id trash = h.archive.mailbox("me@home.com", "Trash", "trash");
  exchange(address_list({{"Ann", kAnn.c_str()}}), address_list({{"Me", "me@home.com"}}), "[]", 0, "正文", trash);
  EXPECT_EQ(test::error_of([&] { h.ai->generate_contact_profile(kAnn); }), refused);
  EXPECT_FALSE(h.ai->get_contact_profile(kAnn));
  // The refusal comes before any run is stored and before the model is asked, unlike the model
  // failure below, which does leave a row.
  EXPECT_EQ(h.rows(""), 0);
  EXPECT_EQ(h.calls(), 0u);

  const Id m = from_ann(1);
  // An overview-less answer breaks the contract twice (the prompt layer retries once).
  h.server.push(test::FakeReply::chat(R"({"keywords": []})"));
  // Both bad replies are needed, because a single one would be followed by a retry that gets the
  // valid default answer. Together they use up the first attempt and its retry.
  h.server.push(test::FakeReply::chat(R"({"keywords": []})"));
  try {
    h.ai->generate_contact_profile(kAnn);
    FAIL() << "no error";
  } catch (const AnalysisRunError& e) {
    // Only the fixed beginning is compared, since the parse detail follows it.
    EXPECT_TRUE(e.message().starts_with("LLMResponseError: LLM 联系人画像响应无法解析: ")) << e.message();
    const auto runs = h.analyses.list(m, "contact_profile");
    ASSERT_EQ(runs.size(), 1u);
    // The exception carries the id of the stored failed run, so a caller can find the row that
    // belongs to the error.
    EXPECT_EQ(runs[0].id, e.run_id());
    EXPECT_EQ(runs[0].status, "failed");
  }
  EXPECT_FALSE(h.ai->get_contact_profile(kAnn));
  // The failed row is neither shown as a profile nor reused as a cached result: this call asks the
  // model again and gets the default reply.
  EXPECT_EQ(h.ai->generate_contact_profile(kAnn).status, "succeeded");
  EXPECT_TRUE(h.ai->get_contact_profile(kAnn));
}

TEST_F(ContactProfileTest, AnAccountScopesTheWindowAndTheDisplayName) {
  const Id other = h.archive.mailbox("other@home.com", "INBOX", "inbox");
  const Id mine = from_ann(0);
  const Id theirs =
      exchange(address_list({{"Annie", kAnn.c_str()}}), address_list({{"", "other@home.com"}}), "[]", 1, "正文", other);
  const auto scoped = h.ai->generate_contact_profile(kAnn, false, std::string("me@home.com"));
  EXPECT_EQ(scoped.artifact_id, mine);
  EXPECT_EQ(scoped.input_sha256,
            contact_profile_input_digest(kAnn, std::string("Ann"), {{mine, h.analyses.get_artifact(mine).raw_sha256}}));
  const auto whole = h.ai->generate_contact_profile(kAnn);
  EXPECT_EQ(whole.artifact_id, theirs);
  EXPECT_EQ(h.calls(), 2u);
  EXPECT_EQ((*h.ai->get_contact_profile(kAnn, std::string("me@home.com")))["member_count"], 1);
  EXPECT_EQ((*h.ai->get_contact_profile(kAnn))["member_count"], 2);
  // This account's newest mail is the same anchor as that of the unscoped run, but its window
  // holds one mail instead of two, so the digests differ and that run is not returned.
  EXPECT_FALSE(h.ai->get_contact_profile(kAnn, std::string("other@home.com")));
}

}  // namespace
}  // namespace brevant::analysis
