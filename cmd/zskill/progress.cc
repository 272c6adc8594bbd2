/*
 * Builds engines stamped with this supervisor's version, prints run progress and selects runs for
 * bulk verbs. Non-terminal progress is printed as indented JSON; terminal progress is printed as
 * status lines.
 */
#include "cmd/zskill/progress.h"

#include "cmd/zskill/version.h"
#include "internal/json/record.h"
#include "internal/runlog/events.h"

namespace zskill::cmd {

Result<engine::Engine> newEngine(const std::string& skillDir) {
  auto e = engine::Engine::New(skillDir);
  if (!e) return fail(std::move(e.error()));
  e->SupervisorVersion = runtimeVersion();
  return e;
}

Result<engine::Engine> newEngineWithRunsDir(const std::string& skillDir, const std::string& runsDir) {
  auto e = engine::Engine::NewWithRunsDir(skillDir, runsDir);
  if (!e) return fail(std::move(e.error()));
  e->SupervisorVersion = runtimeVersion();
  return e;
}

Status printProgress(const engine::Progress& progress, std::ostream& out) {
  if (!progress.Terminal) {
    // A run without an envelope yet prints the literal null.
    if (progress.Envelope) out << json::encodeIndent(*progress.Envelope) << '\n';
    else out << "null\n";
    // Only this branch turns a failed flush into an error.
    if (!out.flush()) return failf("write standard output: output stream failed");
    return {};
  }
  const protocol::TerminalOutcome& t = *progress.Terminal;
  out << "run " << progress.RunID << ": " << t.Status << '\n';
  if (!t.Reason.empty()) out << "reason: " << t.Reason << '\n';
  if (!t.Result.empty()) out << "result: " << t.Result.text << '\n';
  out.flush();
  return {};
}

Result<std::vector<std::string>> bulkRuns(const engine::Engine& eng) {
  auto listed = eng.ListRuns();
  if (!listed) return fail(std::move(listed.error()));
  std::vector<std::string> runs;
  for (std::string& id : *listed) {
    auto log = eng.Log(id);
    // A run whose log cannot be read is kept. One with a readable log is kept only if some event
    // shows it started or failed initialization.
    if (log) {
      bool started = false;
      for (const auto& ev : log->Events())
        if (ev.Type == runlog::EventRunStarted || ev.Type == runlog::EventRunInitializationFailed) started = true;
      if (!started) continue;
    }
    runs.push_back(std::move(id));
  }
  return runs;
}

}  // namespace zskill::cmd
