// The layered mail-group summary over the fake model server: which model
// calls a group costs, what is cached between calls, and why a stored summary
// reads as stale.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <utility>

#include "orchestrator_fixture.h"
#include "storage/writers.h"

namespace brevant::analysis {
namespace {

using json::Json;
using storage::Id;
using test_support::address_list;
using test_support::OrchestratorHarness;

// Runs whole group summaries against a fake model server and checks the calls made, the JSON
// produced and the rows kept in analysis_runs. GroupArchive stores mail; summarize_mail_group asks
// for a summary of each batch not yet cached and, with more than one batch, for a merge. The
// handler tells the prompts apart by the two strings here, and batch_calls and merge_calls count
// by the same strings, so both must stay in step with the real prompt text. get_mail_group_summary
// then reads the stored summary back with its stale state.
constexpr const char* kBatchPrompt = "请总结以下邮件组「";
constexpr const char* kMergePrompt = "按时间分批的各批总结";

// Gives "" for an unreadable body or one without a user message; that matches neither marker, so
// the handler sends its default answer.
std::string user_text(const test::FakeRequest& request) {
  auto body = json::parse(request.body);
  if (!body) return "";
  for (const auto& m : (*body)["messages"])
    if (m["role"] == "user") return m["content"].get<std::string>();
  return "";
}

// A group over a small archive. The model answers each kind of prompt in
// kind; `fail_batch` (1-based among batch calls) and `fail_merge` make those
// calls answer a server error.
class GroupArchive {
 public:
  GroupArchive() {
    h.server.set_handler([this](const test::FakeRequest& r) {
      const std::string text = user_text(r);
      // Batch replies are made one at a time under this lock, which also covers batch_calls_seen_;
      // on_batch runs while it is held.
      std::lock_guard<std::mutex> guard(mutex_);
      if (text.find(kMergePrompt) != std::string::npos) {
        if (fail_merge) return test::FakeReply::error(500, "merge down");
        return test::FakeReply::chat(Json{{"overview", "全组总览"}}.dump());
      }
      if (text.find(kBatchPrompt) != std::string::npos) {
        // The count runs on over later summaries: with fail_batch = 2 the second call fails and
        // the retry, as the third, succeeds. The default 0 never matches, since the count is
        // already 1 at the first comparison.
        if (++batch_calls_seen_ == fail_batch) return test::FakeReply::error(500, "batch down");
        if (on_batch) on_batch();
        Json item{{"sent_at", ""}, {"subject", "s"}, {"summary", "要点"}, {"attachments", Json::array()}};
        return test::FakeReply::chat(Json{{"overview", "批次概览"}, {"items", {item}}}.dump());
      }
      // Answers the prompts of summarize_thread and summarize_message, which carry neither marker.
      return test::FakeReply::chat(test_support::summary_answer());
    });
  }

  // `n` mails in conversations of `per_thread` (reply chains), one day apart,
  // after every mail made before; oldest first.
  std::vector<Id> mails(int n, int per_thread) {
    std::vector<Id> ids;
    for (int i = 0; i < n; ++i) {
      // With n = 201 and per_thread = 4, the last mail (i = 200) gets thread 50 and position 0:
      // T50-0, a conversation of one.
      const int thread = threads_ + i / per_thread, pos = i % per_thread;
      const std::string tag = "T" + std::to_string(thread);
      const std::string parent = pos ? "<" + tag + "-" + std::to_string(pos - 1) + "@g>" : "";
      ids.push_back(h.mail("<" + tag + "-" + std::to_string(pos) + "@g>", (pos ? "Re: [p] " : "[p] ") + tag,
                           address_list({{"Ann", "ann@x.com"}}), day_++, "第" + std::to_string(pos) + "封", parent));
    }
    // Rounds up, so a part-filled last conversation uses up its number too and a second call
    // starts a fresh one: 201 mails by 4 use 51 numbers.
    threads_ += (n + per_thread - 1) / per_thread;
    return ids;
  }
  // One more mail replying to `parent_mid` (a fresh conversation when empty).
  Id reply(const std::string& mid, const std::string& parent_mid, const std::string& subject) {
    return h.mail(mid, subject, address_list({{"Ann", "ann@x.com"}}), day_++, "追加", parent_mid);
  }

