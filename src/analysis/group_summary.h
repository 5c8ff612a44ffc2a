#pragma once
// The plan of a layered mail-group summary. A group can hold thousands of
// mails, far more than one prompt carries, so its mails are cut into batches
// of at most GROUP_SUMMARY_MAX_MESSAGES, counted from the group's oldest mail
// so that new mail only ever fills or opens the newest batch; at most
// GROUP_SUMMARY_MAX_BATCHES are covered (older mail is dropped in whole
// batches). Inside a batch the mails of one conversation form one unit.
// Each batch is its own cached run, and a merge run turns the batch
// overviews into the group's overview.
//
// Planning reads only ids, raw hashes and send times, so the summary read
// (and every group-chat question) can rebuild the plan cheaply.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/thread_summaries.h"
#include "analysis/threading.h"
#include "storage/records.h"
#include "utils/time.h"

namespace brevant::analysis {

struct GroupMemberRef {
  storage::Id artifact_id = 0;
  std::string raw_sha256;
  std::optional<UtcTime> sent_at;
};

struct GroupUnitPlan {
  std::vector<GroupMemberRef> members;  // newest first
  std::optional<ThreadInfo> thread;     // none: a mail outside the thread index
  // A fresh thread analysis is sent instead of the members' briefs.
  bool reuse_summary = false;

  // A conversation unit: a thread and at least two of its mails.
  bool conversation() const { return thread.has_value() && members.size() >= 2; }
};

struct GroupBatchPlan {
  std::vector<GroupMemberRef> members;  // every mail of the batch, newest first
  std::vector<GroupUnitPlan> units;     // the kept units, newest first
  std::string digest;                   // the batch run's input digest
  storage::Id anchor_id = 0;            // the batch's newest mail
  std::int64_t covered = 0;             // mails in kept units
  std::int64_t thread_count = 0;        // conversation units
};

// A reused earlier result: its text and the run it came from.
using ReusedSummary = FreshThreadSummary;

struct GroupLayerPlan {
  std::vector<GroupBatchPlan> batches;  // newest batch first
  std::string final_digest;
  storage::Id anchor_id = 0;            // the group's newest mail
  std::int64_t total = 0;               // every mail of the group
  std::int64_t covered_count = 0;
  std::int64_t thread_count = 0;
  std::map<ThreadKey, ReusedSummary> thread_summaries;
  std::map<storage::Id, ReusedSummary> message_summaries;  // single-mail summaries by mail
  // The index whose conversations the units' threads view, kept with them.
  std::shared_ptr<const ThreadIndex> thread_index;
};

// The mails of a group, newest first, and how many the group holds in all.
struct GroupMemberRefs {
  std::vector<GroupMemberRef> refs;
  std::int64_t total = 0;
};

}  // namespace brevant::analysis
