#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace norvex {

// A fresh folder under the system's temporary folder, removed with everything in it when the
// object goes. Its path is resolved through symbolic links, so paths built from it compare equal
// to the ones the code under test resolves itself. A folder that cannot be made ends the program:
// no test can run without it.
class TempDir {
 public:
  // The folder's name starts with prefix and ends in six random characters.
  explicit TempDir(std::string_view prefix = "norvex");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const std::string& str() const { return text_; }
  // The path of name inside the folder.
  std::string operator/(std::string_view name) const;

 private:
  std::filesystem::path path_;
  std::string text_;
};

}  // namespace norvex
