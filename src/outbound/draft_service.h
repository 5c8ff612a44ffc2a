#pragma once
// Drafts: the editable state of one outgoing message, and the numbered,
// immutable versions that freezing makes of it. Delivery only ever reads a
// version, so later edits of the draft, the signature registry or the settings
// never change a message once it has been frozen.
//
// DraftService is the only writer of drafts, draft_parts, draft_versions and
// draft_version_parts. It takes no lock of its own: every writing operation
// takes a WriteLockHeld token, so the caller holds the runtime's write_lock
// around it. Reads need no lock. Each operation initialises the database
// (idempotent) and works in a session of its own; each mutation is one
// transaction, and a refusal writes nothing.
//
// Refusals are ValueError with the user-facing message; a frozen draft whose
// current version row is missing is a RuntimeError.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "archive/blob_store.h"
#include "storage/database.h"
#include "storage/records.h"
#include "storage/write_lock.h"
#include "utils/bytes.h"
#include "utils/error.h"
#include "utils/time.h"

namespace brevant::outbound {

inline constexpr const char* DRAFT_EDITING = "editing";
inline constexpr const char* DRAFT_FROZEN = "frozen";
inline constexpr const char* DRAFT_SENT = "sent";

// Why a draft that was sent once cannot be deleted, and what the user can do.
inline constexpr const char* kDraftWithAttemptsMessage =
    "这封草稿曾经发送过（发送失败或结果未知），为保留投递记录不能删除；可以修改后重新发送";

// One field of an update: absent (left alone), present as null, or present
// with a value (which may be empty). A default-constructed Field is absent.
template <class T>
class Field {
 public:
  Field() = default;
  Field(T value) : state_(State::value), value_(std::move(value)) {}  // NOLINT: implicit by design
  Field(const char* value)
    requires std::is_same_v<T, std::string>
      : state_(State::value), value_(value) {}
  static Field null() {
    Field f;
    f.state_ = State::null;
    return f;
  }

  bool given() const noexcept { return state_ != State::absent; }
  bool is_null() const noexcept { return state_ == State::null; }
  bool has_value() const noexcept { return state_ == State::value; }
  // Only when has_value().
  const T& value() const { return value_; }

 private:
  enum class State { absent, null, value };
  State state_ = State::absent;
  T value_{};
};

using AddressList = std::vector<std::string>;

struct NewDraft {
  std::string account_email;
  std::optional<AddressList> to;
  std::optional<AddressList> cc;
  std::optional<AddressList> bcc;
  std::string subject;
  std::string body_text;
  // Stored as given; body_html, quote_text, quote_html and signature_id store
  // an empty text as null.
  storage::OptText body_html;
  storage::OptText quote_text;
  storage::OptText quote_html;
  storage::OptText signature_text;
  storage::OptText signature_id;
  storage::OptText in_reply_to;
  storage::OptText references_json;  // JSON array of Message-IDs, as text
};

// Only the given fields change. Address lists: null or [] both store "[]".
// subject and body_text store null as ""; signature_text stores "" as "" and
// null as null; every other text field stores "" or null as null, so an
// empty text clears it.
struct DraftChanges {
  Field<AddressList> to;
  Field<AddressList> cc;
  Field<AddressList> bcc;
  Field<std::string> subject;
  Field<std::string> body_text;
  Field<std::string> body_html;
  Field<std::string> quote_text;
  Field<std::string> quote_html;
  Field<std::string> signature_text;
  Field<std::string> signature_id;
  Field<std::string> in_reply_to;
  Field<std::string> references_json;
  // The updated_at the editor's text was based on: when given, the change is
  // refused with DraftConflictError unless the draft still has it, so a
  // second editor of the same draft never writes over the first unawares.
  // Callers that send no base keep the last-writer-wins behaviour.
  std::optional<UtcTime> base_updated_at;
};

// A change based on an older state of the draft than the stored one.
class DraftConflictError : public RuntimeError {
 public:
  explicit DraftConflictError(std::optional<UtcTime> current)
      : RuntimeError("这封草稿已在别处修改"), current_updated_at(current) {}
  const char* type_name() const noexcept override { return "DraftConflictError"; }
  std::optional<UtcTime> current_updated_at;
};

// What the caller resolved at the moment of freezing (signature, image
// snapshots, footer), and an optional send time. Absent values are stored as
// null, except that an absent signature_plain takes the draft's
// signature_text (a given empty one stays empty).
struct FreezeInput {
  storage::OptText signature_html;
  storage::OptText signature_plain;
  storage::OptText signature_images_json;
  storage::OptText body_images_json;
  std::optional<UtcTime> scheduled_at;
  storage::OptText brand_footer;
};

// The result of a freeze: the version row that will be sent.
struct DraftSnapshot {
  storage::Id draft_id = 0;
  storage::Id version_id = 0;
  std::int64_t version = 0;
  friend bool operator==(const DraftSnapshot&, const DraftSnapshot&) = default;
};

// ValueError "收件人地址无效: <address>" unless the address has text before
// its first "@", text after it without another "@", and no white space.
void validate_address(std::string_view address);

// Trimmed, empty items dropped, each checked, exact duplicates dropped
// keeping the first; the stored JSON text (non-ASCII kept as is).
std::string address_list_json(const std::optional<AddressList>& addresses);

// NFKC; the text after the last "/" or "\"; control characters as "_";
// white space then "." trimmed at both ends; "unnamed" when nothing is left.
std::string clean_attachment_filename(std::string_view filename);

// The type for a file name by its extension, "application/octet-stream"
// when unknown.
std::string mime_type_for_filename(std::string_view filename);

class DraftService {
 public:
  DraftService(storage::ArchiveDatabase& database, const archive::BlobStore& blobs,
               const Clock& clock = SystemClock::instance())
      : db_(database), blobs_(blobs), clock_(clock) {}

