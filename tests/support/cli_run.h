// Running pagesentry-check in the test's own process and reading what it printed: one run's
// exit status and streams, its JSON lines, a one-line outline of each result, and a fixture
// that runs each test inside a scratch folder of its own.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.h"

namespace pagesentry::testing {

struct CliRun {
  int status;
  std::string out;
  std::string err;
};

// RunCli with `args` (without the program name), its output caught.
inline CliRun RunWith(const std::vector<std::string>& args) {
  std::ostringstream out;
  std::ostringstream err;
  const int status = RunCli(args, out, err);
  return {status, out.str(), err.str()};
}

// Every line of `out`, parsed; a line that is no JSON fails the test by exception.
inline std::vector<nlohmann::json> JsonLines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

// Each result line of `json_lines` as "target" (no warnings), "target:N" (N warnings) or
// "target!Kind" (a failure); a record's target is followed by "@file:offset". Lines of
// other types are passed over.
inline std::vector<std::string> Outline(const std::string& json_lines) {
  std::vector<std::string> outline;
  std::istringstream in(json_lines);
  for (std::string line; std::getline(in, line);) {
    const auto result = nlohmann::json::parse(line);
    if (result["type"] != "result") continue;
    std::string entry = result["target"];
    if (result.contains("warc")) {
      entry += "@" + result["warc"]["file"].get<std::string>() + ":" +
               std::to_string(result["warc"]["offset"].get<std::uint64_t>());
    }
    if (!result["ok"]) {
      entry += "!" + result["error"]["kind"].get<std::string>();
    } else if (!result["warnings"].empty()) {
      entry += ":" + std::to_string(result["warnings"].size());
    }
    outline.push_back(entry);
  }
  return outline;
}

// Runs each test in a fresh folder of its own (named after the process and the test), so
// that targets can be named by relative paths; the folder is removed afterwards.
class InScratchFolder : public ::testing::Test {
 protected:
  explicit InScratchFolder(std::string prefix) : prefix_(std::move(prefix)) {}
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           (prefix_ + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    previous_dir_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(previous_dir_);
    std::filesystem::remove_all(dir_);
  }
  // Writes `bytes` to `path`, creating the folders on the way.
  static void Write(const std::filesystem::path& path, const std::string& bytes) {
    if (!path.parent_path().empty()) std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  std::filesystem::path dir_;

 private:
  std::string prefix_;
  std::filesystem::path previous_dir_;
};

}  // namespace pagesentry::testing
