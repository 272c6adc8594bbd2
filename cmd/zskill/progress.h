// Building the one engine of an invocation, and printing what an advancing engine call returned.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/engine/engine.h"

namespace zskill::cmd {

// The engine of one skill directory, its runs directory <skill>/.zelvo/runs created, stamped with the supervisor
// version.
Result<engine::Engine> newEngine(const std::string& skillDir);

// The same with a runs directory of the caller's choice (the fixture runner's private directory).
Result<engine::Engine> newEngineWithRunsDir(const std::string& skillDir, const std::string& runsDir);

// A pending request: its envelope as indented JSON and a line feed. A terminal outcome: "run <id>: <status>",
// then "reason: ..." and "result: ..." lines when present. Only a failed write of the envelope is an error.
Status printProgress(const engine::Progress& progress, std::ostream& out);

// The runs that the bulk forms (receipt materialize --all, outbox enqueue --all-terminal) work through: every run of
// Engine.ListRuns except those whose start never finished. A supervisor killed while starting a run leaves a log
// with neither run.started nor run.initialization_failed; such a run has no receipt, and would otherwise stop every
// bulk call at it for good. A log that cannot be read stays in the list, so its error is reported as before.
Result<std::vector<std::string>> bulkRuns(const engine::Engine& eng);

}  // namespace zskill::cmd
