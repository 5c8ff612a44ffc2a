/*
 * Exercises a blob store on a real temporary directory: storing, reading, verifying, stamping,
 * listing and removing files whose names are the SHA-256 of their bytes. Content goes in through
 * put_bytes, put_stream or a writer, passes through a temporary file in .tmp and ends at a key
 * under sha256/. The tests check returned values and also look at the disk directly, for instance
 * to see that a refused write leaves no temporary. The later ones fork real processes that write
 * to the same directory and kill them in the middle of a write.
 */
#include "archive/blob_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "utils/crypto.h"
#include "utils/files.h"

namespace brevant::archive {
namespace {

namespace fs = std::filesystem;
using test::mode_of;
using test::TempDir;
using test::write_file;

const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Gives repeatable bytes, so content can be rebuilt from its length and seed to compare digests.
// With seed 1, byte 0 is 7919 mod 256 = 239 and byte 1 is (131 + 7919) mod 256 = 114. The i >> 9
// term adds one more every 512 bytes, so byte 512 is 240 and neighbouring blocks differ.
std::string pattern(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + seed * 7919 + (i >> 9)) & 0xFF);
  return out;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Every non-directory below `dir`.
std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_directory()) out.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Hands out fixed-size pieces of `data`; optionally fails after `fail_after` reads.
class PiecewiseSource : public ByteSource {
 public:
  PiecewiseSource(std::string data, std::size_t piece, int fail_after = -1)
      : data_(std::move(data)), piece_(piece), fail_after_(fail_after) {}
  std::size_t read(std::span<char> buffer) override {
    // The check comes before the count, so a fail_after of 3 gives three good reads and throws on
    // the fourth call. The default of -1 cannot match, as reads_ starts at 0 and goes up.
    if (reads_ == fail_after_) throw OSError("read source: Input/output error");
    ++reads_;
    // Once data_ is used up the last term is 0, so read() returns 0 to mark the end. That call is
    // counted in reads_ too.
    std::size_t n = std::min({piece_, buffer.size(), data_.size() - offset_});
    std::memcpy(buffer.data(), data_.data() + offset_, n);
    offset_ += n;
    return n;
  }
  int reads() const { return reads_; }

 private:
  std::string data_;
  std::size_t piece_;
  int fail_after_;
  int reads_ = 0;
  std::size_t offset_ = 0;
};

class BlobStoreTest : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse, so the directory exists before the
  // store opens in it and outlives it.
  TempDir tmp;
  fs::path root = tmp / "store";
  BlobStore store{root};

  fs::path tmp_dir() const { return store.root() / ".tmp"; }
  // Nothing but the empty scratch folder (and fan-out folders) remains.
  void expect_nothing_stored() {
    EXPECT_TRUE(store.iter_blob_keys().empty());
    EXPECT_TRUE(files_below(store.root()).empty()) << files_below(store.root()).front();
  }
  // Plants a file under `key` without going through the store.
  fs::path plant(const std::string& key, const std::string& contents) {
    fs::path p = store.root() / key;
    write_file(p, contents);
    return p;
  }
};

// --- storing ---------------------------------------------------------------

