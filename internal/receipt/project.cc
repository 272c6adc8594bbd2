/*
 * Folds a run log's parsed events, in order, into a sealed receipt. Each event goes through
 * Projection::event, which checks sequence, timestamp and the terminal rule, then dispatches on
 * the type to a handler that checks ordering against the flags and merges the decoded data into
 * the receipt being built. finish then derives timing, operation summaries, rejection counts and
 * the outcome phase, and seals the receipt. ProjectCanonical keeps, under a mutex, the last folded
 * event list and its unfinished projection, so a log that extends it folds only the new events.
 * The head digest likewise resumes the hash state left by the previous log's bytes.
 */
#include "internal/receipt/project.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/quote.h"
#include "internal/json/record.h"
#include "internal/protocol/digest.h"
#include "internal/protocol/types.h"
#include "internal/runlog/events.h"

namespace zskill::receipt {

namespace {

using json::field;

// The members of each event's data that the projection reads; everything else in the data is ignored.

struct runOpenedData {
  // The data of run.opened: the run and skill identities, the input digest and the supervisor
  // version.
  std::string RunID, SkillName, InputDigest, SupervisorVersion;
  // Optional, so the member written as null in an opening leaves it empty.
  std::optional<ExperimentContext> Experiment;
  // Maps each JSON member name to the member it fills; Decode uses this table, which is built once
  // on first call.
  static const json::Fields<runOpenedData>& jsonFields() {
    static const json::Fields<runOpenedData> f{
        field("run_id", &runOpenedData::RunID),
        field("skill_name", &runOpenedData::SkillName),
        field("input_digest", &runOpenedData::InputDigest),
        field("supervisor_version", &runOpenedData::SupervisorVersion),
        field("experiment", &runOpenedData::Experiment),
    };
    return f;
  }
};

// The data of run.started: it repeats the opening's identities and adds the skill binding, the
// required runtime version and the source digest with its profile.
struct runStartedData {
  std::string RunID;
  protocol::SkillRef Skill;
  std::string InputDigest, SupervisorVersion, RequiredZelvoVersion, SourceDigestProfile, SourceDigest;
  std::optional<ExperimentContext> Experiment;
  static const json::Fields<runStartedData>& jsonFields() {
    static const json::Fields<runStartedData> f{
        field("run_id", &runStartedData::RunID),
        field("skill", &runStartedData::Skill),
        field("input_digest", &runStartedData::InputDigest),
        field("supervisor_version", &runStartedData::SupervisorVersion),
        field("required_zelvo_version", &runStartedData::RequiredZelvoVersion),
        field("source_digest_profile", &runStartedData::SourceDigestProfile),
        field("source_digest", &runStartedData::SourceDigest),
        field("experiment", &runStartedData::Experiment),
    };
    return f;
  }
};

// The data of run.initialization_failed and execution.failed; only the failure code is read.
struct codeData {
  std::string Code;
  static const json::Fields<codeData>& jsonFields() {
    static const json::Fields<codeData> f{field("code", &codeData::Code)};
    return f;
  }
};

// The data of operation.completed; Result stays raw JSON text, so a missing result_digest can be
// computed from the exact bytes recorded.
struct operationCompletedData {
  std::int64_t Sequence = 0;
  std::string RequestID;
  json::Raw Result;
  std::string ResultDigest;
  static const json::Fields<operationCompletedData>& jsonFields() {
    static const json::Fields<operationCompletedData> f{
        field("sequence", &operationCompletedData::Sequence),
        field("request_id", &operationCompletedData::RequestID),
        field("result", &operationCompletedData::Result),
        field("result_digest", &operationCompletedData::ResultDigest),
    };
    return f;
  }
};

// The data of run.completed; an absent result member leaves Result empty, and then no result
// digest is set.
struct resultData {
  json::Raw Result;
  static const json::Fields<resultData>& jsonFields() {
    static const json::Fields<resultData> f{field("result", &resultData::Result)};
    return f;
  }
};

// The data of run.blocked: a recorded cause wins, otherwise the reason text is searched for a
// marker.
struct causeData {
  std::string Cause, Reason;
  static const json::Fields<causeData>& jsonFields() {
    static const json::Fields<causeData> f{field("cause", &causeData::Cause), field("reason", &causeData::Reason)};
    return f;
  }
};

// The data of response.rejected; the reason is the key rejections are counted under.
struct reasonData {
  std::string Reason;
  static const json::Fields<reasonData>& jsonFields() {
    static const json::Fields<reasonData> f{field("reason", &reasonData::Reason)};
    return f;
  }
};

// The data of digest.migrated; only the new digest under "to" is read, and "from" is ignored.
struct targetData {
  std::string To;
  static const json::Fields<targetData>& jsonFields() {
    static const json::Fields<targetData> f{field("to", &targetData::To)};
    return f;
  }
};

// A supervisor that was not stamped with a release version records no version.
std::string recordedVersion(const std::string& v) { return v == "dev" ? std::string() : v; }

// The digest of a run log's bytes. The hash state after the bytes hashed last is kept, so that a later log that
// begins with exactly those bytes (the same log after appends) hashes only the bytes that follow.
struct HashedPrefix {
  // The exact bytes hashed last, kept to test whether the next log starts with them.
  std::string bytes;
  // Hash state after those bytes, not finalized, so it can be resumed with more bytes.
  protocol::Sha256 state;
};
// Guards hashed, which every projection in the process shares.
std::mutex hashedMu;
std::optional<HashedPrefix> hashed;

// Returns the digest of all of logBytes, resuming the kept state when logBytes begins with the
// bytes hashed before. Example: after "one\n", a call with "one\ntwo\n" hashes only "two\n" on top
// of the saved state, while "uno\n" or a shorter "o" starts a fresh hash. Either way the call
// replaces the kept bytes and state with its own.
std::string headDigest(std::string_view logBytes) {
  std::lock_guard lock(hashedMu);
  const bool goesOn = hashed && logBytes.starts_with(hashed->bytes);
  protocol::Sha256 h = goesOn ? hashed->state : protocol::Sha256();
  h.update(logBytes.substr(goesOn ? hashed->bytes.size() : 0));
  // Stored before digest() is taken, so the kept state is the unfinalized one that a later call
  // can extend.
  hashed = HashedPrefix{std::string(logBytes), h};
  return h.digest();
}

// One call's working state.
class Projection {
 public:
  // Schema and kind are the same fixed values on every receipt.
  Projection() {
    r_.Schema = std::string(kSchema);
    r_.Kind = std::string(kKind);
  }

