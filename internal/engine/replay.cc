// Replay (the program executed once more against the log's journal, nothing written) and run listing.
#include <dirent.h>
#include <errno.h>

#include <algorithm>

#include "internal/engine/engine.h"
#include "internal/guard/state.h"
#include "internal/protocol/digest.h"
#include "internal/sys/file.h"

namespace zskill::engine {

// The log is opened without the run lock, and replay appends no event, so a replay can run beside
// other readers.
Result<Progress> Engine::Replay(std::string_view runIDView) {
  const std::string runID(runIDView);
  if (auto st = checkRunID(runID); !st) return fail(st.error());
  auto log = runlog::Open(RunsDir, runID);
  if (!log) return fail(log.error());
  return replayFromLog(*log, runID);
}

Result<Progress> Engine::replayFromLog(const runlog::Log& log, const std::string& runID) {
  auto state = guard::Reconstruct(log);
  if (!state) return fail(state.error());
  // A run that failed during initialization never executed its program, so there is no request to
  // compare a fresh execution against.
  if (state->InitializationFailed)
    return failf("run {} failed before program execution and has no replay frontier", runID);
  auto out = execute(log, runID);
  if (!out) return fail(out.error());
  // A fresh request counts only if the log holds a pending request and protocol::sameRequest
  // matches the two; a request with nothing pending means the program went past the end of the
  // log.
  if (out->Type == protocol::OutputRequest) {
    const auto& env = *out->Envelope;
    if (!state->Pending)
      return failf("replay reached a new operation (seq {}) but the log has no pending operation", env.Sequence);
    if (!protocol::sameRequest(env.Request, state->Pending->Request))
      return failf("replay reached a different pending operation than recorded");
    return Progress{runID, env, std::nullopt};
  }
  // A terminal output is returned as the program produced it and is not compared with any outcome
  // in the log.
  if (out->Type == protocol::OutputTerminal) return Progress{runID, std::nullopt, *out->Terminal};
  // Every output that is neither a request nor a terminal outcome is reported as a divergence,
  // with the sequence and detail the program gave.
  return failf("replay diverged at sequence {}: {}", out->Divergence->Sequence, out->Divergence->Detail);
}

Result<std::vector<std::string>> Engine::ListRuns() const {
  DIR* d = ::opendir(RunsDir.c_str());
  if (!d) return fail(sys::pathError("open", RunsDir, errno));
  std::vector<std::string> ids;
  // errno is cleared first because readdir returns null both at the end and on failure; only a
  // nonzero errno afterwards marks a failure. It is saved before closedir can change it.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // Names ending in ".jsonl" are kept without that six-character suffix, so
    // "run_1_00000000aa.jsonl" lists as "run_1_00000000aa"; lock files and other entries are
    // skipped.
    if (name.size() > 6 && name.ends_with(".jsonl")) ids.push_back(name.substr(0, name.size() - 6));
    else if (name == ".jsonl") ids.push_back("");
  }
  int err = errno;
  ::closedir(d);
  if (err) return fail(sys::pathError("readdirent", RunsDir, err));
  // Sorted, so the listing does not depend on the order in which the directory returns its
  // entries.
  std::sort(ids.begin(), ids.end());
  return ids;
}

Result<runlog::Log> Engine::Log(std::string_view runID) const {
  if (auto st = checkRunID(runID); !st) return fail(st.error());
  return runlog::Open(RunsDir, runID);
}

}  // namespace zskill::engine