  // Searches all prompts since the archive was made, failed calls included, so the counts only
  // grow and tests compare running totals.
  std::vector<std::string> prompts(const char* marker) const {
    std::vector<std::string> out;
    for (const auto& p : h.user_prompts())
      if (p.find(marker) != std::string::npos) out.push_back(p);
    return out;
  }
  std::size_t batch_calls() const { return prompts(kBatchPrompt).size(); }
  std::size_t merge_calls() const { return prompts(kMergePrompt).size(); }

  Json output(const AnalysisRun& run) const { return *json::parse(*run.output_json); }
  // EXPECT and not ASSERT, since ASSERT needs a void function; a missing summary is reported and
  // the caller goes on with a null value.
  Json read() {
    auto r = h.ai->get_mail_group_summary(group);
    EXPECT_TRUE(r.has_value());
    return r ? *r : Json();
  }

  OrchestratorHarness h;
  // The one condition matches the [p] that mails puts into each subject.
  storage::MailGroup group{.group_id = "projects",
                           .name = "项目",
                           .rules = {storage::GroupRuleSpec{.field = "subject", .patterns = {"[p]"}}}};
  std::mutex mutex_;
  int fail_batch = 0;
  bool fail_merge = false;
  // Set by the stale-reason test before its change runs, so that the hiding case knows which mail
  // to hide.
  Id first = 0;
  std::function<void()> on_batch;  // runs on the server thread during a batch call

