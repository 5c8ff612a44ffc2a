#pragma once
// A fresh directory under the system's temporary folder, removed with its contents.
#include <filesystem>
#include <string>

namespace brevant::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `contents` to `path`, creating parent folders.
void write_file(const std::filesystem::path& path, const std::string& contents);
// The whole file, or "" when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Mode bits (permissions) of a file or folder.
unsigned mode_of(const std::filesystem::path& path);

}  // namespace brevant::test
