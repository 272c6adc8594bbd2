// The step loop: execute, act on the single output, repeat until the run waits, ends or fails.
#include <limits>

#include <fmt/format.h>

#include "internal/engine/engine.h"
#include "internal/runlog/events.h"
#include "internal/guard/admission.h"
#include "internal/guard/state.h"
#include "internal/protocol/digest.h"
#include "internal/sys/process.h"

namespace zskill::engine {
namespace {

// Used where appending the failure event fails as well, so the caller gets both the first error
// and the logging error.
Error joinTwo(Error first, Error second) { return Error::join({std::move(first), std::move(second)}); }

// True when the output repeats the operation already pending in the log, with the same sequence
// and the same request. Such a request is not appended a second time, and recordable does not run
// the conflict checks on it.
bool sameOperation(const guard::RunState& state, const protocol::RequestEnvelope& env) {
  return state.Pending && state.Pending->Sequence == env.Sequence &&
         protocol::sameRequest(state.Pending->Request, env.Request);
}

// The longest marker line keepHeadAndTail puts between a head and a tail.
constexpr std::size_t kMarkerMax = 64;
// The most one kept stream of a run_command adds to its operation.completed line: every byte written as \u00xx.
constexpr std::size_t kCommandStreamReserve = 6 * (kCommandOutputHead + kCommandOutputTail + kMarkerMax);

// The event that ends a run for a terminal output, given the state before the output's requirements are recorded,
// and the refusal of a claimed completion that comes with the blocked run.
struct TerminalEvent {
  std::string_view type;
  std::string data;  // JSON
  std::optional<Error> refusal;
};

// A completed status must pass guard::CheckCompletion against the output's requirements. If it
// fails, the run is blocked with cause completion_unproven and the check's error is kept as the
// refusal. Blocked and requirement_failed statuses block the run with the status as cause, and any
// other status refuses it. recordable and terminate both call this on a state reconstructed from
// the same log, so the event that was size-checked is the one appended.
TerminalEvent terminalEvent(const guard::RunState& state, const protocol::ProgramOutput& out) {
  const protocol::TerminalOutcome& t = *out.Terminal;
  if (t.Status == protocol::StatusCompleted) {
    if (auto check = guard::CheckCompletion(state, out.Requirements); !check) {
      runlog::RunBlockedData data{runlog::CauseCompletionUnproven, check.error().message()};
      return {runlog::EventRunBlocked, json::encode(data), check.error()};
    }
    runlog::RunCompletedData data{static_cast<std::int64_t>(out.Requirements.size()), t.Result};
    return {runlog::EventRunCompleted, json::encode(data), std::nullopt};
  }
  if (t.Status == protocol::StatusBlocked || t.Status == protocol::StatusRequirementFailed)
    return {runlog::EventRunBlocked, json::encode(runlog::RunBlockedData{t.Status, t.Reason}), std::nullopt};
  return {runlog::EventRunRefused, json::encode(runlog::RunRefusedData{t.Reason}), std::nullopt};
}

Error invalidOutput(std::string reason) {
  return wrapf(protocol::InvalidProgramOutputError(std::move(reason)), "skill program emitted invalid output");
}

// Refuses, as invalid program output, an output that would leave a log that the reader or the receipt projection
// refuses: a request for another run, another skill binding or a sequence requested before, or an event too long,
// nested too deep or not valid UTF-8. Nothing of such an output is appended.
Status recordable(const runlog::Log& log, const guard::RunState& state, const protocol::ProgramOutput& out) {
  if (out.Type == protocol::OutputRequest) {
    const protocol::RequestEnvelope& env = *out.Envelope;
    // A repeat of the pending request was recorded already, so only a new request is checked for
    // conflicts and for size.
    if (!sameOperation(state, env)) {
      // Looked up once for env.Sequence. The lambda below ignores its argument and answers with
      // this lookup.
      auto requested = sequenceRequested(log, env.Sequence);
      if (!requested) return fail(requested.error());
      switch (runlog::requestConflict(env, state.RunID, state.BoundDigest, [&](std::int64_t) { return *requested; })) {
        case runlog::RequestConflict::None:
          break;
        case runlog::RequestConflict::RunID:
          return fail(invalidOutput(fmt::format("request names run {}, but this run is {}", env.RunID, state.RunID)));
        case runlog::RequestConflict::SkillBinding:
          return fail(invalidOutput(fmt::format("request names skill digest {}, but the run is bound to {}",
                                                env.Skill.Digest, state.BoundDigest)));
        case runlog::RequestConflict::RepeatedSequence:
          return fail(invalidOutput(fmt::format("request repeats sequence {}, which was already {}", env.Sequence,
                                                state.Completed.contains(env.Sequence) ? "completed" : "requested")));
      }
      if (auto st = log.Check(runlog::EventOperationRequested, env); !st)
        return fail(invalidOutput("request cannot be recorded: " + st.error().message()));
    }
    // Checked even for a repeated pending request, because advance runs its command again and
    // appends its completion.
    if (env.Request.Kind == protocol::OpRunCommand) {
      // Its result must fit as well, with both streams kept at their longest.
      protocol::CommandResult shortest{-1, "", "", true};
      runlog::OperationCompletedData result{env.Request.ID, json::Raw{json::encode(shortest)},
                                            protocol::DigestBytes(""), env.Sequence};
      // One reserve per stream, since stdout and stderr are each kept to at most head + tail +
      // marker bytes.
      if (auto st = log.Check(runlog::EventOperationCompleted, result, 2 * kCommandStreamReserve); !st)
        return fail(invalidOutput("run_command result cannot be recorded: " + st.error().message()));
    }
    return {};
  }
  if (out.Type == protocol::OutputTerminal) {
    // Checked one by one, in the order terminate appends them.
    for (const auto& req : out.Requirements) {
      auto st = log.Check(req.Passed ? runlog::EventRequirementPassed : runlog::EventRequirementFailed, req);
      if (!st) return fail(invalidOutput("requirement cannot be recorded: " + st.error().message()));
    }
    TerminalEvent end = terminalEvent(state, out);
    if (auto st = log.Check(end.type, json::Raw{end.data}); !st)
      return fail(invalidOutput("terminal outcome cannot be recorded: " + st.error().message()));
    return {};
  }
  // The only output type left here is a divergence.
  if (auto st = log.Check(runlog::EventReplayDiverged, *out.Divergence); !st)
    return fail(invalidOutput("divergence cannot be recorded: " + st.error().message()));
  return {};
}

}  // namespace

// Example with plain ASCII: 10 bytes, head 3 and tail 3 keep bytes 0-2 and 7-9, with a marker
// reporting 4 bytes left out. headEnd only moves back from head and tailBegin only moves forward
// from size - tail, and head + tail < size. So the two never overlap, and at least one byte is
// reported as left out.
std::string keepHeadAndTail(std::string_view out, std::size_t head, std::size_t tail) {
  // Output that fits is returned whole, with no marker.
  if (out.size() <= head + tail) return std::string(out);
  // Cut between characters: a cut inside a UTF-8 sequence moves to its start (for the head) or past its end (for
  // the tail). Bytes that are not UTF-8 are cut where they stand.
  auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(out[i]) & 0xC0) == 0x80; };
  std::size_t headEnd = head;
  while (headEnd > 0 && head - headEnd < 3 && continuation(headEnd)) --headEnd;
  // Stays at head when there was nothing to step over, or when the byte reached is not a lead byte
  // (ASCII, or a run of stray continuations).
  if (headEnd == head || static_cast<unsigned char>(out[headEnd]) < 0xC0) headEnd = head;
  std::size_t tailBegin = out.size() - tail;
  std::size_t lead = tailBegin;
  while (lead > 0 && lead < out.size() && tailBegin - lead < 3 && continuation(lead)) --lead;
  if (lead != tailBegin && static_cast<unsigned char>(out[lead]) >= 0xC0)
    for (int k = 0; k < 3 && tailBegin < out.size() && continuation(tailBegin); ++k) ++tailBegin;
  std::string marker = fmt::format("\n[zskill: {} bytes of output left out]\n", tailBegin - headEnd);
  std::string kept;
  kept.reserve(headEnd + marker.size() + (out.size() - tailBegin));
  kept.append(out.substr(0, headEnd));
  kept += marker;
  kept.append(out.substr(tailBegin));
  return kept;
}