  // The journal head the receipt is bound to: the log's bytes and its number of events.
  void head(std::string_view logBytes, std::size_t eventCount) {
    // Set after all events are folded, on the copy taken from the cache, because it depends on the
    // bytes and not on the events.
    r_.Journal.HeadDigest = headDigest(logBytes);
    r_.Journal.HeadSequence = static_cast<std::int64_t>(eventCount);
  }

  // Folds the event at zero-based position i. The checks run in a fixed order: the sequence must
  // be i + 1, the time must be set, the clock step is noted, then the terminal rule, then the
  // type. So an unknown type after a terminal event is reported as following that event. Returns
  // the first broken rule as an error.
  Status event(std::size_t i, const runlog::Event& e) {
    const std::int64_t want = static_cast<std::int64_t>(i) + 1;
    if (e.Seq != want) return failf("receipt: event sequence {}, want {}", e.Seq, want);
    if (e.At.isZero()) return failf("receipt: event {} has no timestamp", e.Seq);
    // A step back in time only flags the receipt; equal times do not, and previous_ is zero only
    // before the first event.
    if (!previous_.isZero() && e.At < previous_) r_.Timing.ClockAnomaly = true;
    // last_ moves on every event, including rejections after the end, so LastObservedAt can lie
    // after EndedAt.
    previous_ = last_ = e.At;
    // After run.completed, run.blocked, run.refused or an initialization failure, only response
    // rejections may follow.
    if (terminal_ && e.Type != runlog::EventResponseRejected)
      return failf("receipt: event {} follows a terminal event", e.Seq);

    const std::string& t = e.Type;
    if (t == runlog::EventRunOpened) return runOpened(i, e);
    if (t == runlog::EventRunStarted) return runStarted(e);
    if (t == runlog::EventRunInitializationFailed) return initializationFailed(e);
    if (t == runlog::EventOperationRequested) return operationRequested(e);
    if (t == runlog::EventOperationCompleted) return operationCompleted(e);
    if (t == runlog::EventExecutionFailed) return executionFailed(e);
    if (t == runlog::EventReplayDiverged) return replayDiverged(e);
    if (t == runlog::EventRequirementPassed || t == runlog::EventRequirementFailed) return requirement(e);
    if (t == runlog::EventRunCompleted) return runCompleted(e);
    if (t == runlog::EventRunBlocked) return runBlocked(e);
    if (t == runlog::EventRunRefused) return runRefused(e);
    if (t == runlog::EventResponseRejected) return responseRejected(e);
    if (t == runlog::EventDigestMigrated) return digestMigrated(e);
    return failf("receipt: unsupported journal event type {}", base::quote(t));
  }

