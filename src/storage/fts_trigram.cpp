#include "storage/fts_trigram.h"

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "storage/sqlite.h"
#include "utils/unicode.h"

namespace brevant::storage {
namespace {

using unicode::put_utf8;

using TokenCallback = int (*)(void*, int, const char*, int, int, int);
using TokenizeFn = int (*)(Fts5Tokenizer*, void*, int, const char*, int, TokenCallback);

// SQLite's own xTokenize: one function of the library, the same for every
// connection. Set by the first installation.
std::atomic<TokenizeFn> sqlite_tokenize{nullptr};

fts5_api* fts5_api_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return nullptr;
  }
  sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  (void)sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  return api;
}

// Decodes one character of text already checked by plain_text().
int get_utf8(const unsigned char* p, std::uint32_t& c) {
  if (p[0] < 0x80) {
    c = p[0];
    return 1;
  }
  if (p[0] < 0xE0) {
    c = ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    return 2;
  }
  if (p[0] < 0xF0) {
    c = ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    return 3;
  }
  c = ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
  return 4;
}

// Well-formed UTF-8 without a NUL: the only text whose characters SQLite's
// tokenizer reads as any decoder would (it ends at a NUL and reads malformed
// bytes its own way).
bool plain_text(const unsigned char* p, std::size_t n) {
  std::size_t ascii = 0;
  while (ascii < n && p[ascii] < 0x80 && p[ascii] != 0) ++ascii;
  if (ascii == n) return true;
  const std::string_view rest(reinterpret_cast<const char*>(p) + ascii, n - ascii);
  return rest.find('\0') == std::string_view::npos && unicode::is_valid_utf8(rest);
}

// What SQLite's folding tokenizer makes of each code point, read from it.
struct FoldTable {
  std::array<std::uint32_t, 0x10000> bmp{};
  // Code points past U+FFFF that fold to another one (sorted).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> astral;
  bool ascii_stays_ascii = true;  // every ASCII character folds to one ASCII character

  std::uint32_t fold(std::uint32_t c) const {
    if (c < 0x10000) return bmp[c];
    for (const auto& [from, to] : astral) {
      if (from == c) return to;
      if (from > c) break;
    }
    return c;
  }
};

// Every code point but NUL and the surrogates, once, through SQLite's
// tokenizer: token i starts with the folded form of code point i. Null when
// the tokens do not line up that way (then nothing is sped up).
std::unique_ptr<FoldTable> read_fold_table(Fts5Tokenizer* tok, TokenizeFn tokenize) {
  std::string text;
  std::vector<std::uint32_t> points;
  std::vector<int> starts;
  text.reserve(4'500'000);
  points.reserve(0x110000);
  starts.reserve(0x110000);
  char buf[4];
  for (std::uint32_t c = 1; c < 0x110000; ++c) {
    if (c >= 0xD800 && c < 0xE000) continue;
    points.push_back(c);
    starts.push_back(static_cast<int>(text.size()));
    text.append(buf, static_cast<std::size_t>(put_utf8(buf, c)));
  }
  text += "aa";  // so the last code point starts a token of its own
  struct Reading {
    const std::vector<std::uint32_t>& points;
    const std::vector<int>& starts;
    FoldTable& table;
    std::size_t next = 0;
    bool aligned = true;
  };
  auto table = std::make_unique<FoldTable>();
  Reading reading{points, starts, *table};
  const int rc = tokenize(tok, &reading, FTS5_TOKENIZE_DOCUMENT, text.data(), static_cast<int>(text.size()),
                          [](void* ctx, int, const char* token, int size, int start, int) -> int {
                            auto& r = *static_cast<Reading*>(ctx);
                            const auto* t = reinterpret_cast<const unsigned char*>(token);
                            if (r.next >= r.points.size() || size < 1 || start != r.starts[r.next] ||
                                !plain_text(t, static_cast<std::size_t>(size))) {
                              r.aligned = false;
                              return SQLITE_ERROR;
                            }
                            std::uint32_t folded = 0;
                            get_utf8(t, folded);
                            const std::uint32_t c = r.points[r.next++];
                            if (c < 0x10000) {
                              r.table.bmp[c] = folded;
                            } else if (folded != c) {
                              r.table.astral.emplace_back(c, folded);
                            }
                            return SQLITE_OK;
                          });
  if (rc != SQLITE_OK || !reading.aligned || reading.next != points.size()) return nullptr;
  for (std::uint32_t c = 1; c < 0x80; ++c) {
    if (table->bmp[c] >= 0x80) table->ascii_stays_ascii = false;
  }
  return table;
}

// A probe through SQLite's tokenizer on this instance: an upper-case letter,
// one with a diacritic and one past U+FFFF, as the table folds them. A
// tokenizer configured otherwise (not folding, or removing diacritics)
// yields another token and keeps SQLite's own tokenizing.
bool folds_as_table(Fts5Tokenizer* tok, TokenizeFn tokenize, const FoldTable& table) {
  static constexpr char kProbe[] = "A\xC3\x80\xF0\x90\x90\x80";  // "A", U+00C0, U+10400
  char expected[12];
  int size = put_utf8(expected, table.fold('A'));
  size += put_utf8(expected + size, table.fold(0xC0));
  size += put_utf8(expected + size, table.fold(0x10400));
  struct Probe {
    std::string_view expected;
    bool same = false;
  } probe{std::string_view(expected, static_cast<std::size_t>(size))};
  tokenize(tok, &probe, FTS5_TOKENIZE_DOCUMENT, kProbe, static_cast<int>(sizeof kProbe - 1),
           [](void* ctx, int, const char* token, int n, int, int) -> int {
             auto& p = *static_cast<Probe*>(ctx);
             p.same = std::string_view(token, static_cast<std::size_t>(n)) == p.expected;
             return SQLITE_OK;
           });
  return probe.same;
}