Result<Progress> Engine::advance(runlog::Log& log, const std::string& runID) {
  while (true) {
    // Runs the skill program against the log as it stands now. Each pass of the loop sees the
    // events appended by the previous pass.
    auto out = execute(log, runID);
    guard::RunState state;
    if (out) {
      auto folded = guard::Reconstruct(log);
      if (!folded) return fail(folded.error());
      state = std::move(*folded);
      // An output that cannot be recorded is treated from here on like a failed execution.
      if (auto st = recordable(log, state, *out); !st) out = fail(st.error());
    }
    if (!out) {
      // Both a failed execution and an unrecordable output leave an execution_failed event with a
      // code. If that append fails, both errors are returned.
      runlog::ExecutionFailedData data{executionFailureCode(out.error())};
      if (auto ev = log.Append(runlog::EventExecutionFailed, data); !ev) return fail(joinTwo(out.error(), ev.error()));
      return fail(out.error());
    }
    if (out->Type == protocol::OutputRequest) {
      const protocol::RequestEnvelope& env = *out->Envelope;
      if (!sameOperation(state, env))
        if (auto ev = log.Append(runlog::EventOperationRequested, env); !ev) return fail(ev.error());
      // Any request other than run_command goes back to the caller, and the run waits for its
      // response.
      if (env.Request.Kind != protocol::OpRunCommand) return Progress{runID, env, std::nullopt};
      auto response = runCommand(env);
      if (!response) {
        runlog::ExecutionFailedData data{"command_execution_failed"};
        if (auto ev = log.Append(runlog::EventExecutionFailed, data); !ev)
          return fail(joinTwo(response.error(), ev.error()));
        return fail(response.error());
      }
      // The completion is appended to the log, and the program runs again so it can read the
      // result.
      if (auto st = acceptResponse(log, env, *response); !st) return fail(st.error());
      continue;
    }
    if (out->Type == protocol::OutputTerminal) return terminate(log, runID, *out);
    // diverged
    const protocol::Divergence& d = *out->Divergence;
    if (auto ev = log.Append(runlog::EventReplayDiverged, d); !ev) return fail(ev.error());
    return failf(
        "replay diverged at sequence {}: {} — the skill program changed behavior mid-run; resume with "
        "--accept-new-digest only rebinds sources, divergence always fails the run",
        d.Sequence, d.Detail);
  }
}

