#pragma once
// A folder laid out like the parts of sysfs that BlockTopology reads:
// devices/ with a folder per device (partitions inside their disk's),
// class/block/<name> and dev/block/<M:m> linking to them, slaves/ links in
// stacked devices.

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/base/device_number.h"

namespace teskar::platform::testing {

class FakeSysfs {
 public:
  explicit FakeSysfs(std::filesystem::path root) : root_(std::move(root)) {
    std::filesystem::create_directories(root_ / "class" / "block");
    std::filesystem::create_directories(root_ / "dev" / "block");
  }

  const std::filesystem::path& root() const { return root_; }

  void disk(const std::string& name, DeviceNumber number) { add(root_ / "devices" / name, name, number); }

  // `start` and `size` in 512-byte units, as sysfs counts them.
  void partition(const std::string& disk, const std::string& name, DeviceNumber number, int index,
                 std::uint64_t start, std::uint64_t size) {
    const auto folder = folders_.at(disk) / name;
    add(folder, name, number);
    write(folder / "partition", std::to_string(index));
    write(folder / "start", std::to_string(start));
    write(folder / "size", std::to_string(size));
  }

  // An md or device-mapper device over the named devices.
  void stacked(const std::string& name, DeviceNumber number, const std::vector<std::string>& slaves) {
    const auto folder = root_ / "devices" / "virtual" / name;
    add(folder, name, number);
    std::filesystem::create_directories(folder / "slaves");
    for (const std::string& slave : slaves) std::filesystem::create_directory_symlink(folders_.at(slave), folder / "slaves" / slave);
  }

 private:
  void add(const std::filesystem::path& folder, const std::string& name, DeviceNumber number) {
    std::filesystem::create_directories(folder);
    write(folder / "dev", number.text());
    write(folder / "uevent", "MAJOR=" + std::to_string(number.major) + "\nDEVNAME=" + name + "\n");
    std::filesystem::create_directory_symlink(folder, root_ / "class" / "block" / name);
    std::filesystem::create_directory_symlink(folder, root_ / "dev" / "block" / number.text());
    folders_[name] = folder;
  }

  static void write(const std::filesystem::path& file, const std::string& text) { std::ofstream(file) << text << "\n"; }

  std::filesystem::path root_;
  std::map<std::string, std::filesystem::path> folders_;
};

}  // namespace teskar::platform::testing