 private:
  int batch_calls_seen_ = 0;
  int threads_ = 0;
  int day_ = 0;
};

TEST(GroupSummary, NewMailRecomputesOnlyTheNewestBatch) {
  GroupArchive g;
  // 50 conversations of 4 fill the older batch; the 201st mail opens the newest.
  auto ids = g.mails(201, 4);

  const auto run = g.h.ai->summarize_mail_group(g.group);
  EXPECT_EQ(g.batch_calls(), 2u);
  EXPECT_EQ(g.merge_calls(), 1u);
  // The final run is stored under the newest member's id.
  EXPECT_EQ(run.artifact_id, ids.back());
  Json out = g.output(run);
  EXPECT_EQ(out["overview"], "全组总览");
  ASSERT_EQ(out["batches"].size(), 2u);
  // Batches are listed newest first: the single 201st mail, then the 200 older ones.
  EXPECT_EQ(out["batches"][0]["covered_count"], 1);
  EXPECT_EQ(out["batches"][0]["member_ids"], Json::array({ids.back()}));
  EXPECT_EQ(out["batches"][1]["covered_count"], 200);
  EXPECT_EQ(out["batches"][1]["thread_count"], 50);
  EXPECT_EQ(out["batches"][1]["unit_counts"][0], 4);
  EXPECT_EQ(out["member_count"], 201);
  EXPECT_EQ(out["truncated"], false);
  EXPECT_EQ(out["covered_member_ids"].size(), 201u);

  Json read = g.read();
  EXPECT_EQ(read["stale"], false);
  EXPECT_EQ(read["new_mail_count"], 0);
  EXPECT_TRUE(read["stale_reason"].is_null());
  EXPECT_EQ(read["overview"], "全组总览");

  // Unchanged: the final run is a hit and nothing is asked.
  const std::size_t before = g.h.calls();
  // The same id means the stored run was returned, and the unchanged call count that no batch was
  // asked again either.
  EXPECT_EQ(g.h.ai->summarize_mail_group(g.group).id, run.id);
  EXPECT_EQ(g.h.calls(), before);

  // One reply to the newest conversation: one batch call and one merge.
  g.reply("<T50-1@g>", "<T50-0@g>", "Re: [p] T50");
  read = g.read();
  EXPECT_EQ(read["stale"], true);
  EXPECT_EQ(read["stale_reason"], "new_mail");
  EXPECT_EQ(read["new_mail_count"], 1);
  EXPECT_EQ(read["overview"], "全组总览");

  const auto again = g.h.ai->summarize_mail_group(g.group);
  EXPECT_EQ(g.batch_calls(), 3u);
  EXPECT_EQ(g.merge_calls(), 2u);
  EXPECT_NE(again.id, run.id);
  out = g.output(again);
  EXPECT_EQ(out["batches"][0]["covered_count"], 2);
  EXPECT_EQ(out["batches"][0]["thread_count"], 1);
  // Two from the first run and one for the changed newest batch; the older batch of 200 was
  // reused.
  EXPECT_EQ(g.h.rows("group_batch_summary", "succeeded"), 3);
  EXPECT_EQ(g.read()["stale"], false);
}

TEST(GroupSummary, OneBatchNeedsNoMerge) {
  GroupArchive g;
  // 150 mails in 30 conversations stay under both limits, 200 mails and 60 units a batch, so the
  // batch's own overview becomes the final one.
  g.mails(150, 5);
  const auto run = g.h.ai->summarize_mail_group(g.group);
  EXPECT_EQ(g.batch_calls(), 1u);
  EXPECT_EQ(g.merge_calls(), 0u);
  const Json out = g.output(run);
  EXPECT_EQ(out["overview"], "批次概览");
  EXPECT_EQ(out["covered_count"], 150);
  EXPECT_EQ(out["thread_count"], 30);
}

TEST(GroupSummary, PastTwoThousandMailsWholeOldBatchesDrop) {
  GroupArchive g;
  const auto ids = g.mails(2001, 10);
  const auto plan = g.h.ai->_plan_mail_group_layers(g.group);
  ASSERT_TRUE(plan);
  // 2001 mails make ten full batches and one of a single mail. Ten batches are kept, so the oldest
  // 200 mails drop and 9 * 200 + 1 = 1801 remain.
  ASSERT_EQ(plan->batches.size(), 10u);
  EXPECT_EQ(plan->total, 2001);
  EXPECT_EQ(plan->covered_count, 1801);
  ASSERT_EQ(plan->batches.front().members.size(), 1u);
  EXPECT_EQ(plan->batches.front().members[0].artifact_id, ids.back());
  // The oldest kept batch starts exactly at the 201st mail.
  const auto& oldest = plan->batches.back();
  ASSERT_EQ(oldest.members.size(), 200u);
  // Members run newest first, so the oldest mail of the batch is at the back.
  EXPECT_EQ(oldest.members.back().artifact_id, ids[200]);
  EXPECT_EQ(oldest.members.front().artifact_id, ids[399]);
  EXPECT_EQ(oldest.thread_count, 20);

  const Json out = g.output(g.h.ai->summarize_mail_group(g.group));
  EXPECT_EQ(g.batch_calls(), 10u);
  EXPECT_EQ(g.merge_calls(), 1u);
  EXPECT_EQ(out["truncated"], true);
  // member_count stays the size of the whole group; only covered_count shrinks.
  EXPECT_EQ(out["member_count"], 2001);
  EXPECT_EQ(out["covered_count"], 1801);
  std::set<Id> covered;
  for (const auto& id : out["covered_member_ids"]) covered.insert(id.get<Id>());
  EXPECT_EQ(covered.size(), 1801u);
  EXPECT_FALSE(covered.contains(ids[199]));
  EXPECT_TRUE(covered.contains(ids[200]));
}

TEST(GroupSummary, UnitsBeyondSixtyAreNotCovered) {
  GroupArchive g;
  g.mails(70, 1);  // 70 single mails: one batch of 70 units
  const auto plan = g.h.ai->_plan_mail_group_layers(g.group);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->batches.size(), 1u);
  // The limit counts units, not mails; each mail here is its own unit, so 60 of 70 are covered
  // although the batch holds fewer than 200.
  EXPECT_EQ(plan->batches[0].units.size(), 60u);
  EXPECT_EQ(plan->covered_count, 60);
  const Json out = g.output(g.h.ai->summarize_mail_group(g.group));
  EXPECT_EQ(out["truncated"], true);
  EXPECT_EQ(out["member_count"], 70);
  const auto prompt = g.prompts(kBatchPrompt).at(0);
  EXPECT_NE(prompt.find("[60] 独立邮件"), std::string::npos);
  EXPECT_EQ(prompt.find("[61] "), std::string::npos);
}

// A later analysis of a member thread or mail changes the batch digest: the
// read reports "dependency_changed" and the next batch prompt carries the
// analysis instead of briefs.
TEST(GroupSummary, LaterAnalysisMarksTheSummaryStale) {
  struct Case {
    const char* name;
    // Also picks the branch below: 5 makes one conversation of five mails, 1 a lone mail.
    int per_thread;
    const char* reused_line;
  };
  const std::vector<Case> cases = {
      {"thread analysis", 5, "已有会话摘要（该会话整体讲了什么）:"},
      {"single-mail summary", 1, "已有单封摘要（该封全文的模型提炼，可参考）:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GroupArchive g;
    const auto ids = g.mails(c.per_thread, c.per_thread);
    g.h.ai->summarize_mail_group(g.group);
    const auto first = g.prompts(kBatchPrompt).at(0);
    EXPECT_EQ(first.find(c.reused_line), std::string::npos);
    if (c.per_thread == 5) {
      // The newest three mails only.
      EXPECT_NE(first.find("第4封"), std::string::npos);
      EXPECT_NE(first.find("第2封"), std::string::npos);
      // The bodies are numbered from 第0封 to 第4封, so the newest three are 4, 3 and 2.
      EXPECT_EQ(first.find("第1封"), std::string::npos);
      g.h.ai->summarize_thread(ids[0]);
    } else {
      g.h.ai->summarize_message(ids[0]);
    }

    const Json read = g.read();
    EXPECT_EQ(read["stale"], true);
    EXPECT_EQ(read["stale_reason"], "dependency_changed");
    // The members are the same; only what is known about one of them has changed.
    EXPECT_EQ(read["new_mail_count"], 0);

    g.h.ai->summarize_mail_group(g.group);
    // Index 1 is the prompt of the recomputed batch; the changed digest kept the first run from
    // being reused.
    const auto second = g.prompts(kBatchPrompt).at(1);
    EXPECT_NE(second.find(c.reused_line), std::string::npos);
    if (c.per_thread == 5) {
      EXPECT_EQ(second.find("第4封"), std::string::npos);
      EXPECT_NE(second.find("结论: 定了"), std::string::npos);
    }
    EXPECT_EQ(g.read()["stale"], false);
  }
}

TEST(GroupSummary, StaleReasonsInTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(GroupArchive&)> change;
    const char* reason;
    Json count;
  };
  const std::vector<Case> cases = {
      {"renamed", [](GroupArchive& g) { g.group.name = "项目二"; }, "definition_changed", 0},
      {"condition edited",
       [](GroupArchive& g) { g.group.rules.push_back(storage::GroupRuleSpec{.field = "sender", .patterns = {"ann"}}); },
       "definition_changed", 0},
      {"new mail", [](GroupArchive& g) { g.reply("<new@g>", "", "[p] 新"); }, "new_mail", 1},
      {"model switched and new mail",
       [](GroupArchive& g) {
         // Two causes at once: model_changed is reported ahead of new_mail, while the count still
         // shows the one new mail.
         g.h.set_model("other-model");
         g.reply("<new@g>", "", "[p] 新");
       },
       "model_changed", 1},
      {"language switched and new mail",
       [](GroupArchive& g) {
         g.h.set_output_language("en");
         g.reply("<new@g>", "", "[p] 新");
       },
       "model_changed", 1},
      {"mail hidden",
       [](GroupArchive& g) {
         // Hiding a member takes it out of the group, yet nothing was added, so the count is 0.
         auto conn = g.h.archive.db().session();
         storage::insert_local_state(conn, storage::LocalMessageState{.artifact_id = g.first, .is_hidden = true});
       },
       "dependency_changed", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GroupArchive g;
    g.first = g.mails(6, 3).front();
    g.h.ai->summarize_mail_group(g.group);
    c.change(g);
    const Json read = g.read();
    EXPECT_EQ(read["stale"], true);
    EXPECT_EQ(read["stale_reason"], c.reason);
    EXPECT_EQ(read["new_mail_count"], c.count);
  }
}

TEST(GroupSummary, ModelSwitchAloneReadsFreshButRecomputesEveryBatch) {
  GroupArchive g;
  g.mails(201, 4);
  g.h.ai->summarize_mail_group(g.group);
  g.h.set_model("other-model");
  const Json read = g.read();
  // A different model alone does not make the stored text stale, and the read still names the
  // model that wrote it.
  EXPECT_EQ(read["stale"], false);
  EXPECT_EQ(read["model_name"], "test-model");

  g.h.ai->summarize_mail_group(g.group);
  // Runs of one model are not reused for another: two batches and one merge are asked again, 2 + 2
  // and 1 + 1.
  EXPECT_EQ(g.batch_calls(), 4u);
  EXPECT_EQ(g.merge_calls(), 2u);
  EXPECT_EQ(g.read()["model_name"], "other-model");
}

TEST(GroupSummary, GroupWithoutMails) {
  struct Case {
    const char* name;
    std::vector<storage::GroupEntry> rules;
  };
  const std::vector<Case> cases = {
      {"no condition", {}},
      {"nothing matches", {storage::GroupRuleSpec{.field = "subject", .patterns = {"不存在"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GroupArchive g;
    g.mails(3, 3);
    g.group.rules = c.rules;
    try {
      g.h.ai->summarize_mail_group(g.group);
      ADD_FAILURE() << "no error";
    } catch (const AnalysisRunError&) {
      // This error carries the id of a run; an empty group must be refused before a run is
      // recorded, as the zero rows and calls below confirm.
      ADD_FAILURE() << "a run was attempted";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "该邮件组暂无符合条件的邮件，无法生成总结");
    }
    EXPECT_EQ(g.h.rows(""), 0);
    EXPECT_EQ(g.h.calls(), 0u);
    EXPECT_FALSE(g.h.ai->get_mail_group_summary(g.group));
  }
}

TEST(GroupSummary, HiddenAndTransientOnlyMailsAreNotMembers) {
  GroupArchive g;
  const auto ids = g.mails(3, 1);
  {
    auto conn = g.h.archive.db().session();
    storage::insert_local_state(conn, storage::LocalMessageState{.artifact_id = ids[0], .is_hidden = true});
  }
  const Id trash = g.h.archive.mailbox("me@home.com", "Trash", "trash");
  storage::MessageArtifact m;
  m.rfc_message_id = "<trash@g>";
  // The subject matches the group's condition, so only its place in the trash keeps this mail out.
  m.subject = "[p] 垃圾";
  m.from_json = address_list({{"Ann", "ann@x.com"}});
  g.h.archive.place(trash, g.h.archive.message(m));

  const auto refs = g.h.ai->_mail_group_member_refs(g.group, 10);
  EXPECT_EQ(refs.total, 2);
  ASSERT_EQ(refs.refs.size(), 2u);
  EXPECT_EQ(refs.refs[0].artifact_id, ids[2]);
  EXPECT_EQ(refs.refs[1].artifact_id, ids[1]);
  // A limit reached: the total comes from a count.
  const auto one = g.h.ai->_mail_group_member_refs(g.group, 1);
  EXPECT_EQ(one.refs.size(), 1u);
  EXPECT_EQ(one.total, 2);
}

TEST(GroupSummary, FailuresKeepFinishedBatchesCached) {
  {
    SCOPED_TRACE("batch fails");
    GroupArchive g;
    g.mails(201, 4);
    g.fail_batch = 2;  // the older batch; the newest is computed first
    try {
      g.h.ai->summarize_mail_group(g.group);
      ADD_FAILURE() << "no error";
    } catch (const AnalysisRunError& e) {
      const std::string text = e.what();
      EXPECT_EQ(text.rfind("AnalysisRunError: ", 0), 0u) << text;
      auto s = g.h.archive.db().session();
      // The error names the failed group_summary run, although it was a batch call that failed;
      // that batch has its own failed row, counted below.
      EXPECT_EQ(s.scalar<std::string>("SELECT task_type FROM analysis_runs WHERE id = ?", e.run_id()), "group_summary");
      EXPECT_EQ(s.scalar<std::string>("SELECT status FROM analysis_runs WHERE id = ?", e.run_id()), "failed");
    }
    EXPECT_EQ(g.h.rows("group_batch_summary", "failed"), 1);
    EXPECT_EQ(g.h.rows("group_batch_summary", "succeeded"), 1);
    EXPECT_EQ(g.merge_calls(), 0u);
    EXPECT_FALSE(g.h.ai->get_mail_group_summary(g.group));

    g.h.ai->summarize_mail_group(g.group);
    EXPECT_EQ(g.batch_calls(), 3u);  // only the failed batch again
    EXPECT_EQ(g.merge_calls(), 1u);
  }
  {
    SCOPED_TRACE("merge fails");
    GroupArchive g;
    g.mails(201, 4);
    g.fail_merge = true;
    EXPECT_THROW(g.h.ai->summarize_mail_group(g.group), AnalysisRunError);
    EXPECT_EQ(g.h.rows("group_batch_summary", "succeeded"), 2);
    EXPECT_EQ(g.h.rows("group_summary", "failed"), 1);
    g.fail_merge = false;
    g.h.ai->summarize_mail_group(g.group);
    // Both batches come from the cache, so the retry costs just the second merge call.
    EXPECT_EQ(g.batch_calls(), 2u);
    EXPECT_EQ(g.merge_calls(), 2u);
  }
}

TEST(GroupSummary, MailRemovedWhileBatchesRunFailsTheSummary) {
  GroupArchive g;
  // One mail per conversation makes ids[199] a unit of its own. The older batch is ids[0] to
  // ids[199], and its newest mail is among the 60 units it keeps, so the batch has to read it.
  const auto ids = g.mails(201, 1);
  const Id gone = ids[199];  // the newest mail of the older batch, a unit of its own
  bool removed = false;
  g.on_batch = [&] {
    // Acts on the first batch call alone. That call is for the newest batch, so the older one is
    // already planned with the mail and meets the gap when its turn comes.
    if (std::exchange(removed, true)) return;
    auto conn = g.h.archive.db().session();
    auto tx = conn.begin_write();
    // The rows that refer to the mail go before the mail itself.
    conn.execute("DELETE FROM location_events WHERE artifact_id = ?", gone);
    conn.execute("DELETE FROM mailbox_entries WHERE artifact_id = ?", gone);
    conn.execute("DELETE FROM message_artifacts WHERE id = ?", gone);
    tx.commit();
  };
  try {
    g.h.ai->summarize_mail_group(g.group);
    ADD_FAILURE() << "no error";
  } catch (const AnalysisRunError& e) {
    EXPECT_NE(std::string(e.what()).find("邮件档案不存在: " + std::to_string(gone)), std::string::npos) << e.what();
  }
  EXPECT_EQ(g.h.rows("group_summary", "failed"), 1);
  // The newest batch, finished before the mail was missed, stays stored.
  EXPECT_EQ(g.h.rows("group_batch_summary", "succeeded"), 1);
  // The next attempt plans without the mail and succeeds.
  const Json out = g.output(g.h.ai->summarize_mail_group(g.group));
  // 201 less the removed mail, which now fit into one batch.
  EXPECT_EQ(out["member_count"], 200);
}

TEST(GroupSummary, UnusableCachedBatchOutputFailsTheSummary) {
  struct Case {
    const char* stored;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"not json", "AnalysisRunError: 分批总结输出无法解析"},
      {"[1, 2]", "AnalysisRunError: 分批总结输出结构异常"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    GroupArchive g;
    g.mails(201, 4);
    g.h.ai->summarize_mail_group(g.group);
    {
      auto s = g.h.archive.db().session();
      // The status stays succeeded and the digest unchanged, so the next summary takes these rows
      // as cached results.
      s.execute("UPDATE analysis_runs SET output_json = ? WHERE task_type = 'group_batch_summary'",
                std::string(c.stored));
      // Without this the final run would be a hit and the batch outputs would not be read.
      s.execute("DELETE FROM analysis_runs WHERE task_type = 'group_summary'");
    }
    try {
      g.h.ai->summarize_mail_group(g.group);
      ADD_FAILURE() << "no error";
    } catch (const AnalysisRunError& e) {
      // "not json" fails to parse; "[1, 2]" parses but is not an object, which gives the second
      // message.
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

TEST(GroupSummary, UnitBlocksAttachmentsAndTimeLabels) {
  GroupArchive g;
  const auto ids = g.mails(2, 2);
  {
    auto conn = g.h.archive.db().session();
    // Counted over both mails, so every part gets a part_path of its own.
    int part = 0;
    auto attach = [&](Id mail, const std::string& name, std::optional<std::string> cid = std::nullopt) {
      storage::insert_mime_part(conn, storage::MimePart{.artifact_id = mail,
                                                        .part_path = std::to_string(++part),
                                                        .content_type = "application/pdf",
                                                        .filename = name,
                                                        .content_id = std::move(cid),
                                                        .is_attachment = true});
    };
    for (const char* name : {"a.pdf", "b.pdf", "c.pdf", "d.pdf"}) attach(ids[1], name);
    // a.pdf is in both mails and counts once: seven names in all, a to g, so five are shown and
    // two counted.
    for (const char* name : {"a.pdf", "e.pdf", "f.pdf", "g.pdf"}) attach(ids[0], name);
    // Carries a Content-ID, and so stays out of the list although is_attachment is set.
    attach(ids[0], "inline.png", "<cid@x>");
    // A part with an empty name is neither shown nor counted.
    attach(ids[0], "");
  }
  const Json out = g.output(g.h.ai->summarize_mail_group(g.group));
  const auto prompt = g.prompts(kBatchPrompt).at(0);
  // Newest mail's names first, each once, five shown and the rest counted.
  EXPECT_NE(prompt.find("附件: a.pdf、b.pdf、c.pdf、d.pdf、e.pdf、等2个"), std::string::npos) << prompt;
  EXPECT_EQ(prompt.find("inline.png"), std::string::npos);
  EXPECT_NE(prompt.find("[1] 会话（2 封往来，最新 2024-03-02 00:00）"), std::string::npos) << prompt;
  // The subject appears without Re:, although the newest mail's is "Re: [p] T0".
  EXPECT_NE(prompt.find("主题: [p] T0"), std::string::npos);
  EXPECT_EQ(out["batches"][0]["time_label"], "2024-03-01 ~ 2024-03-02");

  struct Label {
    const char* name;
    std::vector<std::optional<UtcTime>> sent;
    const char* text;
  };
  // With two hours added, the times are 11:00 and 09:00 of one day, so the label is a single date;
  // the undated third mail does not change it.
  const UtcTime day = UtcTime(std::chrono::sys_days(std::chrono::year(2024) / 5 / 6)) + std::chrono::hours(9);
  const std::vector<Label> labels = {
      {"undated", {std::nullopt, std::nullopt}, "时间未知"},
      {"one day", {day + std::chrono::hours(2), day, std::nullopt}, "2024-05-06"},
  };
  for (const auto& l : labels) {
    SCOPED_TRACE(l.name);
    GroupArchive lg;
    lg.group.rules = {storage::GroupRuleSpec{.field = "subject", .patterns = {"[q]"}}};
    for (std::size_t i = 0; i < l.sent.size(); ++i) {
      storage::MessageArtifact m;
      m.rfc_message_id = "<q" + std::to_string(i) + "@g>";
      m.subject = "[q] " + std::to_string(i);
      m.from_json = address_list({{"Ann", "ann@x.com"}});
      m.sent_at = l.sent[i];
      lg.h.archive.place(lg.h.inbox, lg.h.archive.message(m));
    }
    const Json batch = lg.output(lg.h.ai->summarize_mail_group(lg.group))["batches"][0];
    EXPECT_EQ(batch["time_label"], l.text);
  }
}

}  // namespace
}  // namespace brevant::analysis