// Runs the command through sh -c in the skill directory, capturing both streams. Only failing to
// decode the payload, failing to start or wait, or an unexpected process status makes this return
// an error. Nonzero exits and timeouts become a completed result.
Result<protocol::ResponseEnvelope> Engine::runCommand(const protocol::RequestEnvelope& pending) {
  protocol::RunCommandPayload payload;
  if (auto st = json::decode(pending.Request.Payload.text, payload); !st) return fail(st.error());

  sys::ProcessSpec proc;
  proc.argv = {"sh", "-c", payload.Command};
  proc.dir = SkillDir;
  proc.stdoutMode = sys::Output::Capture;
  proc.stderrMode = sys::Output::Capture;
  auto now = std::chrono::steady_clock::now();
  // A timeout of zero or below uses kDefaultCommandTimeout.
  if (payload.TimeoutSeconds <= 0) {
    proc.deadline = now + kDefaultCommandTimeout;
  } else {
    // A limit beyond what the clock can count (hundreds of years) is no limit at all.
    using namespace std::chrono;
    // One second short of the clock's limit, so that now + seconds cannot overflow the time_point.
    // At or above it, no deadline is set.
    const auto maxSeconds = duration_cast<seconds>(steady_clock::time_point::max() - now).count() - 1;
    if (payload.TimeoutSeconds < maxSeconds) proc.deadline = now + seconds(payload.TimeoutSeconds);
  }
  auto ran = sys::run(proc);
  if (!ran) return fail(ran.error());

  protocol::CommandResult result;
  result.Stdout = keepHeadAndTail(ran->stdoutData, kCommandOutputHead, kCommandOutputTail);
  result.Stderr = keepHeadAndTail(ran->stderrData, kCommandOutputHead, kCommandOutputTail);
  // Deadline passed gives a timed-out result with -1, success gives 0, a nonzero exit keeps its
  // code, a signal gives -1, and any other error fails the call.
  if (ran->deadlinePassed) {
    result.TimedOut = true;
    result.ExitCode = -1;
  } else if (ran->status) {
    result.ExitCode = 0;
  } else if (ran->status.error().kind() == ErrorKind::ExitStatus) {
    result.ExitCode = ran->exitCode;
  } else if (ran->status.error().kind() == ErrorKind::Signaled) {
    result.ExitCode = -1;
  } else {
    return fail(ran->status.error());
  }
  protocol::ResponseEnvelope resp;
  resp.RunID = pending.RunID;
  resp.Sequence = pending.Sequence;
  resp.RequestID = pending.Request.ID;
  resp.Status = "completed";
  resp.Result.text = json::encode(result);
  return resp;
}