bool folds_ascii(Fts5Tokenizer* tok, TokenizeFn tokenize) {
  bool folds = false;
  tokenize(tok, &folds, FTS5_TOKENIZE_DOCUMENT, "AAA", 3, [](void* ctx, int, const char* t, int n, int, int) -> int {
    *static_cast<bool*>(ctx) = std::string_view(t, static_cast<std::size_t>(n)) == "aaa";
    return SQLITE_OK;
  });
  return folds;
}

std::once_flag fold_once;
std::atomic<bool> fold_read{false};
std::unique_ptr<const FoldTable> fold_table;  // set once, before fold_read

// The table when this instance folds as it does; else null. The table is
// read once, from the first instance that folds.
const FoldTable* table_for(Fts5Tokenizer* tok, TokenizeFn tokenize) {
  if (!fold_read.load(std::memory_order_acquire)) {
    if (!folds_ascii(tok, tokenize)) return nullptr;
    std::call_once(fold_once, [&] {
      fold_table = read_fold_table(tok, tokenize);
      fold_read.store(true, std::memory_order_release);
    });
  }
  if (!fold_table || !fold_table->ascii_stays_ascii || !folds_as_table(tok, tokenize, *fold_table)) return nullptr;
  return fold_table.get();
}

// Token k is the folded characters k, k+1 and k+2; its offsets are those
// SQLite gives: the byte where character k starts in the text, and that
// plus the token's own length.
int tokenize_document(const FoldTable& table, void* ctx, const unsigned char* text, int n, TokenCallback emit) {
  // Lower-case ASCII is its own folded form: the tokens are the text itself.
  bool as_is = true;
  for (int i = 0; i < n && as_is; ++i) as_is = text[i] < 0x80 && text[i] != 0 && table.bmp[text[i]] == text[i];
  if (as_is) {
    for (int k = 0; k + 3 <= n; ++k) {
      if (const int rc = emit(ctx, 0, reinterpret_cast<const char*>(text) + k, 3, k, k + 3); rc != SQLITE_OK) {
        return rc;
      }
    }
    return SQLITE_OK;
  }
  // The folded text in a window that keeps the two characters still waiting
  // for their tokens: bounded, whatever the text's size.
  constexpr int kWindow = 16 * 1024;
  thread_local std::array<char, kWindow + 16> folded;
  std::array<int, 4> starts{};   // each character's offset in the text (ring by character index)
  std::array<int, 4> at{};       // and in `folded`
  int f = 0;
  long long chars = 0;
  for (int i = 0; i < n;) {
    if (f + 4 > kWindow) {
      const int keep = at[(chars - 2) & 3];
      std::memmove(folded.data(), folded.data() + keep, static_cast<std::size_t>(f - keep));
      at[(chars - 2) & 3] -= keep;
      at[(chars - 1) & 3] -= keep;
      f -= keep;
    }
    std::uint32_t c = 0;
    const int length = text[i] < 0x80 ? (c = text[i], 1) : get_utf8(text + i, c);
    starts[chars & 3] = i;
    at[chars & 3] = f;
    f += put_utf8(folded.data() + f, table.fold(c));
    i += length;
    ++chars;
    if (chars >= 3) {
      const long long k = chars - 3;
      const int from = at[k & 3];
      const int size = f - from;
      if (const int rc = emit(ctx, 0, folded.data() + from, size, starts[k & 3], starts[k & 3] + size);
          rc != SQLITE_OK) {
        return rc;
      }
    }
  }
  return SQLITE_OK;
}

int fast_tokenize(Fts5Tokenizer* tok, void* ctx, int flags, const char* text, int n, TokenCallback emit) {
  const TokenizeFn sqlite_own = sqlite_tokenize.load(std::memory_order_acquire);
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  if (flags == FTS5_TOKENIZE_DOCUMENT && n > 0 && plain_text(bytes, static_cast<std::size_t>(n))) {
    if (const FoldTable* table = table_for(tok, sqlite_own)) return tokenize_document(*table, ctx, bytes, n, emit);
  }
  return sqlite_own(tok, ctx, flags, text, n, emit);
}

}  // namespace

void install_trigram_tokenizer(Connection& conn) {
  fts5_api* api = fts5_api_of(conn.handle());
  if (api == nullptr) return;
  void* context = nullptr;
  fts5_tokenizer found{};
  if (api->xFindTokenizer(api, "trigram", &context, &found) != SQLITE_OK || found.xTokenize == nullptr) return;
  if (found.xTokenize == &fast_tokenize) return;
  TokenizeFn expected = nullptr;
  if (!sqlite_tokenize.compare_exchange_strong(expected, found.xTokenize) && expected != found.xTokenize) {
    return;  // some other "trigram" was put here: leave it
  }
  // SQLite's own xCreate and xDelete: it still makes and configures each
  // instance, and still knows the instances as its trigram tokenizer.
  fts5_tokenizer ours = found;
  ours.xTokenize = &fast_tokenize;
  (void)api->xCreateTokenizer(api, "trigram", context, &ours, nullptr);
}

}  // namespace brevant::storage
