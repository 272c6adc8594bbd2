// The event catalogue of run logs: the fourteen event types the engine writes and the data of each.
//
// Data is written by the ordinary JSON writer. Events whose data is a keyed map use records below whose members
// are declared in ascending byte order of their names and are always written; the others reuse the protocol's
// records (optional members left out when empty).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/json/record.h"
#include "internal/protocol/types.h"
#include "internal/receipt/experiment.h"

namespace zskill::runlog {

inline constexpr char EventRunOpened[] = "run.opened";
inline constexpr char EventRunInitializationFailed[] = "run.initialization_failed";
inline constexpr char EventRunStarted[] = "run.started";
inline constexpr char EventOperationRequested[] = "operation.requested";
inline constexpr char EventOperationCompleted[] = "operation.completed";
inline constexpr char EventExecutionFailed[] = "execution.failed";
inline constexpr char EventReplayDiverged[] = "replay.diverged";
inline constexpr char EventRequirementPassed[] = "requirement.passed";
inline constexpr char EventRequirementFailed[] = "requirement.failed";
inline constexpr char EventRunCompleted[] = "run.completed";
inline constexpr char EventRunBlocked[] = "run.blocked";
inline constexpr char EventRunRefused[] = "run.refused";
inline constexpr char EventResponseRejected[] = "response.rejected";
inline constexpr char EventDigestMigrated[] = "digest.migrated";

// Every event type of the catalogue, in catalogue order.
inline constexpr std::array<std::string_view, 14> kEventTypes{
    EventRunOpened,        EventRunInitializationFailed, EventRunStarted,        EventOperationRequested,
    EventOperationCompleted, EventExecutionFailed,       EventReplayDiverged,    EventRequirementPassed,
    EventRequirementFailed, EventRunCompleted,           EventRunBlocked,        EventRunRefused,
    EventResponseRejected, EventDigestMigrated};

// True for a type of the catalogue.
bool knownEventType(std::string_view type);

// True for the events that close a run: run.completed, run.blocked, run.refused, run.initialization_failed.
bool terminalEventType(std::string_view type);

// Why a request envelope may not be appended as operation.requested to a run: it names another run id, it carries
// another skill digest than the one the run is bound to at that point, or its sequence was requested before. The
// engine refuses such a program output before it appends it, and the receipt projection refuses a log that holds
// one; both ask this one test, so what the engine writes is always what the projection reads.
enum class RequestConflict { None, RunID, SkillBinding, RepeatedSequence };

// requested(sequence) tells whether the log already holds an operation.requested of that sequence.
template <class Requested>
RequestConflict requestConflict(const protocol::RequestEnvelope& env, std::string_view runID,
                                std::string_view boundDigest, Requested&& requested) {
  if (env.RunID != runID) return RequestConflict::RunID;
  if (env.Skill.Digest != boundDigest) return RequestConflict::SkillBinding;
  if (requested(env.Sequence)) return RequestConflict::RepeatedSequence;
  return RequestConflict::None;
}

// The phase of run.initialization_failed.
inline constexpr char PhaseInitialize[] = "initialize";

// Causes of run.blocked.
inline constexpr char CauseBlocked[] = "blocked";
inline constexpr char CauseRequirementFailed[] = "requirement_failed";
inline constexpr char CauseCompletionUnproven[] = "completion_unproven";

// run.opened: the first event of every run.
struct RunOpenedData {
  std::optional<receipt::ExperimentContext> Experiment;  // written as null when absent
  std::string InputDigest;
  std::string RunID;
  std::string SkillName;
  std::string SupervisorVersion;

  bool operator==(const RunOpenedData&) const = default;
  static const json::Fields<RunOpenedData>& jsonFields();
};

// run.initialization_failed: the run could not be prepared; the log ends here.
struct RunInitializationFailedData {
  std::string Code;
  std::string Phase;  // always PhaseInitialize

  bool operator==(const RunInitializationFailedData&) const = default;
  static const json::Fields<RunInitializationFailedData>& jsonFields();
};

// run.started: binds the run to its skill-source digest.
struct RunStartedData {
  std::optional<receipt::ExperimentContext> Experiment;  // written as null when absent
  std::string InputDigest;
  std::string RequiredZelvoVersion;
  std::string RunID;
  protocol::SkillRef Skill;
  std::string SourceDigest;
  std::string SourceDigestProfile;
  std::string SupervisorVersion;

  bool operator==(const RunStartedData&) const = default;
  static const json::Fields<RunStartedData>& jsonFields();
};

// operation.requested: the program's request envelope as decoded from its output.
using OperationRequestedData = protocol::RequestEnvelope;

// operation.completed: an accepted answer or a committed run_command result.
struct OperationCompletedData {
  std::string RequestID;
  json::Raw Result;  // compacted; written as null when empty
  std::string ResultDigest;
  std::int64_t Sequence = 0;

  bool operator==(const OperationCompletedData&) const = default;
  static const json::Fields<OperationCompletedData>& jsonFields();
};

// execution.failed: an execution of the program, or a run_command operation, failed; the run stays open.
struct ExecutionFailedData {
  std::string Code;

  bool operator==(const ExecutionFailedData&) const = default;
  static const json::Fields<ExecutionFailedData>& jsonFields();
};

// replay.diverged: the program's divergence report.
using ReplayDivergedData = protocol::Divergence;

// requirement.passed and requirement.failed: one requirement of a terminal output.
using RequirementData = protocol::Requirement;

// run.completed.
struct RunCompletedData {
  std::int64_t Requirements = 0;
  json::Raw Result;  // compacted; written as null when empty

  bool operator==(const RunCompletedData&) const = default;
  static const json::Fields<RunCompletedData>& jsonFields();
};

// run.blocked.
struct RunBlockedData {
  std::string Cause;
  std::string Reason;

  bool operator==(const RunBlockedData&) const = default;
  static const json::Fields<RunBlockedData>& jsonFields();
};

// run.refused.
struct RunRefusedData {
  std::string Reason;

  bool operator==(const RunRefusedData&) const = default;
  static const json::Fields<RunRefusedData>& jsonFields();
};

// response.rejected: a refused answer or digest change.
struct ResponseRejectedData {
  std::string Detail;
  std::string Reason;

  bool operator==(const ResponseRejectedData&) const = default;
  static const json::Fields<ResponseRejectedData>& jsonFields();
};

// digest.migrated: an open run rebound to a changed skill source.
struct DigestMigratedData {
  std::string From;
  std::string To;

  bool operator==(const DigestMigratedData&) const = default;
  static const json::Fields<DigestMigratedData>& jsonFields();
};

}  // namespace zskill::runlog