Status Engine::acceptResponse(runlog::Log& log, const protocol::RequestEnvelope& /*pending*/,
                              const protocol::ResponseEnvelope& response) {
  // The stored digest covers the exact result text that is stored beside it.
  runlog::OperationCompletedData data{response.RequestID, response.Result, protocol::DigestBytes(response.Result.text),
                         response.Sequence};
  if (auto ev = log.Append(runlog::EventOperationCompleted, data); !ev) return fail(ev.error());
  return {};
}

Result<Progress> Engine::terminate(runlog::Log& log, const std::string& runID, const protocol::ProgramOutput& out) {
  // Reconstructed before any requirement is appended, so terminalEvent judges a completion against
  // the state from before this output.
  auto state = guard::Reconstruct(log);
  if (!state) return fail(state.error());
  for (const auto& req : out.Requirements) {
    auto ev = log.Append(req.Passed ? runlog::EventRequirementPassed : runlog::EventRequirementFailed, req);
    if (!ev) return fail(ev.error());
  }
  TerminalEvent end = terminalEvent(*state, out);
  if (auto ev = log.Append(end.type, json::Raw{end.data}); !ev) return fail(ev.error());
  // The blocked run is already in the log. The refusal is returned only after that append.
  if (end.refusal) return fail(*end.refusal);
  const protocol::TerminalOutcome& t = *out.Terminal;
  return Progress{runID, std::nullopt, t};
}

// If a Rejection appears anywhere in err, records response_rejected with its detail and reason,
// using empty strings when it carries no fields. err is returned either way, and a failed append
// is joined to it.
Error Engine::rejected(runlog::Log& log, Error err) {
  const Error* r = err.find(ErrorKind::Rejection);
  if (!r) return err;
  const auto* fields = r->fields<guard::Rejection>();
  runlog::ResponseRejectedData data{fields ? fields->Detail : "", fields ? fields->Reason : ""};
  if (auto ev = log.Append(runlog::EventResponseRejected, data); !ev)
    return joinTwo(std::move(err), wrapf(ev.error(), "record response rejection"));
  return err;
}

}  // namespace zskill::engine
