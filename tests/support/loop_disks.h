#pragma once
// Real GPT disks for the raw member tests: image files in a temporary
// folder, partitioned with sgdisk and attached to loop devices with their
// partitions scanned. Every loop device a LoopDisks made is detached when it
// goes away, whether the test passed or not; no other disk is ever named.
// Needs root, /dev/loop-control, losetup, partx and sgdisk: tests call
// TESKAR_REQUIRE_LOOP_DISKS() first, which skips them where those are
// missing and fails them in CI (CI set and not empty), where they must run.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ci.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace teskar::testing {

// The full path of a system program; empty when it is not installed.
inline std::string system_tool(const std::string& name) {
  for (const char* folder : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    const std::string path = std::string(folder) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// Why loop disks cannot be made here; empty when they can.
inline std::string loop_disks_unavailable() {
  if (::geteuid() != 0) return "raw member tests need root (loop devices and block-device access)";
  if (!std::filesystem::exists("/dev/loop-control")) return "raw member tests need /dev/loop-control";
  for (const char* tool : {"losetup", "partx", "sgdisk"}) {
    if (system_tool(tool).empty()) return std::string("raw member tests need ") + tool;
  }
  return {};
}

#define TESKAR_REQUIRE_LOOP_DISKS()                                                   \
  do {                                                                                \
    const std::string teskar_why = ::teskar::testing::loop_disks_unavailable();        \
    if (!teskar_why.empty()) {                                                        \
      if (::teskar::testing::running_in_ci()) FAIL() << teskar_why;                    \
      GTEST_SKIP() << teskar_why;                                                     \
    }                                                                                 \
  } while (0)

// Runs a system program and throws with its output when it fails.
inline std::string run_tool(const std::string& name, const std::vector<std::string>& args) {
  const std::string path = system_tool(name);
  if (path.empty()) throw std::runtime_error(name + " is not installed");
  const ProgramResult r = run_program(path, args);
  if (r.exit_code != 0) throw std::runtime_error(name + " failed: " + r.out + r.err);
  return r.out;
}

struct LoopPartition {
  int number = 0;
  std::string node;  // /dev/loopNpK
  std::string guid;  // upper case, as sgdisk prints it
  std::string by_partuuid() const {
    std::string lower = guid;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "/dev/disk/by-partuuid/" + lower;
  }
};

struct LoopDisk {
  std::filesystem::path image;
  std::string node;  // /dev/loopN
  std::string guid;  // the GPT disk GUID, upper case
  std::vector<LoopPartition> partitions;
};

// The value after `label` on the line of sgdisk's report that carries it.
inline std::string reported_value(const std::string& report, const std::string& label) {
  const std::size_t at = report.find(label);
  if (at == std::string::npos) throw std::runtime_error("sgdisk did not report " + label + ": " + report);
  std::istringstream rest(report.substr(at + label.size()));
  std::string value;
  rest >> value;
  return value;
}

class LoopDisks {
 public:
  LoopDisks() = default;
  LoopDisks(const LoopDisks&) = delete;
  LoopDisks& operator=(const LoopDisks&) = delete;
  ~LoopDisks() {
    for (auto it = disks_.rbegin(); it != disks_.rend(); ++it) {
      if (!(*it)->node.empty()) run_program(system_tool("losetup"), {"-d", (*it)->node});
    }
  }

  // A disk image of `mib` MiB partitioned by `sgdisk` with `layout` (for
  // example {"-n", "1:1M:+300M", "-t", "1:0700"}; nothing leaves the image
  // blank), changed further by each of `afterwards` (more sgdisk runs, made
  // after the GUIDs were read), attached with its partitions' nodes present.
  LoopDisk& add(std::uint64_t mib, const std::vector<std::string>& layout,
                const std::vector<std::vector<std::string>>& afterwards = {}) {
    auto disk = std::make_unique<LoopDisk>();
    disk->image = dir_ / ("disk" + std::to_string(disks_.size()) + ".img");
    std::ofstream(disk->image).close();
    std::filesystem::resize_file(disk->image, mib << 20);
    if (!layout.empty()) {
      std::vector<std::string> args{"-o"};
      args.insert(args.end(), layout.begin(), layout.end());
      args.push_back(disk->image.string());
      run_tool("sgdisk", args);
      read_guids(*disk);
    }
    for (std::vector<std::string> args : afterwards) {
      args.push_back(disk->image.string());
      run_tool("sgdisk", args);
    }
    disks_.push_back(std::move(disk));  // owned before attaching: the destructor detaches it
    LoopDisk& d = *disks_.back();
    std::string node = run_tool("losetup", {"--find", "--show", "--partscan", d.image.string()});
    d.node = node.substr(0, node.find('\n'));
    for (LoopPartition& p : d.partitions) p.node = d.node + "p" + std::to_string(p.number);
    wait_for_partition_nodes(d);
    return d;
  }

  // Makes the kernel read the table again after the image was changed.
  void rescan(LoopDisk& disk) {
    run_program(system_tool("partx"), {"--update", disk.node});
    wait_for_partition_nodes(disk);
  }

  const std::filesystem::path& folder() const { return dir_.path(); }

 private:
  static void read_guids(LoopDisk& disk) {
    const std::string table = run_tool("sgdisk", {"-p", disk.image.string()});
    disk.guid = reported_value(table, "Disk identifier (GUID):");
    std::istringstream lines(table.substr(table.find("Number")));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      int number = 0;
      if (!(fields >> number)) continue;
      const std::string info = run_tool("sgdisk", {"-i", std::to_string(number), disk.image.string()});
      disk.partitions.push_back({number, "", reported_value(info, "Partition unique GUID:")});
    }
  }

  // Partition scanning at attach time may not have happened (or may run
  // late); partx asks for it explicitly. devtmpfs then makes the nodes.
  static void wait_for_partition_nodes(const LoopDisk& disk) {
    const auto present = [&] {
      for (const LoopPartition& p : disk.partitions) {
        if (!std::filesystem::exists(p.node)) return false;
      }
      return true;
    };
    for (int attempt = 0; attempt < 100 && !present(); ++attempt) {
      if (attempt % 20 == 1) run_program(system_tool("partx"), {"--add", disk.node});
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!present()) throw std::runtime_error("partition nodes of " + disk.node + " did not appear");
  }

  TempDir dir_;
  std::vector<std::unique_ptr<LoopDisk>> disks_;
};

}  // namespace teskar::testing
