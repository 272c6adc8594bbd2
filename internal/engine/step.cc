// The step loop: execute, act on the single output, repeat until the run waits, ends or fails.
#include <limits>

#include "internal/engine/engine.h"
#include "internal/runlog/events.h"
#include "internal/guard/admission.h"
#include "internal/guard/state.h"
#include "internal/protocol/digest.h"
#include "internal/sys/process.h"

namespace zskill::engine {
namespace {

Error joinTwo(Error first, Error second) { return Error::join({std::move(first), std::move(second)}); }

bool sameOperation(const guard::RunState& state, const protocol::RequestEnvelope& env) {
  return state.Pending && state.Pending->Sequence == env.Sequence &&
         protocol::sameRequest(state.Pending->Request, env.Request);
}

}  // namespace

Result<Progress> Engine::advance(runlog::Log& log, const std::string& runID) {
  while (true) {
    auto out = execute(log, runID);
    if (!out) {
      runlog::ExecutionFailedData data{executionFailureCode(out.error())};
      if (auto ev = log.Append(runlog::EventExecutionFailed, data); !ev) return fail(joinTwo(out.error(), ev.error()));
      return fail(out.error());
    }
    if (out->Type == protocol::OutputRequest) {
      const protocol::RequestEnvelope& env = *out->Envelope;
      auto state = guard::Reconstruct(log);
      if (!state) return fail(state.error());
      if (!sameOperation(*state, env))
        if (auto ev = log.Append(runlog::EventOperationRequested, env); !ev) return fail(ev.error());
      if (env.Request.Kind != protocol::OpRunCommand) return Progress{runID, env, std::nullopt};
      auto response = runCommand(env);
      if (!response) {
        runlog::ExecutionFailedData data{"command_execution_failed"};
        if (auto ev = log.Append(runlog::EventExecutionFailed, data); !ev)
          return fail(joinTwo(response.error(), ev.error()));
        return fail(response.error());
      }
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

Result<protocol::ResponseEnvelope> Engine::runCommand(const protocol::RequestEnvelope& pending) {
  protocol::RunCommandPayload payload;
  if (auto st = json::decode(pending.Request.Payload.text, payload); !st) return fail(st.error());

  sys::ProcessSpec proc;
  proc.argv = {"sh", "-c", payload.Command};
  proc.dir = SkillDir;
  proc.stdoutMode = sys::Output::Capture;
  proc.stderrMode = sys::Output::Capture;
  auto now = std::chrono::steady_clock::now();
  if (payload.TimeoutSeconds <= 0) {
    proc.deadline = now + kDefaultCommandTimeout;
  } else {
    // A limit beyond what the clock can count (hundreds of years) is no limit at all.
    using namespace std::chrono;
    const auto maxSeconds = duration_cast<seconds>(steady_clock::time_point::max() - now).count() - 1;
    if (payload.TimeoutSeconds < maxSeconds) proc.deadline = now + seconds(payload.TimeoutSeconds);
  }
  auto ran = sys::run(proc);
  if (!ran) return fail(ran.error());

  protocol::CommandResult result;
  result.Stdout = ran->stdoutData;
  result.Stderr = ran->stderrData;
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
  runlog::OperationCompletedData data{response.RequestID, response.Result, protocol::DigestBytes(response.Result.text),
                         response.Sequence};
  if (auto ev = log.Append(runlog::EventOperationCompleted, data); !ev) return fail(ev.error());
  return {};
}

Result<Progress> Engine::terminate(runlog::Log& log, const std::string& runID, const protocol::ProgramOutput& out) {
  auto state = guard::Reconstruct(log);
  if (!state) return fail(state.error());
  for (const auto& req : out.Requirements) {
    auto ev = log.Append(req.Passed ? runlog::EventRequirementPassed : runlog::EventRequirementFailed, req);
    if (!ev) return fail(ev.error());
  }
  const protocol::TerminalOutcome& t = *out.Terminal;
  if (t.Status == protocol::StatusCompleted) {
    if (auto check = guard::CheckCompletion(*state, out.Requirements); !check) {
      runlog::RunBlockedData data{runlog::CauseCompletionUnproven, check.error().message()};
      if (auto ev = log.Append(runlog::EventRunBlocked, data); !ev) return fail(ev.error());
      return fail(check.error());
    }
    runlog::RunCompletedData data{static_cast<std::int64_t>(out.Requirements.size()), t.Result};
    if (auto ev = log.Append(runlog::EventRunCompleted, data); !ev) return fail(ev.error());
  } else if (t.Status == protocol::StatusBlocked || t.Status == protocol::StatusRequirementFailed) {
    if (auto ev = log.Append(runlog::EventRunBlocked, runlog::RunBlockedData{t.Status, t.Reason}); !ev) return fail(ev.error());
  } else {
    if (auto ev = log.Append(runlog::EventRunRefused, runlog::RunRefusedData{t.Reason}); !ev) return fail(ev.error());
  }
  return Progress{runID, std::nullopt, t};
}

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