  // Checks the identities, then derives the rest of the receipt from the state that event
  // collected, and seals it. An initialization failure is the only case allowed to lack a binding
  // digest.
  Result<Projected> finish() {
    if (r_.Run.ID.empty()) return failf("receipt: journal has no run identity");
    if (r_.Skill.Name.empty()) return failf("receipt: journal has no skill identity");
    if (r_.Skill.BindingDigest.empty() && !initFailed_) return failf("receipt: started run has no binding digest");

    r_.Journal.RunID = r_.Run.ID;
    // run.opened's time, or run.started's when the log begins with that event.
    r_.Timing.StartedAt = formatTime(openedAt_);
    r_.Timing.LastObservedAt = formatTime(last_);
    // End and elapsed time exist only for a terminal log; setDuration gives the elapsed
    // milliseconds and may flag the clock anomaly.
    if (terminal_) {
      r_.Timing.EndedAt = formatTime(endedAt_);
      setDuration(r_.Timing.ElapsedMS, r_.Timing.ClockAnomaly, openedAt_, endedAt_);
    }

    // operations_ is keyed by request sequence, so the list comes out in sequence order, not event
    // order.
    for (auto& [seq, op] : operations_) r_.Operations.push_back(op);

    // Summaries follow this fixed kind order, and a kind with no request gets no summary.
    static constexpr std::string_view kinds[] = {protocol::OpAskUser, protocol::OpAgentTask, protocol::OpRunCommand};
    for (std::string_view kind : kinds) {
      OperationSummary s;
      s.Kind = std::string(kind);
      for (const auto& op : r_.Operations) {
        if (op.Kind != kind) continue;
        ++s.Requested;
        if (!op.CompletedAt.empty()) ++s.Completed;
        // Only operations with an elapsed time add to the total; a completion timed before its
        // request adds nothing.
        if (op.ElapsedMS) s.TotalElapsedMS += *op.ElapsedMS;
      }
      if (s.Requested > 0) r_.OperationSummaries.push_back(std::move(s));
    }

    // rejections_ is a std::map, so entries come out sorted by the bytes of the reason.
    for (const auto& [reason, count] : rejections_) r_.ResponseRejections.push_back({reason, count});

    // The phase is the first case that holds, in this order: initialization failure, terminal,
    // pending execution failure, a seen divergence, the highest-sequence request still unanswered,
    // then advancing. Example: a divergence followed by an execution failure gives
    // recoverable_error, while a divergence followed by a new request stays diverged.
    OutcomeSummary& o = r_.Outcome;
    if (initFailed_) {
      o.Phase = std::string(kPhaseInitializationFailed);
      o.FailureCode = initFailureCode_;
    } else if (terminal_) {
      o.Phase = std::string(kPhaseTerminal);
    } else if (executionFailurePending_) {
      o.Phase = std::string(kPhaseRecoverableError);
      o.FailureCode = executionFailureCode_;
    } else if (divergenceSeen_) {
      o.Phase = std::string(kPhaseDiverged);
    } else if (!operations_.empty() && operations_.rbegin()->second.CompletedAt.empty()) {
      o.Phase = std::string(kPhaseAwaitingResponse);
    } else if (r_.Skill.BindingDigest.empty()) {
      o.Phase = std::string(kPhaseInitializing);
    } else {
      o.Phase = std::string(kPhaseAdvancing);
    }

    // Validated only now, after every event, so the value checked is the one left by the last
    // event that set it.
    if (r_.Experiment)
      if (auto st = r_.Experiment->Validate(); !st)
        return fail(wrapf(st.error(), "receipt: invalid experiment context"));

    // SealCanonical gives the canonical bytes returned with the receipt; its failure, such as an
    // operation of an unknown kind, fails the projection.
    auto bytes = SealCanonical(r_);
    if (!bytes) return fail(bytes.error());
    return Projected{std::move(r_), std::move(*bytes)};
  }

