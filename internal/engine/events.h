// The data the engine writes into run-log events. Keyed maps are records whose members are declared in ascending
// byte order of their names, every member always written; the protocol records are written as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/json/record.h"
#include "internal/protocol/types.h"
#include "internal/receipt/experiment.h"

namespace zskill::engine::events {

// The event type names as written into the run log.
inline constexpr char RunOpened[] = "run.opened";
inline constexpr char RunInitializationFailed[] = "run.initialization_failed";
inline constexpr char RunStarted[] = "run.started";
inline constexpr char OperationRequested[] = "operation.requested";
inline constexpr char OperationCompleted[] = "operation.completed";
inline constexpr char ExecutionFailed[] = "execution.failed";
inline constexpr char ReplayDiverged[] = "replay.diverged";
inline constexpr char RequirementPassed[] = "requirement.passed";
inline constexpr char RequirementFailed[] = "requirement.failed";
inline constexpr char RunCompleted[] = "run.completed";
inline constexpr char RunBlocked[] = "run.blocked";
inline constexpr char RunRefused[] = "run.refused";
inline constexpr char ResponseRejected[] = "response.rejected";
inline constexpr char DigestMigrated[] = "digest.migrated";

// All five keys are written; experiment is written as null when no context is given.
struct Opened {
  std::optional<receipt::ExperimentContext> Experiment;  // null when absent
  // Members declared together on one line still follow key order: input_digest, run_id,
  // skill_name, supervisor_version.
  std::string InputDigest, RunID, SkillName, SupervisorVersion;
  static const json::Fields<Opened>& jsonFields() {
    static const json::Fields<Opened> f{
        json::field("experiment", &Opened::Experiment), json::field("input_digest", &Opened::InputDigest),
        json::field("run_id", &Opened::RunID), json::field("skill_name", &Opened::SkillName),
        json::field("supervisor_version", &Opened::SupervisorVersion)};
    return f;
  }
};

// required_zelvo_version precedes run_id because their second bytes compare as e before u.
struct Started {
  std::optional<receipt::ExperimentContext> Experiment;
  std::string InputDigest, RequiredZelvoVersion, RunID;
  protocol::SkillRef Skill;
  // source_digest precedes source_digest_profile because a name that is a prefix of another sorts
  // first.
  std::string SourceDigest, SourceDigestProfile, SupervisorVersion;
  static const json::Fields<Started>& jsonFields() {
    static const json::Fields<Started> f{
        json::field("experiment", &Started::Experiment),
        json::field("input_digest", &Started::InputDigest),
        json::field("required_zelvo_version", &Started::RequiredZelvoVersion),
        json::field("run_id", &Started::RunID),
        json::field("skill", &Started::Skill),
        json::field("source_digest", &Started::SourceDigest),
        json::field("source_digest_profile", &Started::SourceDigestProfile),
        json::field("supervisor_version", &Started::SupervisorVersion)};
    return f;
  }
};

// Written as code, then phase.
struct InitializationFailed {
  std::string Code, Phase;
  static const json::Fields<InitializationFailed>& jsonFields() {
    static const json::Fields<InitializationFailed> f{json::field("code", &InitializationFailed::Code),
                                                      json::field("phase", &InitializationFailed::Phase)};
    return f;
  }
};

// result precedes result_digest by the same prefix rule, and sequence comes last.
struct Completed {
  std::string RequestID;
  json::Raw Result;  // compacted by the writer; null when empty
  std::string ResultDigest;
  // A completion built without a sequence is written with sequence 0.
  std::int64_t Sequence = 0;
  static const json::Fields<Completed>& jsonFields() {
    static const json::Fields<Completed> f{
        json::field("request_id", &Completed::RequestID), json::field("result", &Completed::Result),
        json::field("result_digest", &Completed::ResultDigest), json::field("sequence", &Completed::Sequence)};
    return f;
  }
};

// The member is named Code_, but its JSON key is "code".
struct Code {
  std::string Code_;
  static const json::Fields<Code>& jsonFields() {
    static const json::Fields<Code> f{json::field("code", &Code::Code_)};
    return f;
  }
};

// requirements is always written, as 0 when left at its default.
struct RunCompletedData {
  std::int64_t Requirements = 0;
  json::Raw Result;  // null when the outcome has none
  static const json::Fields<RunCompletedData>& jsonFields() {
    static const json::Fields<RunCompletedData> f{json::field("requirements", &RunCompletedData::Requirements),
                                                  json::field("result", &RunCompletedData::Result)};
    return f;
  }
};

// cause precedes reason, and both are written even when empty.
struct Blocked {
  std::string Cause, Reason;
  static const json::Fields<Blocked>& jsonFields() {
    static const json::Fields<Blocked> f{json::field("cause", &Blocked::Cause),
                                         json::field("reason", &Blocked::Reason)};
    return f;
  }
};

struct Refused {
  std::string Reason;
  static const json::Fields<Refused>& jsonFields() {
    static const json::Fields<Refused> f{json::field("reason", &Refused::Reason)};
    return f;
  }
};

// detail precedes reason, and both are always written.
struct Rejected {
  std::string Detail, Reason;
  static const json::Fields<Rejected>& jsonFields() {
    static const json::Fields<Rejected> f{json::field("detail", &Rejected::Detail),
                                          json::field("reason", &Rejected::Reason)};
    return f;
  }
};

// The digest a run moves away from is written under from and the new one under to.
struct Migrated {
  std::string From, To;
  static const json::Fields<Migrated>& jsonFields() {
    static const json::Fields<Migrated> f{json::field("from", &Migrated::From), json::field("to", &Migrated::To)};
    return f;
  }
};

}  // namespace zskill::engine::events
