#pragma once
// The texts in which the chat writes mails, thread analyses, the group's
// definition, its summary and the empty states into a prompt, in the two
// catalogue languages ("zh", else "en"). Pure functions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/group_chat/citations.h"
#include "analysis/threading.h"
#include "storage/mail_group.h"

namespace brevant::analysis::group_chat {

// "%Y-%m-%d", or the catalogue's unknown-time text.
std::string format_sent(const std::optional<UtcTime>& sent, std::string_view language);

// The sender shown for a mail: the first From entry's display name, else its
// address, else empty.
std::string sender_display(const ChatMail& mail);

// One mail: marker (with the previous-answer note when `prior`), date, sender,
// subject, up to five attachment markers, and the cleaned excerpt.
std::string message_material(const ChatMail& mail, const std::vector<AttachmentPart>& parts,
                             std::string_view language, bool prior);

// One thread analysis, under the marker of `cited_id` (the thread's newest
// mail that may be cited).
std::string thread_material(const ThreadInfo& thread, std::int64_t cited_id, std::string_view compact_text,
                            std::string_view language);

std::string materials_footer(std::string_view language);
std::string no_materials(std::string_view language);
std::string no_summary(std::string_view language);
// Ends with a line feed.
std::string history_note(std::string_view language);

// The group line: its rules, its size and its time span.
std::string group_brief_text(const storage::MailGroup& group, std::int64_t total,
                             const std::optional<UtcTime>& earliest, const std::optional<UtcTime>& latest,
                             std::string_view language);

// The group-summary block from the summary payload (see GroupSummaryReader)
// and its stale flag; the no-summary text when there is none.
std::pair<std::string, bool> summary_block_text(const std::optional<std::string>& payload, std::string_view language);

}  // namespace brevant::analysis::group_chat
