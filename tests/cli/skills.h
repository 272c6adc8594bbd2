// Helpers shared by the tests that run skills: the Python SDK stand-in, the fixture skills, the stamped runtime
// version, the run ids printed by zskill and a workspace holding the "outcomes" skill.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/cli/harness.h"

namespace zskill::clitest {

// The directory of the Python SDK stand-in, for PYTHONPATH of the skill programs.
inline std::string pythonSDKPath() { return std::string(ZSKILL_SOURCE_DIR) + "/tests/sdk/python"; }

// Copies the skill name of tests/fixtures/skills, with everything in it, to dst; returns dst.
inline std::string copyFixtureSkill(const std::string& name, const std::string& dst) {
  std::filesystem::copy(std::string(ZSKILL_SOURCE_DIR) + "/tests/fixtures/skills/" + name, dst,
                        std::filesystem::copy_options::recursive);
  return dst;
}

// The runtime version the build stamps; "0.6.0" for an unstamped build.
inline std::string zelvoVersion() {
  const std::string v = ZSKILL_EXPECTED_VERSION;
  return v == "dev" || v.empty() ? "0.6.0" : v;
}

// skill.json of a Python skill run as "python3 main.py", naming zelvoVersion().
inline std::string pythonManifest() {
  return "{\"version\":1,\"zelvo_version\":\"" + zelvoVersion() +
         "\",\"language\":\"python\",\"run\":[\"python3\",\"main.py\"]}\n";
}

// The first run id in text; the test fails when there is none.
inline std::string runIDIn(const std::string& text) {
  std::smatch m;
  if (std::regex_search(text, m, std::regex("run_[0-9]+_[0-9a-f]{10}"))) return m.str();
  ADD_FAILURE() << "no run id in: " << text;
  return "";
}

// A temporary directory that is the working directory of every call, holding the "outcomes" skill (one question,
// then the outcome the answer names), with the Python SDK stand-in on the path of its program.
class OutcomesWorkspace {
 public:
  OutcomesWorkspace() {
    copyFixtureSkill("outcomes", dir.path("outcomes"));
    // The fixture's manifest names the version the build stamps.
    dir.write("outcomes/skill.json", pythonManifest());
  }
  Outcome zskill(const std::vector<std::string>& args) {
    RunOptions opts;
    opts.cwd = dir.path();
    opts.env = {{"PYTHONPATH", pythonSDKPath()}};
    return runZskill(args, opts);
  }
  // A run left waiting for its question.
  std::string open() {
    const Outcome r = zskill({"run", "outcomes"});
    EXPECT_EQ(r.status, 0) << r.err;
    return runIDIn(r.out);
  }

  TempDir dir;

 protected:
  // An empty directory, for a workspace filled by other means.
  struct Empty {};
  explicit OutcomesWorkspace(Empty) {}
};

}  // namespace zskill::clitest
