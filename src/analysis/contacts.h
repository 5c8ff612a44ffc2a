#pragma once
// Contacts: one entry per correspondent and per mail domain, aggregated from
// the senders, To and Cc addresses of the archived messages. Derived data,
// never stored.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "utils/time.h"

namespace brevant::analysis {

inline constexpr std::size_t KEYWORD_TOP_K = 8;
inline constexpr int KEYWORD_MIN_COUNT = 2;
inline constexpr std::size_t KEYWORD_SUBJECT_DEDUP_CAP = 400;

// Consumer webmail domains; the contacts routes mark such a domain as public.
extern const std::set<std::string, std::less<>> PUBLIC_MAIL_DOMAINS;

// One address of a message: optional display name and normalised address.
struct ContactAddress {
  std::optional<std::string> name;
  std::string address;
};

// One message's contribution.
struct ContactRecord {
  std::int64_t artifact_id = 0;
  std::optional<UtcTime> sent_at;
  std::optional<std::string> subject;
  std::vector<ContactAddress> from_entries;
  std::vector<ContactAddress> to_entries;  // To, then Cc
};

struct ContactEntry {
  std::string address;
  std::optional<std::string> display_name;
  std::optional<UtcTime> first_seen_at, last_seen_at;
  std::int64_t from_count = 0;
  std::int64_t to_count = 0;
  // Null when none. Shared: one message's subject is the last subject of
  // each of its recipients, and a copy per contact would make one mail to
  // thousands with a long subject cost their product.
  std::shared_ptr<const std::string> last_subject;
  std::int64_t last_artifact_id = 0;
  std::vector<std::pair<std::string, std::int64_t>> name_variants;  // at most 3
  std::vector<std::string> keywords;                                // at most KEYWORD_TOP_K
};

struct DomainEntry {
  std::string domain;
  std::int64_t contact_count = 0;
  std::int64_t message_count = 0;
  std::optional<UtcTime> first_seen_at, last_seen_at;
};

class ContactIndex;
namespace internal {
struct ContactRows;
ContactIndex build_contacts(const ContactRows& rows, const std::set<std::string>& own_addresses);
}  // namespace internal

class ContactIndex {
 public:
  ContactIndex() = default;

  const std::vector<ContactEntry>& entries() const noexcept { return entries_; }
  const std::vector<DomainEntry>& domains() const noexcept { return domains_; }
  // by_address / by_domain: null when absent.
  const ContactEntry* find(std::string_view address) const;
  const DomainEntry* find_domain(std::string_view domain) const;

  // Entries whose address or lower-cased display name contains the trimmed,
  // lower-cased query, in index order, at most `limit`; an empty query gives
  // the first `limit`.
  std::vector<const ContactEntry*> search(std::string_view query, std::size_t limit) const;

 private:
  friend ContactIndex internal::build_contacts(const internal::ContactRows&, const std::set<std::string>&);
  std::vector<ContactEntry> entries_;
  std::vector<DomainEntry> domains_;
  std::unordered_map<std::string, std::size_t> by_address_;
  std::unordered_map<std::string, std::size_t> by_domain_;
};

// `records` in ascending artifact id order; `own_addresses` (lower-cased) are
// never contacts.
ContactIndex build_contacts(const std::vector<ContactRecord>& records, const std::set<std::string>& own_addresses = {});

// The subject with the keyword reply prefixes removed, lower-cased (empty when
// nothing is left).
std::string contact_subject_key(std::string_view subject);
// The keyword terms of a subject: CJK bigrams and ASCII words, stop words dropped.
std::vector<std::string> subject_terms(std::string_view subject);

// Reads a stored address list (JSON array of {"name", "address"}) into
// contact addresses, skipping malformed items and addresses.
std::vector<ContactAddress> contact_addresses_from_json(std::string_view json_text);

namespace internal {
// The same, appended to `out`; a fault in the text discards only the items
// of this list.
void append_contact_addresses(std::string_view json_text, std::vector<ContactAddress>& out);
}  // namespace internal

}  // namespace brevant::analysis
