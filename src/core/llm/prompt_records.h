#pragma once
// The input and result records of the prompt layer: what callers prepare from
// the archive for one task, and what a validated answer becomes.
#include <cstdint>
#include <string>
#include <vector>

namespace brevant::llm {

struct ClassificationResult {
  std::string category;
  double confidence = 0.0;  // 0.0 to 1.0
  std::string reason;
  std::vector<std::string> key_signals;  // at most 20
};

struct KeywordInfo {
  std::string keyword;
  std::string keyword_type;
  double weight = 0.5;
};

// An earlier classification in the same thread.
struct ThreadPrior {
  std::string subject;
  std::string category;
};

// One of the user's own past corrections.
struct FewShotExample {
  std::string sender;
  std::string subject;
  std::string category;
};

// Optional context of a classification; it never carries body text.
struct ClassifyContext {
  std::vector<ThreadPrior> thread_prior;
  std::vector<FewShotExample> few_shot;
};

struct ThreadMessageBrief {
  std::string sender;
  std::string sent_at;
  std::string excerpt;
};

struct GroupMessageBrief {
  std::string sender;
  std::string sent_at;
  std::string subject;
  std::string excerpt;
  std::vector<std::string> attachments;
};

// A thread of several mails or a single mail, as one input of a group summary.
struct GroupSummaryUnit {
  std::string sent_at;  // for a thread, its newest mail's time
  std::string subject;
  std::int64_t message_count = 1;
  std::string thread_summary;
  std::string message_summary;
  std::vector<GroupMessageBrief> briefs;  // newest first
  std::vector<std::string> attachments;
};

struct GroupBatchDigest {
  std::string time_range;
  std::int64_t message_count = 0;
  std::int64_t thread_count = 0;
  std::string overview;
};

struct ContactMessageBrief {
  std::string sent_at;
  std::string subject;
  std::string excerpt;
};

// The mail being answered and the recent thread around it.
struct DraftAssistContext {
  std::string original_sender;
  std::string original_subject;
  std::string original_excerpt;
  std::vector<ThreadMessageBrief> thread_briefs;
};

// A template skeleton from the template registry, resolved by the caller.
struct DraftAssistTemplate {
  std::string name;
  std::string subject;
  std::string body_text;
};

// A local calendar date for the drafting prompt's date line.
struct LocalDate {
  int year = 1970;
  unsigned month = 1;    // 1..12
  unsigned day = 1;      // 1..31
  unsigned weekday = 0;  // 0 Monday .. 6 Sunday
};

// The machine's local date now.
LocalDate local_today();

}  // namespace brevant::llm
