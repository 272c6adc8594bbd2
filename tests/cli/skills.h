// Helpers shared by the tests that run skills: the Python SDK stand-in, the fixture skills, the stamped runtime
// version and the run ids printed by zskill.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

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

}  // namespace zskill::clitest
