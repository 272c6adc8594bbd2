// Shared helpers of the engine tests: skills copied from tests/fixtures/skills into fresh directories, engines
// over them, and the run log read back.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/engine/engine.h"
#include "internal/protocol/digest.h"
#include "internal/protocol/skillsource.h"
#include "internal/runlog/log.h"

namespace zskill::engine::testing {

namespace fs = std::filesystem;

inline std::string fixtureDir(const std::string& name) {
  return std::string(ZSKILL_SOURCE_DIR) + "/tests/fixtures/skills/" + name;
}

inline void writeText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

inline std::string readText(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A fresh temporary directory removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "zskill-engine-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Makes the stand-in Python SDK importable by the skill programs the tests start.
// The interpreter's own directory goes first on PATH, so that "python3" does not pass through a slow wrapper
// script (such as a version manager's shim) at every step.
inline void useStandInSDK() {
  std::string sdk = std::string(ZSKILL_SOURCE_DIR) + "/tests/sdk/python";
  setenv("PYTHONPATH", sdk.c_str(), 1);
  setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
  static bool pathSet = false;
  if (pathSet) return;
  pathSet = true;
  if (FILE* p = popen("python3 -c 'import sys; print(sys.executable)'", "r")) {
    char buf[4096] = {};
    if (fgets(buf, sizeof buf, p)) {
      std::string exe = buf;
      while (!exe.empty() && (exe.back() == '\n' || exe.back() == '\r')) exe.pop_back();
      std::string dir = fs::path(exe).parent_path().string();
      const char* old = getenv("PATH");
      if (!dir.empty()) setenv("PATH", (dir + ":" + (old ? old : "")).c_str(), 1);
    }
    pclose(p);
  }
}

// A copy of a fixture skill inside dir, under the fixture's own name.
inline std::string copySkill(const TempDir& dir, const std::string& name) {
  fs::path to = dir.path() / name;
  fs::copy(fixtureDir(name), to, fs::copy_options::recursive);
  return to.string();
}

// An engine over a skill directory with supervisor version 0.6.0; the program's standard error is discarded.
inline Engine makeEngine(const std::string& skillDir, const std::string& version = "0.6.0") {
  auto e = Engine::New(skillDir);
  EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().message());
  e->SupervisorVersion = version;
  static int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  e->Stderr = getenv("ZSKILL_TEST_SHOW_STDERR") ? 2 : devNull;
  return *e;
}

// The error text of a call; in a build without the receipt projection the lines about storing receipts are left
// out so the rest of the behaviour can still be checked.
inline std::string errText(const std::optional<Error>& err) {
  if (!err) return "";
#ifdef ZSKILL_ENGINE_SHIM
  std::stringstream in(err->message());
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.find("materialize receipt") != std::string::npos) continue;
    if (!out.empty()) out += "\n";
    out += line;
  }
  return out;
#else
  return err->message();
#endif
}
inline std::string errText(const ProgressResult& r) { return errText(r.error); }

inline std::vector<runlog::Event> logEvents(const Engine& e, const std::string& runID) {
  auto log = runlog::Open(e.RunsDir, runID);
  EXPECT_TRUE(log.has_value()) << (log ? "" : log.error().message());
  return log ? log->Events() : std::vector<runlog::Event>{};
}

inline std::vector<std::string> eventTypes(const Engine& e, const std::string& runID) {
  std::vector<std::string> out;
  for (const auto& ev : logEvents(e, runID)) out.push_back(ev.Type);
  return out;
}

inline std::string lastData(const Engine& e, const std::string& runID) {
  auto evs = logEvents(e, runID);
  return evs.empty() ? "" : evs.back().Data.text;
}

// The run id of a start, whether it succeeded or failed.
inline std::string runIDOf(const ProgressResult& r) {
  if (r.progress) return r.progress->RunID;
  if (r.error)
    if (const Error* re = r.error->find(ErrorKind::RunError))
      if (const auto* f = re->fields<RunError>()) return f->RunID;
  return "";
}

}  // namespace zskill::engine::testing