 private:
  // Requires position 0 and no earlier opening or start. Sets the run and skill identities, the
  // input digest, the experiment, and a runtime that holds only the supervisor version.
  Status runOpened(std::size_t i, const runlog::Event& e) {
    if (opened_ || started_ || i != 0) return failf("receipt: run.opened must be the first event");
    runOpenedData d;
    if (auto st = e.Decode(d); !st) return st;
    r_.Run.ID = d.RunID;
    r_.Run.InputDigest = d.InputDigest;
    r_.Skill.Name = d.SkillName;
    // A dev build leaves Runtime empty.
    if (std::string v = recordedVersion(d.SupervisorVersion); !v.empty()) r_.Runtime = RuntimeIdentity{v, "", {}};
    else r_.Runtime.reset();
    r_.Experiment = d.Experiment;
    openedAt_ = e.At;
    opened_ = true;
    return {};
  }

  // run.started may come first or after run.opened. Identities from the opening must match it, but
  // input digests are compared only when both are present. Every identity is then overwritten with
  // the started values, so an empty input digest here clears the opening's one.
  Status runStarted(const runlog::Event& e) {
    if (started_) return failf("receipt: duplicate run.started event");
    runStartedData d;
    if (auto st = e.Decode(d); !st) return st;
    if (!r_.Run.ID.empty() && r_.Run.ID != d.RunID)
      return failf("receipt: run identity changed from {} to {}", r_.Run.ID, d.RunID);
    if (!r_.Skill.Name.empty() && r_.Skill.Name != d.Skill.Name)
      return failf("receipt: skill identity changed from {} to {}", r_.Skill.Name, d.Skill.Name);
    if (!r_.Run.InputDigest.empty() && !d.InputDigest.empty() && r_.Run.InputDigest != d.InputDigest)
      return failf("receipt: input digest changed at run start");
    r_.Run.ID = d.RunID;
    r_.Run.InputDigest = d.InputDigest;
    r_.Skill.Name = d.Skill.Name;
    r_.Skill.Version = d.Skill.Version;
    r_.Skill.BindingDigest = d.Skill.Digest;
    // The source digest is recorded only when both the profile and the value are present.
    if (!d.SourceDigestProfile.empty() && !d.SourceDigest.empty())
      r_.Skill.SourceDigest = ProfileDigest{d.SourceDigestProfile, d.SourceDigest};

    // Runtime is rebuilt from this event alone, replacing what run.opened set, and is cleared when
    // neither version is known. Compatible is set only when both versions are known, by exact
    // string comparison: 1.2.0 against 1.3.0 gives false.
    std::string supervisor = recordedVersion(d.SupervisorVersion);
    if (supervisor.empty() && d.RequiredZelvoVersion.empty()) {
      r_.Runtime.reset();
    } else {
      RuntimeIdentity rt{supervisor, d.RequiredZelvoVersion, {}};
      if (!supervisor.empty() && !d.RequiredZelvoVersion.empty()) rt.Compatible = supervisor == d.RequiredZelvoVersion;
      r_.Runtime = rt;
    }

    // The opening's experiment is replaced only when run.started carries one.
    if (d.Experiment) r_.Experiment = d.Experiment;
    // A log that begins with run.started starts its timing at that event.
    if (openedAt_.isZero()) openedAt_ = e.At;
    started_ = true;
    return {};
  }

