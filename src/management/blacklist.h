#pragma once
// The sender blacklist. Synchronisation reads blocked_addresses() at the start
// of each mailbox run and skips new mail from those senders before storing it;
// mail already archived is left alone.
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "storage/database.h"
#include "storage/records.h"
#include "storage/write_lock.h"
#include "utils/error.h"
#include "utils/time.h"

namespace brevant::management {

// The longest address accepted, in code points.
inline constexpr std::size_t MAX_BLACKLIST_ADDRESS_CHARS = 320;

// The address is listed already (the HTTP layer answers 409 for it).
BREVANT_ERROR_KIND(BlacklistExistsError, ValueError);

// Trimmed and lower-cased (Unicode). ValueError "地址过长" past 320 code
// points; "不是有效的邮件地址" unless exactly one "@" with text on both sides and
// no white space. The domain's form is not checked.
std::string normalize_blacklist_address(std::string_view address);

class BlacklistService {
 public:
  explicit BlacklistService(storage::ArchiveDatabase& database, const Clock& clock = SystemClock::instance())
      : db_(database), clock_(clock) {}

  // Newest first, then by address.
  std::vector<storage::BlacklistEntry> list_entries();
  // BlacklistExistsError "该地址已在黑名单: <address>" when listed. The display
  // name is trimmed; absent or empty is stored as null.
  storage::BlacklistEntry add(const storage::WriteLockHeld& write_lock, std::string_view address,
                              std::optional<std::string_view> display_name = std::nullopt);
  // ValueError "该地址不在黑名单: <address>" when not listed.
  storage::BlacklistEntry remove(const storage::WriteLockHeld& write_lock, std::string_view address);
  std::set<std::string> blocked_addresses();
  // An address that does not normalise is not blocked.
  bool is_blocked(std::string_view address);

 private:
  storage::ArchiveDatabase& db_;
  const Clock& clock_;
};

}  // namespace brevant::management
