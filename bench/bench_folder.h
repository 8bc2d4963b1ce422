#pragma once
// A scratch folder for one benchmark under the system's temporary folder,
// removed with everything in it when the benchmark ends; and the small
// helpers every benchmark uses: elapsed seconds and numbered names.

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace teskar::bench {

class BenchFolder {
 public:
  explicit BenchFolder(const std::string& name) {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  ~BenchFolder() {
    std::error_code ignored;  // best effort
    std::filesystem::remove_all(path_, ignored);
  }
  BenchFolder(const BenchFolder&) = delete;
  BenchFolder& operator=(const BenchFolder&) = delete;

  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Seconds from `start` until now.
inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// "<prefix><n><suffix>", built by appending (GCC 12 warns falsely about
// chains of string operator+ at -O3).
inline std::string numbered(const char* prefix, std::size_t n, const char* suffix = "") {
  std::string name = prefix;
  name += std::to_string(n);
  name += suffix;
  return name;
}

}  // namespace teskar::bench