  // Reads.
  std::optional<storage::OutboundDraft> get(storage::Id draft_id);
  // Newest updated_at first; status matched exactly, the account trimmed and
  // lower-cased.
  std::vector<storage::OutboundDraft> list_drafts(std::optional<std::string_view> status = std::nullopt,
                                                  std::optional<std::string_view> account_email = std::nullopt);
  // By ascending position.
  std::vector<storage::DraftPart> list_attachments(storage::Id draft_id);
  // Blob id to size; ids without a blobs row are left out.
  std::map<storage::Id, std::int64_t> blob_sizes(std::span<const storage::Id> blob_ids);
  // Those of the given mime_parts ids that belong to the artifact, each once.
  std::vector<storage::Id> owned_part_ids(storage::Id artifact_id, std::span<const storage::Id> part_ids);
  // Versions and their parts (never changed once written).
  std::optional<storage::DraftVersion> get_version(storage::Id version_id);
  std::optional<storage::DraftVersion> find_version(storage::Id draft_id, std::int64_t version);
  std::vector<storage::DraftVersion> list_versions(storage::Id draft_id);  // ascending number
  std::vector<storage::DraftVersionPart> list_version_parts(storage::Id version_id);  // by position

  // Ids of frozen drafts due at `now`, earliest scheduled_at first.
  std::vector<storage::Id> list_due_scheduled(UtcTime now, std::int64_t limit = 5);

  // Writes; the caller holds write_lock.
  // ValueError "邮箱账户不能为空" for an empty account; creates the account row
  // (address only) when it has none. Returns the new draft, "editing".
  storage::OutboundDraft create(const storage::WriteLockHeld& write_lock, const NewDraft& draft);
  // Every update renews updated_at to a time later than the one it replaces
  // (even on a clock that stood still or went back), so two states of a
  // draft never share one. DraftConflictError when base_updated_at is given
  // and differs from the stored one.
  storage::OutboundDraft update(const storage::WriteLockHeld& write_lock, storage::Id draft_id,
                                const DraftChanges& changes);
  // ValueError kDraftWithAttemptsMessage, deleting nothing, when a send
  // attempt refers to one of the draft's versions (it came back to editing
  // after a send that failed or whose outcome is unknown).
  void delete_draft(const storage::WriteLockHeld& write_lock, storage::Id draft_id);
  // Stores the content in the blob store first (refused past max_bytes there),
  // so the file stays even when the draft then refuses the attachment.
  storage::DraftPart add_attachment(const storage::WriteLockHeld& write_lock, storage::Id draft_id,
                                    std::string_view filename, const Bytes& content,
                                    std::optional<std::string_view> mime_type = std::nullopt,
                                    std::optional<std::int64_t> max_bytes = std::nullopt);
  // The same for content already in the blob store (an upload written as it
  // arrived, outside write_lock): only the rows are written here.
  storage::DraftPart attach_blob(const storage::WriteLockHeld& write_lock, storage::Id draft_id,
                                 std::string_view filename, const archive::BlobInfo& blob,
                                 std::optional<std::string_view> mime_type = std::nullopt);
  // Positions of the other parts stay; the blob stays.
  void remove_attachment(const storage::WriteLockHeld& write_lock, storage::Id draft_id, storage::Id part_id);
  // A frozen or sent draft answers its current version and ignores `input`.
  DraftSnapshot freeze(const storage::WriteLockHeld& write_lock, storage::Id draft_id,
                       const FreezeInput& input = {});
  // Back to "editing", schedule cleared; refused while an attempt of any
  // version is preparing, prepared, sending, accepted or complete.
  storage::OutboundDraft unfreeze(const storage::WriteLockHeld& write_lock, storage::Id draft_id);
  // Like unfreeze, for a draft that has a schedule.
  storage::OutboundDraft unschedule(const storage::WriteLockHeld& write_lock, storage::Id draft_id);
  // Clears the schedule of a frozen draft due at `now`; true for exactly one
  // of any number of concurrent claimers.
  bool claim_scheduled(const storage::WriteLockHeld& write_lock, storage::Id draft_id, UtcTime now);
  // Clears the schedule when there is one; the status stays.
  void clear_scheduled(const storage::WriteLockHeld& write_lock, storage::Id draft_id);

 private:
  storage::Session open();
  storage::OutboundDraft return_to_editing(storage::Id draft_id);

  storage::ArchiveDatabase& db_;
  const archive::BlobStore& blobs_;
  const Clock& clock_;
};

}  // namespace brevant::outbound