TEST_F(BlobStoreTest, RoundTripNamesTheBlobByItsDigest) {
  const std::string content = "From: a@example.com\r\n\r\nbody\r\n";
  BlobInfo info = store.put_bytes(content);
  const std::string digest = crypto::sha256_hex(content);
  EXPECT_EQ(info.sha256, digest);
  EXPECT_EQ(info.size, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(info.relative_key, "sha256/" + digest.substr(0, 2) + "/" + digest.substr(2, 2) + "/" + digest);
  // 7 for "sha256/", 3 + 3 for the two fan-out folders with their slashes and 64 for the digest
  // make 77.
  EXPECT_EQ(info.relative_key.size(), 77u);
  EXPECT_EQ(info.path, store.root() / info.relative_key);
  EXPECT_TRUE(info.path.is_absolute());

  EXPECT_EQ(store.read_bytes(info.relative_key).view(), content);
  EXPECT_EQ(store.open(info.relative_key).read_all().view(), content);
  EXPECT_TRUE(store.verify(info.relative_key, digest, info.size));
  EXPECT_EQ(store.iter_blob_keys(), std::vector<std::string>{info.relative_key});
  EXPECT_TRUE(names_in(tmp_dir()).empty());

  EXPECT_EQ(mode_of(store.root()), 0700u);
  EXPECT_EQ(mode_of(tmp_dir()), 0700u);
  EXPECT_EQ(mode_of(info.path.parent_path()), 0700u);
  EXPECT_EQ(mode_of(info.path), 0600u);
}

TEST_F(BlobStoreTest, StreamsOfManyChunksAndOddPiecesStoreTheSameBytes) {
  // Two full chunks plus 3 bytes force a short last chunk. The digest must not depend on where the
  // source's reads happen to end.
  const std::string content = pattern(2 * BlobStore::CHUNK_SIZE + 3, 1);
  for (std::size_t piece : {std::size_t{7919}, BlobStore::CHUNK_SIZE}) {
    PiecewiseSource source(content, piece);
    BlobInfo info = store.put_stream(source);
    EXPECT_EQ(info.sha256, crypto::sha256_hex(content));
    EXPECT_EQ(info.size, static_cast<std::int64_t>(content.size()));
    EXPECT_EQ(store.read_bytes(info.relative_key).view(), content);
  }
  EXPECT_EQ(store.iter_blob_keys().size(), 1u);

  // A reader is itself a source: copying into a second store keeps the bytes.
  TempDir other_dir;
  BlobStore other(other_dir / "store");
  BlobReader reader = store.open(BlobStore::key_for_digest(crypto::sha256_hex(content)));
  EXPECT_EQ(reader.size(), static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(other.put_stream(reader).sha256, crypto::sha256_hex(content));
}

TEST_F(BlobStoreTest, EmptyContentIsAZeroByteFileUnderTheEmptyDigest) {
  BlobInfo info = store.put_bytes("");
  EXPECT_EQ(info.sha256, kEmptyDigest);
  EXPECT_EQ(info.size, 0);
  EXPECT_EQ(fs::file_size(info.path), 0u);
  EXPECT_TRUE(store.verify(info.relative_key, kEmptyDigest, 0));
}

TEST_F(BlobStoreTest, IdenticalBytesAreStoredOnceAndTheFirstFileIsKept) {
  BlobInfo first = store.put_bytes(Bytes(std::string("same bytes")));
  // The inode number tells whether the first file was kept: a replacement by rename would hold the
  // same bytes under another number.
  struct stat before{};
  ASSERT_EQ(::stat(first.path.c_str(), &before), 0);
  BlobInfo second = store.put_bytes("same bytes");
  struct stat after{};
  ASSERT_EQ(::stat(first.path.c_str(), &after), 0);
  EXPECT_EQ(first, second);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(after.st_nlink, 1u);  // the temporary's link is gone
  EXPECT_EQ(store.iter_blob_keys().size(), 1u);
  EXPECT_TRUE(names_in(tmp_dir()).empty());
}

TEST_F(BlobStoreTest, ConcurrentWritersOfTheSameContentAgree) {
  const std::string content = pattern(300000, 2);
  std::vector<BlobInfo> results(6);
  {
    // Each thread writes to its own slot of the presized vector. The jthreads join when this block
    // ends, so results is read after the last writer is done.
    std::vector<std::jthread> writers;
    for (auto& slot : results) writers.emplace_back([&] { slot = store.put_bytes(content); });
  }
  for (const auto& r : results) EXPECT_EQ(r, results.front());
  EXPECT_EQ(store.iter_blob_keys().size(), 1u);
  EXPECT_TRUE(names_in(tmp_dir()).empty());
  EXPECT_EQ(store.read_bytes(results.front().relative_key).view(), content);
}

TEST_F(BlobStoreTest, AWrongFileUnderTheKeyIsReportedAndLeftInPlace) {
  const std::string content = "the real content";
  const std::string key = BlobStore::key_for_digest(crypto::sha256_hex(content));
  // Another size, and the same size with other bytes.
  for (const std::string& planted : {std::string("short"), std::string("the fake content")}) {
    // Both texts are wrong for the key. "short" has 5 bytes against 16, while "the fake content"
    // also has 16, so a size comparison passes it and its bytes have to be checked.
    fs::path target = plant(key, planted);
    try {
      store.put_bytes(content);
      ADD_FAILURE() << "stored over a wrong file";
    } catch (const BlobStoreError& e) {
      EXPECT_EQ(e.message(), "现有 Blob 校验失败: " + target.string());
    }
    EXPECT_EQ(files::read_text(target), planted);
    EXPECT_TRUE(names_in(tmp_dir()).empty());
  }
}

// --- size limit and failing sources ----------------------------------------

TEST_F(BlobStoreTest, SizeLimitAcceptsExactlyMaxBytes) {
  // The limit is inclusive: 6 bytes pass a limit of 6 and fail at 5. A limit of 0 admits empty
  // content, and -1 is applied as a limit and not read as "no limit".
  struct Case {
    std::string content;
    std::int64_t limit;
    bool accepted;
  } cases[] = {
      {"abcdef", 6, true}, {"abcdef", 5, false}, {"", 0, true}, {"a", 0, false}, {"a", -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content + " / " + std::to_string(c.limit));
    if (c.accepted) {
      BlobInfo info = store.put_bytes(c.content, c.limit);
      EXPECT_TRUE(store.remove(info.relative_key));
    } else {
      try {
        store.put_bytes(c.content, c.limit);
        ADD_FAILURE() << "accepted past the limit";
      } catch (const BlobStoreError& e) {
        EXPECT_EQ(e.message(), "Blob 超过大小限制: " + std::to_string(c.limit) + " bytes");
      }
    }
    expect_nothing_stored();
  }
}

TEST_F(BlobStoreTest, StreamPastTheLimitStopsAtTheOffendingChunkAndLeavesNothing) {
  // Three pieces of 1000 bytes against a limit of 1500: the second read
  // crosses it, and the source is not read again.
  PiecewiseSource source(pattern(3000, 3), 1000);
  EXPECT_THROW(store.put_stream(source, 1500), BlobStoreError);
  EXPECT_EQ(source.reads(), 2);
  expect_nothing_stored();
}

TEST_F(BlobStoreTest, ASourceThatFailsMidwayLeavesNothing) {
  // Three reads hand over 3000 bytes before the fourth throws, so the write is under way when it
  // fails. The source's own OSError comes out of put_stream.
  PiecewiseSource source(pattern(5000, 4), 1000, /*fail_after=*/3);
  EXPECT_THROW(store.put_stream(source), OSError);
  expect_nothing_stored();
}

// --- reading and verifying -------------------------------------------------

TEST_F(BlobStoreTest, VerifyDetectsCorruptionAndMismatches) {
  const std::string content = pattern(5000, 5);
  BlobInfo info = store.put_bytes(content);
  EXPECT_TRUE(store.verify(info.relative_key, info.sha256, info.size));
  EXPECT_FALSE(store.verify(info.relative_key, info.sha256, info.size + 1));
  EXPECT_FALSE(store.verify(info.relative_key, crypto::sha256_hex("other"), info.size));
  std::string upper = info.sha256;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_FALSE(store.verify(info.relative_key, upper, info.size));

  // One byte flipped in place: same size, other digest.
  {
    // Opening for both in and out keeps the existing contents, where out alone would truncate the
    // file. The block closes the stream, so the changed byte reaches the file before verify()
    // reads it.
    std::fstream f(info.path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(2500);
    f.put(static_cast<char>(content[2500] ^ 0x01));
  }
  EXPECT_FALSE(store.verify(info.relative_key, info.sha256, info.size));

  // Missing files and folders are "not verified", never errors.
  EXPECT_FALSE(store.verify(BlobStore::key_for_digest(crypto::sha256_hex("absent")), crypto::sha256_hex("absent"), 6));
  EXPECT_FALSE(store.verify("sha256", info.sha256, info.size));
}

TEST_F(BlobStoreTest, AStampNamesOneFileAndChangesWhenTheFileIsReplacedOrRemoved) {
  const std::string content = pattern(3000, 9);
  BlobInfo info = store.put_bytes(content);
  const std::optional<BlobStamp> first = store.stamp(info.relative_key);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size, info.size);
  EXPECT_EQ(store.stamp(info.relative_key), first);
  // Storing the same bytes again keeps the file, so the stamp holds.
  (void)store.put_bytes(content);
  EXPECT_EQ(store.stamp(info.relative_key), first);

  // Another file of the same size renamed over it (both exist at once, so the
  // inode differs): a new stamp.
  const fs::path other = info.path.parent_path() / "other";
  write_file(other, pattern(3000, 10));
  fs::rename(other, info.path);
  const std::optional<BlobStamp> replaced = store.stamp(info.relative_key);
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced, first);
  // Stamped by the stored blob's own path, the file is the one at its key;
  // a path elsewhere is not trusted and the key is looked up instead.
  EXPECT_EQ(store.stamp(info), replaced);
  // A real file stands at the false path, so a store that believed info.path would return that
  // file's stamp and fail the comparison.
  BlobInfo elsewhere = info;
  elsewhere.path = info.path.parent_path() / "elsewhere";
  write_file(elsewhere.path, pattern(3000, 11));
  EXPECT_EQ(store.stamp(elsewhere), replaced);
  fs::remove(elsewhere.path);

  ASSERT_TRUE(store.remove(info.relative_key));
  EXPECT_EQ(store.stamp(info.relative_key), std::nullopt);
  EXPECT_EQ(store.stamp(info), std::nullopt);
  // A folder where a file should be has no stamp either.
  fs::create_directories(info.path);
  EXPECT_EQ(store.stamp(info.relative_key), std::nullopt);
  EXPECT_EQ(store.stamp(info), std::nullopt);
}

TEST_F(BlobStoreTest, MissingFilesRaiseNotFound) {
  const std::string key = BlobStore::key_for_digest(crypto::sha256_hex("absent"));
  EXPECT_THROW(store.open(key), NotFoundError);
  EXPECT_THROW(store.read_bytes(key), NotFoundError);
}

// --- keys and containment --------------------------------------------------

TEST(BlobKeys, KeyForDigestAcceptsOnlyLowerCaseHexOf64) {
  const std::string good = crypto::sha256_hex("x");
  EXPECT_EQ(BlobStore::key_for_digest(good),
            "sha256/" + good.substr(0, 2) + "/" + good.substr(2, 2) + "/" + good);
  std::string upper = good;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // One character short, one too many, upper case, a letter beyond f, empty, and a slash inside.
  // The last has the right length of 64, so a length check is not enough, and its slash would add
  // a folder level to the key.
  for (const std::string& bad : {good.substr(0, 63), good + "0", upper, std::string(63, 'a') + "g",
                                std::string(), std::string(62, 'a') + "/a"}) {
    try {
      BlobStore::key_for_digest(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const BlobStoreError& e) {
      EXPECT_EQ(e.message(), "无效的 SHA-256");
    }
  }
}

TEST_F(BlobStoreTest, KeysOutsideTheRootAreRefusedByEveryOperation) {
  write_file(tmp / "outside" / "secret", "keep me");
  // storeX begins with the same text as the root's name, so comparing paths as plain strings would
  // let ../storeX/file through.
  write_file(tmp / "storeX" / "file", "sibling");
  const std::string inside_absolute = (store.root() / "sha256" / "ab").string();
  // The empty key, "." and "sha256/.." lead to the root itself, which is no blob. The last entry
  // has a zero byte after "sha256/ab": code working on C strings would stop there and miss the
  // rest, so the whole string has to be examined.
  const std::string refused[] = {
      "", ".", "sha256/..", "..", "../outside/secret", "sha256/../../outside/secret",
      "../storeX/file", (tmp / "outside" / "secret").string(), "/etc/passwd", inside_absolute,
      std::string("sha256/ab") + '\0' + "/../../../outside/secret",
  };
  for (const auto& key : refused) {
    SCOPED_TRACE(key);
    try {
      store.resolve(key);
      ADD_FAILURE() << "resolved";
    } catch (const BlobStoreError& e) {
      EXPECT_EQ(e.message(), "Blob 路径越界");
    }
    EXPECT_THROW(store.open(key), BlobStoreError);
    EXPECT_THROW(store.read_bytes(key), BlobStoreError);
    // verify() throws for these keys instead of returning false, so a bad key is not mistaken for
    // a missing blob.
    EXPECT_THROW(store.verify(key, kEmptyDigest, 0), BlobStoreError);
    EXPECT_THROW(store.stamp(key), BlobStoreError);
    EXPECT_THROW(store.remove(key), BlobStoreError);
  }
  EXPECT_EQ(files::read_text(tmp / "outside" / "secret"), "keep me");
  EXPECT_EQ(files::read_text(tmp / "storeX" / "file"), "sibling");
  // A key below the root resolves although no such file exists, so resolve() judges the path and
  // not the file.
  EXPECT_EQ(store.resolve("sha256/ab/cd/x"), store.root() / "sha256/ab/cd/x");
}

TEST_F(BlobStoreTest, ALinkOutOfTheRootIsRefused) {
  const std::string content = "linked away";
  const std::string digest = crypto::sha256_hex(content);
  fs::path outside = tmp / "outside";
  // The file lies exactly where the link made below leads, with the right bytes, and its 11 bytes
  // match the size given to verify(). The link is therefore the one reason left to refuse the key.
  write_file(outside / digest.substr(2, 2) / digest, content);
  fs::create_directories(store.root() / "sha256");
  fs::create_symlink(outside, store.root() / "sha256" / digest.substr(0, 2));
  const std::string key = BlobStore::key_for_digest(digest);

  EXPECT_THROW(store.resolve(key), BlobStoreError);
  EXPECT_THROW(store.open(key), BlobStoreError);
  EXPECT_THROW(store.verify(key, digest, 11), BlobStoreError);
  EXPECT_THROW(store.stamp(key), BlobStoreError);
  EXPECT_THROW(store.remove(key), BlobStoreError);
  // Storing through the link is refused before anything is written out there.
  EXPECT_THROW(store.put_bytes(content), BlobStoreError);
  EXPECT_TRUE(names_in(tmp_dir()).empty());
  EXPECT_EQ(files_below(outside), std::vector<std::string>{digest.substr(2, 2) + "/" + digest});
}

// --- listing and removal ---------------------------------------------------

TEST_F(BlobStoreTest, ListingSkipsLeftoversAndNamesOfOtherLengths) {
  EXPECT_TRUE(store.iter_blob_keys().empty());  // no "sha256" folder yet
  BlobInfo a = store.put_bytes("a");
  BlobInfo b = store.put_bytes("b");
  // This has the 64 characters of a digest, so the entries using it must be skipped for their
  // place or type and not for the length of their name.
  const std::string long_name(64, 'f');
  write_file(tmp_dir() / "blob-0123456789abcdef", "crashed writer");
  write_file(tmp_dir() / long_name, "not a blob either");
  write_file(a.path.parent_path() / ("blob-" + std::string(10, '1')), "stray");
  write_file(a.path.parent_path() / (a.sha256 + ".tmp"), "stray");
  fs::create_directories(b.path.parent_path() / long_name);  // a folder, not a file
  write_file(store.root() / "sha256" / long_name, "too shallow");

  std::vector<std::string> keys = store.iter_blob_keys();
  std::sort(keys.begin(), keys.end());
  std::vector<std::string> expected{a.relative_key, b.relative_key};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(keys, expected);
}

TEST_F(BlobStoreTest, RemovalPrunesEmptiedFanOutFoldersOnly) {
  // The first four characters choose the folders: d1 and d2 land in ab/cd, d3 in ab/ef. That gives
  // one shared leaf and one shared upper level to watch during pruning.
  const std::string d1 = "abcd" + std::string(60, '1');
  const std::string d2 = "abcd" + std::string(60, '2');
  const std::string d3 = "abef" + std::string(60, '3');
  const std::string k1 = BlobStore::key_for_digest(d1), k2 = BlobStore::key_for_digest(d2),
                    k3 = BlobStore::key_for_digest(d3);
  // These contents do not match their digests, which is fine here because remove() goes by the key
  // and does not check the bytes.
  plant(k1, "1");
  plant(k2, "2");
  plant(k3, "3");
  fs::path sha = store.root() / "sha256";

  EXPECT_FALSE(store.remove(BlobStore::key_for_digest(std::string(64, '9'))));
  EXPECT_FALSE(store.remove("sha256/ab"));  // a folder is not a blob
  EXPECT_TRUE(fs::is_directory(sha / "ab"));

  EXPECT_TRUE(store.remove(k1));  // its leaf still holds k2
  EXPECT_TRUE(fs::is_directory(sha / "ab" / "cd"));
  EXPECT_TRUE(store.remove(k3));  // leaf emptied, "ab" still holds "cd"
  EXPECT_FALSE(fs::exists(sha / "ab" / "ef"));
  EXPECT_TRUE(fs::is_directory(sha / "ab"));
  EXPECT_TRUE(store.remove(k2));  // last one: both fan-out levels go
  EXPECT_FALSE(fs::exists(sha / "ab"));
  EXPECT_TRUE(fs::is_directory(sha));
  EXPECT_FALSE(store.remove(k2));

  // A file straight in "sha256" never takes that folder with it.
  plant("sha256/stray", "x");
  // sha256 is empty once this file is gone, yet it has to stay: pruning stops below it even when
  // the file lay directly in it.
  EXPECT_TRUE(store.remove("sha256/stray"));
  EXPECT_TRUE(fs::is_directory(sha));
  EXPECT_TRUE(fs::is_directory(tmp_dir()));
}

TEST(BlobStoreRoot, RootIsCreatedAbsoluteWithLinksResolved) {
  TempDir tmp;
  fs::create_directories(tmp / "real");
  fs::create_symlink(tmp / "real", tmp / "alias");
  // The path runs through a link and its last two folders do not exist yet, so the constructor has
  // to create them and then settle on real/nested/blobs.
  BlobStore store(tmp / "alias" / "nested" / "blobs");
  EXPECT_EQ(store.root(), fs::canonical(tmp / "real" / "nested" / "blobs"));
  EXPECT_TRUE(fs::is_directory(store.root() / ".tmp"));
  BlobInfo info = store.put_bytes("x");
  EXPECT_EQ(info.path, fs::canonical(tmp / "real") / "nested" / "blobs" / info.relative_key);
}

// --- a writer killed mid-stream --------------------------------------------

// Signals the parent once per piece; from piece `stall_at` on, blocks until killed.
class SignallingSource : public ByteSource {
 public:
  // signal_fd is the write end of a pipe and is not closed here. A stall_at of -1 does not match
  // sent_, so the source then hands out its pieces and ends.
  SignallingSource(int signal_fd, int stall_at, int pieces) : signal_fd_(signal_fd), stall_at_(stall_at), pieces_(pieces) {}
  std::size_t read(std::span<char> buffer) override {
    if (sent_ == pieces_) return 0;
    if (sent_ == stall_at_) {
      for (;;) ::pause();
    }
    // The seed is the piece number, so the whole content can be rebuilt from pattern() calls.
    // Pieces have 65536 bytes as long as the caller's buffer is that large; a smaller one would
    // give other content than the kill test rebuilds.
    std::string piece = pattern(std::min<std::size_t>(65536, buffer.size()), static_cast<unsigned>(sent_));
    std::memcpy(buffer.data(), piece.data(), piece.size());
    ++sent_;
    // The byte is sent before read() returns, so the parent learns that a piece was produced, not
    // that the store has written it.
    char one = 1;
    (void)!::write(signal_fd_, &one, 1);
    return piece.size();
  }

 private:
  int signal_fd_;
  int stall_at_;
  int pieces_;
  int sent_ = 0;
};

TEST_F(BlobStoreTest, AWriterKilledMidStreamPublishesNothingWrong) {
  constexpr int kPieces = 8;
  std::string full;
  for (int i = 0; i < kPieces; ++i) full += pattern(65536, static_cast<unsigned>(i));

  // Stalled after one piece, after several, and running freely (killed at
  // whatever point it has reached when the first piece is announced).
  for (int stall_at : {1, 5, -1}) {
    SCOPED_TRACE(stall_at);
    // A killed writer cannot clean up, so temporaries pile up from turn to turn and have to be
    // counted as a difference.
    const std::size_t leftovers_before = names_in(tmp_dir()).size();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      // The child leaves through _exit whether or not the write succeeds. It must not return into
      // the test runner or destroy its copy of the fixture, whose directory the parent still uses.
      try {
        SignallingSource source(fds[1], stall_at, kPieces);
        store.put_stream(source);
      } catch (...) {
        ::_exit(3);
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    // Stalls at 1 or 5 wait for that many signals before the kill; the free-running writer is
    // killed after its first.
    int wanted = stall_at < 0 ? 1 : stall_at;
    for (int got = 0; got < wanted;) {
      char c;
      ssize_t n = ::read(fds[0], &c, 1);
      // The parent has closed its own write end, so a child that dies early shows up as end of
      // file, with n equal to 0, and not as a read that waits for ever.
      ASSERT_EQ(n, 1);
      ++got;
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(fds[0]);
    // The free-running child may finish before the signal lands, so its exit status and leftovers
    // are left open. A stalled one cannot have finished.
    if (stall_at >= 0) {
      EXPECT_TRUE(WIFSIGNALED(status));
      EXPECT_TRUE(store.iter_blob_keys().empty());
      EXPECT_EQ(names_in(tmp_dir()).size(), leftovers_before + 1);  // the dead writer's temporary
    }
    // Whatever was published holds exactly the content its name promises.
    for (const auto& key : store.iter_blob_keys()) {
      std::string digest = key.substr(key.rfind('/') + 1);
      auto size = static_cast<std::int64_t>(fs::file_size(store.root() / key));
      EXPECT_TRUE(store.verify(key, digest, size)) << key;
      EXPECT_EQ(digest, crypto::sha256_hex(full));
    }
    for (const auto& name : names_in(tmp_dir())) EXPECT_EQ(name.rfind("blob-", 0), 0u) << name;
  }

  // A later writer of the same content completes normally beside the leftovers.
  BlobInfo info = store.put_bytes(full);
  EXPECT_TRUE(store.verify(info.relative_key, crypto::sha256_hex(full), static_cast<std::int64_t>(full.size())));
  EXPECT_EQ(store.iter_blob_keys(), std::vector<std::string>{info.relative_key});
}

// A writer process stalled after its first piece; killed by the caller.
pid_t stalled_writer(BlobStore& store) {
  // The pipe makes the caller wait until the child has produced its first piece; without it a kill
  // or sweep could come before the write began. The result is -1 if the pipe or fork fails or the
  // child ends without a signal.
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    SignallingSource source(fds[1], 1, 8);
    try {
      store.put_stream(source);
    } catch (...) {
    }
    ::_exit(3);
  }
  ::close(fds[1]);
  char c = 0;
  const bool started = ::read(fds[0], &c, 1) == 1;
  ::close(fds[0]);
  return started ? child : -1;
}

// Waiting makes sure the process has ended, with its open files closed, before the caller goes on.
// A sweep would otherwise race with a dying writer.
void end(pid_t child) {
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
}

TEST_F(BlobStoreTest, TheStartSweepTakesWhatDeadWritersLeftAndSparesLiveOnes) {
  const pid_t dead = stalled_writer(store);
  ASSERT_GT(dead, 0);
  end(dead);
  const pid_t other_process = stalled_writer(store);
  ASSERT_GT(other_process, 0);
  BlobWriter here = store.writer();
  here.write(pattern(70000, 9));
  ASSERT_EQ(names_in(tmp_dir()).size(), 3u);

  // The killed writer's partial file goes; a writer still going, in another
  // process or in this one, keeps its own.
  EXPECT_EQ(store.remove_stale_temporaries(), 1u);
  EXPECT_EQ(names_in(tmp_dir()).size(), 2u);
  // Finishing after the sweep shows that the temporary was left usable and not just still listed
  // by name.
  const BlobInfo info = here.finish();
  EXPECT_TRUE(store.verify(info.relative_key, crypto::sha256_hex(pattern(70000, 9)), 70000));

  // The file spared a moment ago is taken once its owner is dead, so the writer's life decides
  // what counts as stale.
  end(other_process);
  EXPECT_EQ(store.remove_stale_temporaries(), 1u);
  EXPECT_TRUE(names_in(tmp_dir()).empty());
  EXPECT_EQ(store.iter_blob_keys(), std::vector<std::string>{info.relative_key});
}

}  // namespace
}  // namespace brevant::archive
