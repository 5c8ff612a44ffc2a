/*
 * Keeps a table of blocked mail addresses and answers whether a given address is in it. Adding,
 * removing and single lookups all pass the address through the same normalization first, so
 * spellings that differ only in case or surrounding whitespace meet on one row. Changes take a
 * write-lock token from the caller and check for the row inside the transaction that alters it.
 * Each database operation initializes the database before opening its own session.
 */
#include "management/blacklist.h"

#include "storage/condition.h"
#include "utils/address.h"
#include "utils/unicode.h"

namespace brevant::management {

using storage::BlacklistEntry;
using storage::Connection;

namespace {

// Column positions 0 to 2 follow the order of the SELECT list, so change both together.
std::optional<BlacklistEntry> read_entry(Connection& conn, const std::string& address) {
  auto stmt = conn.prepare("SELECT address, display_name, created_at FROM blacklist_entries WHERE address = ?");
  stmt.bind_all(address);
  if (!stmt.step()) return std::nullopt;
  auto row = stmt.row();
  return BlacklistEntry{row.get<std::string>(0), row.get<storage::OptText>(1), row.get<storage::OptTime>(2)};
}

}  // namespace

std::string normalize_blacklist_address(std::string_view address) {
  std::string normalized = unicode::to_lower(unicode::python_trim(address));
  // Decoded so that the limit counts code points, not UTF-8 bytes.
  const std::u32string cps = unicode::to_u32(normalized);
  if (cps.size() > MAX_BLACKLIST_ADDRESS_CHARS) throw ValueError("地址过长");
  if (!is_plausible_address(normalized)) throw ValueError("不是有效的邮件地址");
  return normalized;
}

std::vector<BlacklistEntry> BlacklistService::list_entries() {
  db_.initialize();
  auto conn = db_.session();
  auto tx = conn.begin_read();
  auto stmt = conn.prepare(
      "SELECT address, display_name, created_at FROM blacklist_entries ORDER BY created_at DESC, address ASC");
  std::vector<BlacklistEntry> out;
  for (const auto& row : stmt.rows()) {
    out.push_back(
        BlacklistEntry{row.get<std::string>(0), row.get<storage::OptText>(1), row.get<storage::OptTime>(2)});
  }
  return out;
}

BlacklistEntry BlacklistService::add(const storage::WriteLockHeld&, std::string_view address,
                                     std::optional<std::string_view> display_name) {
  const std::string normalized = normalize_blacklist_address(address);
  storage::OptText name;
  // A missing or empty name leaves the column null.
  if (display_name && !display_name->empty()) name = unicode::python_trim(*display_name);

  db_.initialize();
  auto conn = db_.session();
  auto tx = conn.begin_write();
  // Throwing here leaves before the commit, so the existing entry keeps its name and time.
  if (read_entry(conn, normalized)) throw BlacklistExistsError("该地址已在黑名单: " + normalized);
  // Read once, so the stored row and the returned entry carry the same time.
  const UtcTime now = clock_.now();
  conn.execute("INSERT INTO blacklist_entries (address, display_name, created_at) VALUES (?, ?, ?)", normalized,
               name, now);
  tx.commit();
  return BlacklistEntry{normalized, name, now};
}

BlacklistEntry BlacklistService::remove(const storage::WriteLockHeld&, std::string_view address) {
  const std::string normalized = normalize_blacklist_address(address);
  db_.initialize();
  auto conn = db_.session();
  auto tx = conn.begin_write();
  // Read before the delete, because the caller gets the removed entry back.
  auto entry = read_entry(conn, normalized);
  if (!entry) throw ValueError("该地址不在黑名单: " + normalized);
  conn.execute("DELETE FROM blacklist_entries WHERE address = ?", normalized);
  tx.commit();
  return *entry;
}

// Addresses come back as stored, so compare them with normalized ones.
std::set<std::string> BlacklistService::blocked_addresses() {
  db_.initialize();
  auto conn = db_.session();
  auto stmt = conn.prepare("SELECT address FROM blacklist_entries");
  std::set<std::string> out;
  for (const auto& row : stmt.rows()) out.insert(row.get<std::string>(0));
  return out;
}

bool BlacklistService::is_blocked(std::string_view address) {
  std::string normalized;
  try {
    normalized = normalize_blacklist_address(address);
  } catch (const ValueError&) {
    // add() rejects such an address too, so the answer needs no database access.
    return false;
  }
  db_.initialize();
  auto conn = db_.session();
  return conn.scalar<std::int64_t>("SELECT 1 FROM blacklist_entries WHERE address = ?", normalized).has_value();
}

}  // namespace brevant::management