  // Allowed only after run.opened and before run.started. It ends the log without setting
  // started_, so a later rejection fails as preceding the start.
  Status initializationFailed(const runlog::Event& e) {
    if (started_ || !opened_) return failf("receipt: initialization failure has invalid ordering");
    codeData d;
    if (auto st = e.Decode(d); !st) return st;
    initFailed_ = true;
    initFailureCode_ = d.Code;
    terminal_ = true;
    endedAt_ = e.At;
    return {};
  }

  // requestConflict checks the envelope against the current run id and binding digest and looks
  // its sequence up in operations_. After a digest migration, requests must carry the new digest.
  Status operationRequested(const runlog::Event& e) {
    if (!started_) return failf("receipt: operation precedes run start");
    protocol::RequestEnvelope env;
    if (auto st = e.Decode(env); !st) return st;
    switch (runlog::requestConflict(env, r_.Run.ID, r_.Skill.BindingDigest,
                                    [&](std::int64_t seq) { return operations_.contains(seq); })) {
      case runlog::RequestConflict::None:
        break;
      case runlog::RequestConflict::RunID:
        return failf("receipt: operation sequence {} has a different run id", env.Sequence);
      case runlog::RequestConflict::SkillBinding:
        return failf("receipt: operation sequence {} has a different skill binding", env.Sequence);
      case runlog::RequestConflict::RepeatedSequence:
        return failf("receipt: duplicate operation sequence {}", env.Sequence);
    }

    OperationObservation op;
    op.Sequence = env.Sequence;
    op.Kind = env.Request.Kind;
    // Kind and id are joined by a NUL byte, so different splits of the same characters give
    // different keys.
    op.OperationKeyDigest = digest(kOperationDomain, env.Request.Kind + std::string(1, '\0') + env.Request.ID);
    op.RequestedAt = formatTime(e.At);
    operations_.emplace(env.Sequence, std::move(op));
    // The request id and time are kept apart from the observation, for matching and timing the
    // completion.
    requestIDs_[env.Sequence] = env.Request.ID;
    requestedAt_[env.Sequence] = e.At;
    // A new request ends any pending execution failure.
    executionFailurePending_ = false;
    return {};
  }

  // Needs no run-start check of its own: operations_ gets entries only after run.started, so an
  // early completion fails as having no request. The completion must name the sequence and request
  // id of an unanswered request.
  Status operationCompleted(const runlog::Event& e) {
    operationCompletedData d;
    if (auto st = e.Decode(d); !st) return st;
    auto it = operations_.find(d.Sequence);
    if (it == operations_.end()) return failf("receipt: completion at sequence {} has no request", d.Sequence);
    OperationObservation& op = it->second;
    if (!op.CompletedAt.empty()) return failf("receipt: duplicate completion at sequence {}", d.Sequence);
    if (d.RequestID != requestIDs_[d.Sequence])
      return failf("receipt: completion at sequence {} has a different request id", d.Sequence);
    op.CompletedAt = formatTime(e.At);
    op.ResultDigest = d.ResultDigest;
    // A recorded digest is kept; otherwise the raw result text is hashed with no domain, and an
    // absent result leaves no digest.
    if (op.ResultDigest.empty() && !d.Result.empty()) op.ResultDigest = digest("", d.Result.text);
    // A completion timed before its request flags this operation's anomaly instead of giving it an
    // elapsed time.
    setDuration(op.ElapsedMS, op.ClockAnomaly, requestedAt_[d.Sequence], e.At);
    // A completion also ends any pending execution failure.
    executionFailurePending_ = false;
    return {};
  }

