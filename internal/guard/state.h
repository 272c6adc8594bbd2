// The state of a run, folded from its log whenever the engine needs it; never written anywhere.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/protocol/types.h"
#include "internal/runlog/log.h"

namespace zskill::guard {

struct RunState {
  std::string RunID;                                  // from run.opened, replaced by run.started
  std::string BoundDigest;                            // from run.started, replaced by each digest.migrated
  protocol::SkillRef Skill;                           // from run.started; its Digest follows digest.migrated
  std::optional<protocol::RequestEnvelope> Pending;   // the operation waiting for an answer
  std::map<std::int64_t, std::string> Completed;      // sequence -> result digest
  std::map<std::int64_t, std::string> CompletedRequest;  // sequence -> request id
  bool Closed = false;                                // a terminal event was read
  bool ReqFailed = false;                             // a requirement.failed event was read
  std::string SourceDigestProfile;                    // empty for runs bound under the legacy profile
  bool InitializationFailed = false;

  bool operator==(const RunState&) const = default;
};

// Folds every event of the log, first to last. Data that cannot be read into the members the fold needs ends the
// fold with the reader's error; nothing else is validated (order, sequences and identities are taken as they
// stand).
Result<RunState> Reconstruct(const runlog::Log& log);

}  // namespace zskill::guard
