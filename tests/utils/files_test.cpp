/*
 * Exercises file publication and path containment on a real file system, each test inside its own
 * TempDir. Writers are judged by the content under the final name and by a directory listing,
 * which shows whether a temporary was left beside it. Path checks compare a root with relative
 * names, a sibling and a symbolic link.
 */
#include "utils/files.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "utils/error.h"

namespace brevant::files {
namespace {

using test::TempDir;

// Directory iteration has no fixed order, so the names are sorted to compare with a literal list.
// Only the top level is listed.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AtomicWrite, ReplacesWholeFileWithModeAndNoLeftovers) {
  TempDir tmp;
  auto target = tmp / "config.yaml";
  atomic_write(target, "first");
  atomic_write(target, "second", {.mode = 0600});
  EXPECT_EQ(read_text(target), "second");
  EXPECT_EQ(test::mode_of(target), 0600u);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"config.yaml"});
}

TEST(AtomicWrite, FailedPublishLeavesNoTemporary) {
  TempDir tmp;
  // The target is a directory: rename fails, the temporary must go.
  fs::create_directory(tmp / "taken");
  fs::create_directory(tmp / "taken" / "inner");
  EXPECT_THROW(atomic_write(tmp / "taken", "x"), OSError);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"taken"});
}

TEST(TempFile, PublishWithoutReplaceNeverOverwrites) {
  TempDir tmp;
  auto target = tmp / "object";
  {
    auto t = TempFile::beside(target);
    t.write("original");
    EXPECT_TRUE(t.publish_no_replace(target));
  }
  {
    auto t = TempFile::beside(target);
    t.write("intruder");
    // The target exists by now: publishing answers false instead of throwing, and the first
    // content must stay.
    EXPECT_FALSE(t.publish_no_replace(target));
  }
  EXPECT_EQ(read_text(target), "original");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"object"});
}

TEST(TempFile, DestroyedUnpublishedIsRemoved) {
  TempDir tmp;
  {
    auto t = TempFile::beside(tmp / "x");
    t.write("partial");
    EXPECT_TRUE(fs::exists(t.path()));
    // rfind at position 0 is a prefix test.
    EXPECT_EQ(t.path().filename().string().rfind(".x.", 0), 0u);
  }
  EXPECT_TRUE(names_in(tmp.path()).empty());
}

TEST(Paths, ContainmentByComponents) {
  TempDir tmp;
  auto root = tmp / "root";
  fs::create_directories(root / "sub");
  fs::create_directories(tmp / "rootX");
  // rootX begins with the same letters as root, so comparing plain strings would take it for
  // inside; the link looks inside but resolves outside.
  fs::create_directory_symlink(tmp / "rootX", root / "escape");
  // "." and "" name the root itself, which does not count as inside.
  struct Case {
    const char* relative;
    bool inside;
  } cases[] = {
      {"sub/file", true}, {"file", true},           {"sub/../file", true},
      {"../rootX/f", false}, {"..", false},         {".", false},
      {"", false},         {"/etc/passwd", false}, {"escape/f", false},
  };
  for (const auto& c : cases) {
    if (c.inside) {
      EXPECT_NO_THROW(contained_path(root, c.relative)) << c.relative;
    } else {
      EXPECT_THROW(contained_path(root, c.relative), ValueError) << c.relative;
    }
  }
  EXPECT_FALSE(is_strictly_within(root, tmp / "rootX" / "f"));
  EXPECT_FALSE(is_strictly_within(root, root));
}

TEST(Paths, PrivateDirectoryMode) {
  TempDir tmp;
  auto dir = tmp / "a" / "b";
  ensure_private_dir(dir);
  EXPECT_EQ(test::mode_of(dir), 0700u);
  fs::permissions(dir, fs::perms(0755));
  ensure_private_dir(dir);
  EXPECT_EQ(test::mode_of(dir), 0755u);  // an existing directory keeps its mode
}

}  // namespace
}  // namespace brevant::files
