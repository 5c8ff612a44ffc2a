/*
 * Runs BlacklistService against a temporary archive database and checks one rule throughout: an
 * address is trimmed, lower-cased and validated before it is stored, looked up or removed, so
 * differing spellings meet in one entry. The calls that change the list take held_, the fixture's
 * held write lock, while the reads do without it. Creation times come from the manual clock, which
 * fixes both the stored value and the list order. The last test needs no database and checks the
 * JSON form of an entry.
 */
#include "management/blacklist.h"

#include "fixture.h"
#include "management/blacklist_value.h"

namespace brevant::management {
namespace {

class BlacklistTest : public testing::ArchiveTest {
 protected:
  BlacklistService service_{db_, clock_};
};

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(BlacklistTest, StoresTrimmedLowerCaseAndRefusesARepeat) {
  auto entry = service_.add(held_, " A@X.test ");
  EXPECT_EQ(entry.address, "a@x.test");
  EXPECT_EQ(entry.created_at, testing::at_seconds(0));
  // Both spellings normalize to the stored one, and the error names that form rather than what was
  // typed.
  for (const char* again : {" A@X.test ", "a@x.TEST"}) {
    try {
      service_.add(held_, again);
      ADD_FAILURE() << "accepted " << again;
    } catch (const BlacklistExistsError& e) {
      EXPECT_EQ(e.message(), "该地址已在黑名单: a@x.test");
    }
  }
  EXPECT_EQ(service_.list_entries().size(), 1u);
  EXPECT_TRUE(service_.is_blocked("A@x.Test"));
  EXPECT_EQ(service_.blocked_addresses(), std::set<std::string>{"a@x.test"});
}

TEST_F(BlacklistTest, UnicodeLowerCasingAndTheLengthLimitInCodePoints) {
  EXPECT_EQ(normalize_blacklist_address("\t ÄBC@ÉXAMPLE.test\n"), "äbc@éxample.test");
  service_.add(held_, "ÄBC@Example.test");
  EXPECT_TRUE(service_.is_blocked("äbc@EXAMPLE.TEST"));

  // "é" is two bytes: the limit counts characters.
  const std::string domain = "@x";
  // 318 two-byte characters plus the two of @x make exactly 320 characters but 638 bytes, so a
  // limit counted in bytes would refuse this address.
  const std::string at_limit = repeat("é", 320 - 2) + domain;
  EXPECT_EQ(normalize_blacklist_address(at_limit), at_limit);
  EXPECT_EQ(normalize_blacklist_address("  " + at_limit + "  "), at_limit);
  try {
    normalize_blacklist_address("é" + at_limit);
    FAIL() << "accepted 321 characters";
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "地址过长");
  }
}

TEST_F(BlacklistTest, MalformedAddresses) {
  // The last literal is split before b, because b is itself a hexadecimal digit and would join the
  // escape. Its three bytes are U+3000, a space outside ASCII.
  for (const char* bad : {"a@b@c", "a b@c", "a@b c", "@c", "a@", "", "   ", "abc", "a\xE3\x80\x80" "b@c"}) {
    SCOPED_TRACE(bad);
    try {
      normalize_blacklist_address(bad);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(e.message(), "不是有效的邮件地址");
    }
    // Asking about a malformed address is not an error: is_blocked answers false where add throws.
    EXPECT_FALSE(service_.is_blocked(bad));
    EXPECT_THROW(service_.add(held_, bad), ValueError);
  }
  EXPECT_EQ(normalize_blacklist_address("a@localhost"), "a@localhost");  // no dot needed
  EXPECT_TRUE(service_.list_entries().empty());
}

TEST_F(BlacklistTest, DisplayNames) {
  EXPECT_EQ(service_.add(held_, "a@x", std::nullopt).display_name, std::nullopt);
  EXPECT_EQ(service_.add(held_, "b@x", "").display_name, std::nullopt);
  // An empty name becomes null, but blanks alone are stored as an empty string, so the two cases
  // stay distinct.
  EXPECT_EQ(service_.add(held_, "c@x", "   ").display_name, "");
  EXPECT_EQ(service_.add(held_, "d@x", "  Bob Smith ").display_name, "Bob Smith");
  std::map<std::string, std::optional<std::string>> stored;
  for (const auto& e : service_.list_entries()) stored[e.address] = e.display_name;
  EXPECT_EQ(stored["a@x"], std::nullopt);
  EXPECT_EQ(stored["b@x"], std::nullopt);
  EXPECT_EQ(stored["c@x"], "");
  EXPECT_EQ(stored["d@x"], "Bob Smith");
}

TEST_F(BlacklistTest, ListsNewestFirstThenByAddress) {
  service_.add(held_, "b@x");
  service_.add(held_, "a@x");
  // a@x and b@x share one creation time and went in as b, then a, so their order comes from the
  // address alone.
  clock_.set(testing::at_seconds(5) + std::chrono::microseconds(1));
  service_.add(held_, "c@x");
  std::vector<std::string> order;
  for (const auto& e : service_.list_entries()) order.push_back(e.address);
  EXPECT_EQ(order, (std::vector<std::string>{"c@x", "a@x", "b@x"}));
}

TEST_F(BlacklistTest, RemoveReturnsTheEntryOrRefuses) {
  service_.add(held_, "a@x", "Al");
  auto removed = service_.remove(held_, " A@X ");
  EXPECT_EQ(removed.address, "a@x");
  EXPECT_EQ(removed.display_name, "Al");
  EXPECT_FALSE(service_.is_blocked("a@x"));
  try {
    service_.remove(held_, "A@X");
    FAIL() << "removed twice";
  } catch (const BlacklistExistsError&) {
    FAIL() << "wrong error kind";
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "该地址不在黑名单: a@x");
  }
  EXPECT_THROW(service_.remove(held_, "not an address"), ValueError);
}

TEST(BlacklistEntryValue, PayloadForm) {
  // 500 microseconds must show as .000500, with the leading zeros kept.
  storage::BlacklistEntry entry{"a@x", std::nullopt, testing::at_seconds(0) + std::chrono::microseconds(500)};
  EXPECT_EQ(json::dump_stored(blacklist_entry_value(entry)),
            "{\"address\": \"a@x\", \"display_name\": null, \"created_at\": \"2027-01-15T08:00:00.000500+00:00\"}");
  entry.display_name = "Bö";
  entry.created_at.reset();
  EXPECT_EQ(json::dump_stored(blacklist_entry_value(entry)),
            "{\"address\": \"a@x\", \"display_name\": \"Bö\", \"created_at\": null}");
}

}  // namespace
}  // namespace brevant::management
