#pragma once
// Every size budget of the mail-group chat in one table: retrieval, the tools,
// the context assembly and the answer loop share them, and the HTTP layer
// checks questions against GROUP_CHAT_MAX_CONTENT_CHARS. Characters are code
// points.
#include <cstddef>
#include <cstdint>

namespace brevant::analysis::group_chat {

inline constexpr std::int64_t GROUP_CHAT_HISTORY_WINDOW = 30;
inline constexpr std::int64_t GROUP_CHAT_KEYWORD_LIMIT = 8;
inline constexpr std::int64_t GROUP_CHAT_RETRIEVE_POOL = 60;
inline constexpr std::int64_t GROUP_CHAT_RETRIEVE_MESSAGES = 12;
inline constexpr std::int64_t GROUP_CHAT_RETRIEVE_PRIOR = 3;
inline constexpr std::int64_t GROUP_CHAT_RETRIEVE_THREADS = 6;
inline constexpr std::int64_t GROUP_CHAT_THREAD_POOL = 60;
inline constexpr std::int64_t GROUP_CHAT_EXCERPT_CHARS = 4000;
inline constexpr std::int64_t GROUP_CHAT_SUMMARY_CHARS = 30000;
inline constexpr std::int64_t GROUP_CHAT_ATTACHMENTS_PER_MESSAGE = 5;
inline constexpr std::int64_t GROUP_CHAT_MAX_CONTENT_CHARS = 2000;
inline constexpr double GROUP_CHAT_ACQUIRE_TIMEOUT = 30.0;  // seconds
// Rounds that may wait for a model permit at once; one more is busy at once.
inline constexpr std::size_t GROUP_CHAT_MAX_WAITING_ROUNDS = 16;
// The answer text one round may bring (kept whole for storing).
inline constexpr std::size_t GROUP_CHAT_MAX_ANSWER_BYTES = 1u << 20;
inline constexpr std::int64_t GROUP_CHAT_TOOL_BLOCK_CHARS = 1600;
inline constexpr std::int64_t GROUP_CHAT_READ_CHARS = 8000;
inline constexpr std::int64_t GROUP_CHAT_TOOL_LIST_LIMIT = 20;
inline constexpr std::int64_t GROUP_CHAT_TOTAL_MATERIAL_CHARS = 150000;

}  // namespace brevant::analysis::group_chat
