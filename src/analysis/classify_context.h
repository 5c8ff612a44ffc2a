#pragma once
// The context a model classification may be given: how earlier messages of
// the same conversation were classified (thread prior) and the user's newest
// corrections as examples (few-shot samples). Local data only, never body
// text. Reads the database in its own short units of work; takes no lock.
#include <cstdint>
#include <optional>
#include <string>

#include "analysis/threading.h"
#include "core/llm/prompt_records.h"
#include "storage/database.h"

namespace brevant::analysis {

inline constexpr std::size_t MAX_PRIOR_MEMBERS = 3;
inline constexpr std::int64_t FEW_SHOT_POOL_SIZE = 30;
inline constexpr std::size_t MAX_FEW_SHOT_SAMPLES = 3;

// nullopt when both parts are empty (or both switched off). Without an
// account, a message in different conversations of different accounts gets
// no thread prior.
std::optional<llm::ClassifyContext> build_classify_context(storage::ArchiveDatabase& database,
                                                          const ThreadIndex& threads, std::int64_t artifact_id,
                                                          const std::optional<std::string>& account = std::nullopt,
                                                          bool thread_context_enabled = true,
                                                          bool few_shot_enabled = true);

}  // namespace brevant::analysis
