#pragma once
// A temporary folder for one test, removed with everything in it when the
// test ends, whether it passed or not.

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace teskar::testing {

class TempDir {
 public:
  TempDir() {
#ifdef _WIN32
    // The Windows C runtime has no mkdtemp: a random name, created only when
    // it did not exist yet.
    std::random_device random;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      const auto candidate = std::filesystem::temp_directory_path() / ("teskar-test." + std::to_string(random()));
      if (std::filesystem::create_directory(candidate)) path_ = candidate;
    }
    if (path_.empty()) throw std::runtime_error("cannot create a temporary folder");
#else
    std::string pattern = (std::filesystem::temp_directory_path() / "teskar-test.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
#endif
  }
  ~TempDir() {
    std::error_code ignored;  // best effort: a test must not fail in its clean-up
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace teskar::testing