  // Marks the run recoverable until a later request or completion; a second failure replaces the
  // code.
  Status executionFailed(const runlog::Event& e) {
    if (!started_) return failf("receipt: execution failure precedes run start");
    codeData d;
    if (auto st = e.Decode(d); !st) return st;
    executionFailurePending_ = true;
    executionFailureCode_ = d.Code;
    return {};
  }

  // Each divergence is listed. The diverged phase, once seen, lasts through later requests and
  // yields only to a pending failure or a terminal event.
  Status replayDiverged(const runlog::Event& e) {
    if (!started_) return failf("receipt: divergence precedes run start");
    protocol::Divergence d;
    if (auto st = e.Decode(d); !st) return st;
    r_.Divergences.push_back({d.Sequence, d.Expected, d.Got});
    divergenceSeen_ = true;
    return {};
  }

  // Passed and failed requirements share this handler, and the event type decides which. The claim
  // is stored only as its digest in the claim domain, and a failure is remembered for
  // run.blocked's cause.
  Status requirement(const runlog::Event& e) {
    if (!started_) return failf("receipt: requirement precedes run start");
    protocol::Requirement d;
    if (auto st = e.Decode(d); !st) return st;
    bool failed = e.Type == runlog::EventRequirementFailed;
    if (failed) requirementFailed_ = true;
    r_.Requirements.push_back({failed ? "failed" : "passed", digest(kRequirementClaimDomain, d.Claim), d.EvidenceDigest});
    return {};
  }

  // Disposition and cause are both completed. A stored JSON null result still gets a digest, taken
  // over its four bytes.
  Status runCompleted(const runlog::Event& e) {
    if (!started_) return failf("receipt: completion precedes run start");
    resultData d;
    if (auto st = e.Decode(d); !st) return st;
    r_.Outcome.TerminalDisposition = protocol::StatusCompleted;
    r_.Outcome.TerminalCause = protocol::StatusCompleted;
    if (!d.Result.empty()) r_.Outcome.ResultDigest = digest("", d.Result.text);
    terminal_ = true;
    endedAt_ = e.At;
    return {};
  }

  // The cause is chosen in order: the recorded cause, then requirement_failed if any requirement
  // failed earlier, then completion_unproven if the reason contains that marker, else blocked.
  // Example: a failed requirement followed by the reason "completion-unproven" gives
  // requirement_failed.
  Status runBlocked(const runlog::Event& e) {
    if (!started_) return failf("receipt: blocked terminal precedes run start");
    causeData d;
    if (auto st = e.Decode(d); !st) return st;
    r_.Outcome.TerminalDisposition = protocol::StatusBlocked;
    if (!d.Cause.empty()) r_.Outcome.TerminalCause = d.Cause;
    else if (requirementFailed_) r_.Outcome.TerminalCause = runlog::CauseRequirementFailed;
    else if (d.Reason.find("completion-unproven") != std::string::npos)
      r_.Outcome.TerminalCause = runlog::CauseCompletionUnproven;
    else r_.Outcome.TerminalCause = runlog::CauseBlocked;
    terminal_ = true;
    endedAt_ = e.At;
    return {};
  }

  // The event's data is not decoded; only its type and time count.
  Status runRefused(const runlog::Event& e) {
    if (!started_) return failf("receipt: refusal precedes run start");
    r_.Outcome.TerminalDisposition = protocol::StatusRefused;
    r_.Outcome.TerminalCause = protocol::StatusRefused;
    terminal_ = true;
    endedAt_ = e.At;
    return {};
  }

  // Counts rejections by reason, skipping an empty or missing reason. This is the only event
  // accepted after a terminal one.
  Status responseRejected(const runlog::Event& e) {
    if (!started_) return failf("receipt: response rejection precedes run start");
    reasonData d;
    if (auto st = e.Decode(d); !st) return st;
    if (!d.Reason.empty()) ++rejections_[d.Reason];
    return {};
  }

