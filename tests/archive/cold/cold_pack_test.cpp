// The pack file format: round trips, the lengths and magics that are
// refused, parameters refused before any key is derived, and damage anywhere
// in a pack failing the tag.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "cold_fixture.h"
#include "utils/crypto.h"

namespace brevant::archive::test_cold {
namespace {

void put_u32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

class PackFormat : public ::testing::Test {
 protected:
  // Decrypts `pack` bytes; the container, or the error's type and text.
  std::string decrypt(const std::string& pack, const std::string& password = kPassword) {
    write_bytes(dir_ / "pack", pack);
    std::error_code ec;
    fs::remove(dir_ / "out", ec);
    decrypt_stream(dir_ / "pack", dir_ / "out", password);
    return read_file(dir_ / "out");
  }
  std::string failure(const std::string& pack, const std::string& password = kPassword) {
    try {
      decrypt(pack, password);
    } catch (const ColdArchiveError& e) {
      return std::string(e.type_name()) + ": " + e.what();
    }
    return "none";
  }
  test::TempDir dir_;
};

TEST_F(PackFormat, RoundTripsAndDeclaresItsParameters) {
  std::string container(3 * 1048576 + 17, '\0');
  for (std::size_t i = 0; i < container.size(); ++i) container[i] = static_cast<char>(i * 31 + (i >> 11));
  const std::string pack = encrypt_bytes(container);
  ASSERT_EQ(pack.size(), container.size() + 67);
  EXPECT_EQ(pack.substr(0, 11), "ZUDAVIZIRU2");
  EXPECT_EQ(pack.substr(39, 12), std::string("\x00\x40\x00\x00\x08\x00\x00\x00\x01\x00\x00\x00", 12));
  EXPECT_EQ(decrypt(pack), container);
  EXPECT_EQ(failure(pack, "wrong password"), "ColdArchivePasswordError: 密码错误或冷归档包已损坏");
  // Two packs of the same container share neither salt nor nonce.
  EXPECT_NE(encrypt_bytes(container).substr(11, 28), pack.substr(11, 28));
  EXPECT_EQ(decrypt(encrypt_bytes("")), "");
}

TEST_F(PackFormat, ShortFilesAndForeignMagics) {
  const std::string incomplete = "ColdArchiveError: 冷归档包文件不完整";
  EXPECT_EQ(failure(std::string("TESSORPACK1") + std::string(43, 'x')), incomplete);  // 54 bytes
  EXPECT_EQ(failure(std::string("ZUDAVIZIRU2") + std::string(55, 'x')), incomplete);  // 66 bytes
  // 55 bytes of version 1: an empty ciphertext, whose tag must still match.
  EXPECT_EQ(failure(std::string("TESSORPACK1") + std::string(44, 'x')),
            "ColdArchivePasswordError: 密码错误或冷归档包已损坏");
  EXPECT_EQ(failure(std::string("ZUDAVIZIRU3") + std::string(80, 'x')),
            "ColdArchiveError: 不是有效的 brevant 冷归档包");

  // A genuine version 1 pack: the same cipher behind the shorter header.
  const std::string v2 = encrypt_bytes("old container");
  std::string v1 = "TESSORPACK1" + v2.substr(11, 28) + v2.substr(51);
  EXPECT_EQ(decrypt(v1), "old container");
  const std::string empty_v1 = [&] {
    const std::string e = encrypt_bytes("");
    return "TESSORPACK1" + e.substr(11, 28) + e.substr(51);
  }();
  ASSERT_EQ(empty_v1.size(), 55u);
  EXPECT_EQ(decrypt(empty_v1), "");
}

TEST_F(PackFormat, ParametersAreRefusedBeforeAnyDerivation) {
  const std::string pack = encrypt_bytes("container");
  struct Case {
    std::uint32_t n, r, p;
    std::string message;
  };
  // The last rows would need gigabytes if a key were derived.
  const Case cases[] = {
      {24576, 8, 1, "冷归档包 KDF 参数 N 非法: 24576"},  {8192, 8, 1, "冷归档包 KDF 参数 N 非法: 8192"},
      {8388608, 8, 1, "冷归档包 KDF 参数 N 非法: 8388608"}, {16384, 0, 1, "冷归档包 KDF 参数 r 非法: 0"},
      {16384, 9, 1, "冷归档包 KDF 参数 r 非法: 9"},      {16384, 8, 5, "冷归档包 KDF 参数 p 非法: 5"},
      {4194304, 8, 5, "冷归档包 KDF 参数 p 非法: 5"},    {4194304, 9, 4, "冷归档包 KDF 参数 r 非法: 9"},
  };
  for (const auto& c : cases) {
    std::string bad = pack;
    put_u32(bad, 39, c.n);
    put_u32(bad, 43, c.r);
    put_u32(bad, 47, c.p);
    EXPECT_EQ(failure(bad), "ColdArchiveError: " + c.message);
    EXPECT_FALSE(fs::exists(dir_ / "out")) << c.message;
  }
  EXPECT_THROW(encrypt_bytes("x", kPassword, 8192), ColdArchiveError);
}

TEST_F(PackFormat, DamageAnywhereFailsTheTag) {
  const std::string container(2000, 'c');
  const std::string pack = encrypt_bytes(container);
  // Salt, nonce, an in-range change of N, the ciphertext's first, middle and
  // last bytes, the tag; then a cut and an extension.
  const std::size_t positions[] = {11, 20, 26, 27, 33, 38, 51, 52, 1000, 51 + 1999, pack.size() - 16, pack.size() - 1};
  for (std::size_t at : positions) {
    std::string damaged = pack;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
    EXPECT_EQ(failure(damaged), "ColdArchivePasswordError: 密码错误或冷归档包已损坏") << at;
  }
  std::string bigger_n = pack;
  put_u32(bigger_n, 39, 32768);
  EXPECT_EQ(failure(bigger_n), "ColdArchivePasswordError: 密码错误或冷归档包已损坏");
  EXPECT_EQ(failure(pack.substr(0, pack.size() - 1)), "ColdArchivePasswordError: 密码错误或冷归档包已损坏");
  EXPECT_EQ(failure(pack + "x"), "ColdArchivePasswordError: 密码错误或冷归档包已损坏");
}

TEST_F(PackFormat, PasswordsCountCharacters) {
  EXPECT_THROW(validate_password("1234567"), ColdArchiveError);
  try {
    validate_password("seven77");
  } catch (const ColdArchiveError& e) {
    EXPECT_STREQ(e.what(), "密码至少需要 8 个字符");
  }
  const std::string eight_wide = "密码密码密码密码";  // 8 characters, 24 bytes
  EXPECT_NO_THROW(validate_password(eight_wide));
  EXPECT_EQ(decrypt(encrypt_bytes("x", eight_wide), eight_wide), "x");
}

TEST_F(PackFormat, PackNames) {
  EXPECT_TRUE(is_pack_name("brevant-cold-20260906T101500Z-0a1b2c3d.tspack"));
  EXPECT_TRUE(is_pack_name("tessor-cold-20260906T101500Z-0a1b2c3d.tspack"));
  for (const char* bad : {"brevant-cold-20260906T101500Z-0A1B2C3D.tspack", "brevant-cold-20260906T101500Z-0a1b2c3d.zip",
                          "brevant-cold-20260906T101500Z-0a1b2c3d.tspack\n", "../brevant-cold-20260906T101500Z-0a1b2c3d.tspack",
                          "brevant-cold-2026096T101500Z-0a1b2c3d.tspack"}) {
    EXPECT_FALSE(is_pack_name(bad)) << bad;
  }
}

}  // namespace
}  // namespace brevant::archive::test_cold
