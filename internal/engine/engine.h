// The run engine: supervises the runs of one skill directory.
//
// A run is started (StartRunWithOptions), advanced by the step loop (advance), which executes the skill program
// afresh with a replay journal at every pass, answered (Respond, RespondAt, Resume), replayed (Replay) and
// summarised in a receipt that is projected from the run log and stored at the end of every start, answer and
// resumption. The engine keeps no run state between calls: every operation works from the run log on disk, and
// every change happens under the run's lock file <RunsDir>/<run id>.lock.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/guard/state.h"
#include "internal/protocol/types.h"
#include "internal/receipt/experiment.h"
#include "internal/receipt/model.h"
#include "internal/runlog/log.h"

namespace zskill::engine {

// What an advancing call gives: the pending request when the run waits for an outside answer, or the terminal
// outcome when it ended. Exactly one of the two is set.
struct Progress {
  std::string RunID;
  std::optional<protocol::RequestEnvelope> Envelope;
  std::optional<protocol::TerminalOutcome> Terminal;
};

// A call that can give a Progress, an error, or both (a step that reached a pending request but whose receipt
// could not be stored).
struct ProgressResult {
  std::optional<engine::Progress> progress;
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
};

// The error of a start once its run id exists: kind ErrorKind::RunError with these fields, message
// "run <id>: <message of Err>", and Err as its cause.
struct RunError {
  std::string RunID;
  Error Err;

  static Error make(std::string runID, Error err);
};

// A sealed receipt and its canonical bytes.
struct ReceiptBytes {
  receipt::RunReceipt Receipt;
  std::string Bytes;
};

// What the preparation of a run gives.
struct PreparedRun {
  protocol::SkillRef Skill;
  std::string RequiredVersion;  // zelvo_version; empty for a skill run as "go run ."
};

// How long one execution of the skill program may take by default.
inline constexpr std::chrono::seconds kDefaultProgramTimeout{300};
// The time limit of a run_command operation that names none.
inline constexpr std::chrono::seconds kDefaultCommandTimeout{600};

// What a run_command keeps of each of its two streams, so that its operation.completed line stays readable even
// when both are at their longest and every byte is written as a six-byte escape: output longer than head and tail
// together keeps its first kCommandOutputHead and last kCommandOutputTail bytes, with a marker line between them
// that names how many bytes were left out.
inline constexpr std::size_t kCommandOutputHead = 512 << 10;
inline constexpr std::size_t kCommandOutputTail = 512 << 10;
std::string keepHeadAndTail(std::string_view out, std::size_t head, std::size_t tail);

class Engine {
 public:
  std::string SkillDir;           // absolute; working directory of the program and of run_command operations
  std::string RunsDir;            // absolute; run logs and lock files; the receipt store is its sibling
  std::string SupervisorVersion;  // empty: no version could be determined
  int Stderr = 2;                 // where the skill program's standard error goes
  std::chrono::nanoseconds ProgramTimeout = kDefaultProgramTimeout;

  // An engine for a skill directory (made absolute, not tested for existence) with the runs directory
  // <skill>/.zelvo/runs, created with mode 0700. Refused first, naming the link, when .zelvo, its runs, receipts or
  // outbox is a symbolic link that leads out of the skill directory.
  static Result<Engine> New(std::string_view skillDir);
  // An engine with its own runs directory (created with missing parents, mode 0700).
  static Result<Engine> NewWithRunsDir(std::string_view skillDir, std::string_view runsDir);

  // Run start. Every error is a RunError once the run id exists.
  ProgressResult StartRunWithOptions(std::optional<std::string_view> input,
                                     std::optional<receipt::ExperimentContext> experiment);
  ProgressResult StartRun(std::optional<std::string_view> input) { return StartRunWithOptions(input, std::nullopt); }

  // Answers and resumption.
  Result<protocol::RequestEnvelope> Pending(std::string_view runID) const;
  ProgressResult Respond(std::string_view runID, std::string_view result);
  ProgressResult RespondAt(std::string_view runID, const protocol::RequestEnvelope& expected, std::string_view result);
  ProgressResult Resume(std::string_view runID, std::string_view response, bool acceptNewDigest);

  // Replay and listing (no lock).
  Result<Progress> Replay(std::string_view runID);
  Result<std::vector<std::string>> ListRuns() const;
  Result<runlog::Log> Log(std::string_view runID) const;

  // Receipts, projected under the run lock; MaterializeReceipt also stores them.
  Result<ReceiptBytes> Receipt(std::string_view runID);
  Result<ReceiptBytes> MaterializeReceipt(std::string_view runID);

  // ---- The pieces of the operations above, open for tests. ----

  Result<PreparedRun> prepareRun() const;
  Result<std::string> currentDigest(std::string_view profile) const;

  // One execution of the skill program against the journal of the log; nothing is appended.
  Result<protocol::ProgramOutput> execute(const runlog::Log& log, const std::string& runID);
  // The step loop: executes until the run waits, ends or fails, appending every change.
  Result<Progress> advance(runlog::Log& log, const std::string& runID);
  Result<protocol::ResponseEnvelope> runCommand(const protocol::RequestEnvelope& pending);
  Status acceptResponse(runlog::Log& log, const protocol::RequestEnvelope& pending,
                        const protocol::ResponseEnvelope& response);
  Result<Progress> terminate(runlog::Log& log, const std::string& runID, const protocol::ProgramOutput& out);
  Error rejected(runlog::Log& log, Error err);

  Result<Progress> resumeLocked(const std::string& runID, std::string_view response, bool acceptNewDigest,
                                const protocol::RequestEnvelope* expected);
  Result<Progress> progressAfterCommit(runlog::Log& log, const std::string& runID, const guard::RunState& state);
  ProgressResult withRunLock(const std::string& runID, const std::function<Result<Progress>()>& step);

  Result<Progress> replayFromLog(const runlog::Log& log, const std::string& runID);

  Result<ReceiptBytes> project(const std::string& runID) const;
  Status materialize(const std::string& runID) const;

  std::string lockPath(std::string_view runID) const;
};

// The failure code of a preparation error: the first code its message begins with, else "initialization_failed".
std::string initializationCode(const Error& err);

// The argument vector that starts the skill program of a skill directory.
Result<std::vector<std::string>> runnerCommand(const std::string& skillDir);

// Whether the log holds an operation.requested of this sequence. Every operation.requested and
// operation.completed of the log is read as the journal reads them; the first that cannot be read is the error.
Result<bool> sequenceRequested(const runlog::Log& log, std::int64_t sequence);

// The failure code of an execution error: "invalid_program_output", "execution_timeout", "subprocess_failed" or
// "execution_failed".
std::string executionFailureCode(const Error& err);

// A new run id: "run_", Unix seconds, "_", 10 hexadecimal digits of secure random bytes.
Result<std::string> newRunID();

// Nothing when id is a plain file name (no "/", not empty, not "." or ".."), otherwise the refusal.
Status checkRunID(std::string_view id);

}  // namespace zskill::engine