  // Rebinds the skill to the new digest and gives the source digest that value while keeping its
  // profile; later requests must carry the new digest.
  Status digestMigrated(const runlog::Event& e) {
    if (!started_) return failf("receipt: digest migration precedes run start");
    targetData d;
    if (auto st = e.Decode(d); !st) return st;
    r_.Skill.BindingDigest = d.To;
    if (r_.Skill.SourceDigest) r_.Skill.SourceDigest->Value = d.To;
    return {};
  }

  // The receipt under construction; finish moves it out.
  RunReceipt r_;
  // opened_ and started_ gate the ordering checks; once terminal_ is set, only rejections are
  // accepted.
  bool opened_ = false, started_ = false, terminal_ = false;
  // executionFailurePending_ is cleared by any later request or completion; requirementFailed_ and
  // divergenceSeen_ are never cleared.
  bool initFailed_ = false, executionFailurePending_ = false, requirementFailed_ = false, divergenceSeen_ = false;
  std::string initFailureCode_, executionFailureCode_;
  // previous_ serves the clock-step check and last_ is the latest event time; openedAt_ and
  // endedAt_ bound the run's elapsed time.
  base::Time previous_, last_, openedAt_, endedAt_;
  // Keyed by the request's own sequence, not by the event's position.
  std::map<std::int64_t, OperationObservation> operations_;
  std::map<std::int64_t, std::string> requestIDs_;
  std::map<std::int64_t, base::Time> requestedAt_;
  std::map<std::string, std::int64_t> rejections_;  // ordered by the bytes of the reason
};

// The events projected last in this process and the projection they gave before it was finished. Projecting is
// a function of the events (and of the head, set afterwards), so a log whose events begin with exactly these goes
// on from that projection with the events after them.
struct ProjectedPrefix {
  // The events already folded into projection, in order.
  std::vector<runlog::Event> events;
  // The projection after those events. It is never headed or finished itself; those steps run on
  // copies.
  Projection projection;
};
// Guards lastProjected and is held while events are folded, so concurrent projections fold one at
// a time.
std::mutex projectedMu;
ProjectedPrefix& lastProjected = *new ProjectedPrefix;  // never destroyed: the process ends without freeing it

}  // namespace

// Refuses empty events or bytes, then folds the events through the cached projection. The cache is
// kept only when its events equal the first n of these and is reset otherwise. Example: a cache of
// 4 events and a log of those 4 plus one folds only event 5, while a log whose third event differs
// starts again from event 1.
Result<Projected> ProjectCanonical(std::string_view logBytes, const std::vector<runlog::Event>& events) {
  if (events.empty()) return failf("receipt: journal is empty");
  if (logBytes.empty()) return failf("receipt: journal bytes are empty");
  Projection p;
  {
    std::lock_guard lock(projectedMu);
    ProjectedPrefix& last = lastProjected;
    const std::size_t n = last.events.size();
    if (n > events.size() || !std::equal(last.events.begin(), last.events.end(), events.begin()))
      last = ProjectedPrefix{};
    for (std::size_t i = last.events.size(); i < events.size(); ++i) {
      // A failed event empties the cache, so it never holds a projection that broke a rule, and
      // the next call starts from scratch.
      if (auto st = last.projection.event(i, events[i]); !st) {
        last = ProjectedPrefix{};
        return fail(st.error());
      }
      last.events.push_back(events[i]);
    }
    // A copy: head and finish, which moves the receipt out, act on it outside the lock and leave
    // the cache free to be extended.
    p = last.projection;
  }
  p.head(logBytes, events.size());
  return p.finish();
}

// Keeps the receipt and drops its canonical bytes.
Result<RunReceipt> Project(std::string_view logBytes, const std::vector<runlog::Event>& events) {
  auto p = ProjectCanonical(logBytes, events);
  if (!p) return fail(p.error());
  return std::move(p->Receipt);
}

}  // namespace zskill::receipt
