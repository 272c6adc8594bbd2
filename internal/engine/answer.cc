// Answers and resumption under the run lock, and the recognition of an answer that was already committed.
#include <sys/stat.h>

#include <fmt/format.h>

#include <map>

#include "internal/engine/engine.h"
#include "internal/runlog/events.h"
#include "internal/guard/admission.h"
#include "internal/guard/state.h"
#include "internal/json/utf8.h"
#include "internal/json/value.h"
#include "internal/protocol/digest.h"
#include "internal/sys/lock.h"

namespace zskill::engine {
namespace {

// The response repeats a committed answer: same sequence and request id, same result bytes.
bool repeatsCommitted(const guard::RunState& state, const protocol::ResponseEnvelope& resp) {
  auto digest = state.Completed.find(resp.Sequence);
  auto request = state.CompletedRequest.find(resp.Sequence);
  return digest != state.Completed.end() && request != state.CompletedRequest.end() &&
         request->second == resp.RequestID && digest->second == protocol::DigestBytes(resp.Result.text);
}

Error notUTF8(std::size_t offset) { return Error(fmt::format("byte {} is not part of valid UTF-8", offset)); }

// Whether result resends the last committed answer: the result of the highest committed sequence or, when only
// run_command results the supervisor committed itself follow it, the last answer given from outside, which is what
// a user who retries after a failure or a crash sends again.
bool resendsLastAnswer(const runlog::Log& log, const guard::RunState& state, std::string_view result) {
  if (state.Completed.empty() || !json::valid(result)) return false;
  json::Writer w;
  w.raw(result);
  const std::string digest = protocol::DigestBytes(w.str());
  if (state.Completed.rbegin()->second == digest) return true;
  std::map<std::int64_t, std::string> kinds;
  for (const auto& ev : log.Events()) {
    protocol::RequestEnvelope env;
    if (ev.Type == runlog::EventOperationRequested && ev.Decode(env)) kinds[env.Sequence] = env.Request.Kind;
  }
  for (auto it = state.Completed.rbegin(); it != state.Completed.rend(); ++it) {
    auto kind = kinds.find(it->first);
    if (kind == kinds.end() || kind->second != protocol::OpRunCommand) return it->second == digest;
  }
  return false;
}

ProgressResult fromResult(Result<Progress> r) {
  ProgressResult out;
  if (r) out.progress = std::move(*r);
  else out.error = r.error();
  return out;
}

}  // namespace

Result<protocol::RequestEnvelope> Engine::Pending(std::string_view runID) const {
  if (auto st = checkRunID(runID); !st) return fail(st.error());
  auto log = runlog::Open(RunsDir, runID);
  if (!log) return fail(log.error());
  auto state = guard::Reconstruct(*log);
  if (!state) return fail(state.error());
  if (state->Closed) return failf("run {} already reached a terminal state", runID);
  if (!state->Pending) return failf("run {} has no pending operation", runID);
  return *state->Pending;
}

ProgressResult Engine::Respond(std::string_view runIDView, std::string_view result) {
  const std::string runID(runIDView);
  if (auto st = checkRunID(runID); !st) return ProgressResult{std::nullopt, st.error()};
  auto pending = Pending(runID);
  if (pending) return RespondAt(runID, *pending, result);
  const std::string& msg = pending.error().message();
  if (msg.find("has no pending operation") == std::string::npos && msg.find("terminal state") == std::string::npos)
    return ProgressResult{std::nullopt, pending.error()};

  // Retry path: the last committed answer sent again continues the run without a second answer.
  return withRunLock(runID, [&]() -> Result<Progress> {
    auto log = runlog::Open(RunsDir, runID);
    if (!log) return fail(log.error());
    auto state = guard::Reconstruct(*log);
    if (!state) return fail(state.error());
    if (!resendsLastAnswer(*log, *state, result))
      return failf("run {} has no pending operation; the last response was already committed with different content",
                   runID);
    return progressAfterCommit(*log, runID, *state);
  });
}

ProgressResult Engine::RespondAt(std::string_view runIDView, const protocol::RequestEnvelope& expected,
                                 std::string_view result) {
  const std::string runID(runIDView);
  if (auto st = checkRunID(runID); !st) return ProgressResult{std::nullopt, st.error()};
  if (!json::valid(result)) {
    auto parsed = json::parse(result);
    Error cause = parsed ? Error("invalid JSON") : parsed.error();
    return ProgressResult{std::nullopt, wrapf(cause, "encode response: result is not valid JSON")};
  }
  if (auto bad = json::utf8::invalidAt(result); bad != std::string_view::npos)
    return ProgressResult{std::nullopt, wrapf(notUTF8(bad), "encode response: result is not valid JSON")};
  if (auto bad = json::unpairedSurrogateAt(result); bad != std::string_view::npos)
    return ProgressResult{std::nullopt,
                          wrapf(Error(json::unpairedSurrogateReason(bad)), "encode response: result is not valid JSON")};
  protocol::ResponseEnvelope resp{runID, expected.Sequence, expected.Request.ID, "completed",
                                  json::Raw{std::string(result)}};
  const std::string bytes = json::encode(resp);
  return withRunLock(runID, [&]() { return resumeLocked(runID, bytes, false, &expected); });
}

ProgressResult Engine::Resume(std::string_view runIDView, std::string_view response, bool acceptNewDigest) {
  const std::string runID(runIDView);
  if (auto st = checkRunID(runID); !st) return ProgressResult{std::nullopt, st.error()};
  return withRunLock(runID, [&]() { return resumeLocked(runID, response, acceptNewDigest, nullptr); });
}

Result<Progress> Engine::resumeLocked(const std::string& runID, std::string_view response, bool acceptNewDigest,
                                      const protocol::RequestEnvelope* expected) {
  auto log = runlog::Open(RunsDir, runID);
  if (!log) return fail(log.error());
  auto state = guard::Reconstruct(*log);
  if (!state) return fail(state.error());
  if (state->InitializationFailed)
    return failf("run {} failed during initialization and cannot accept responses", runID);

  if (auto bad = json::utf8::invalidAt(response); bad != std::string_view::npos)
    return fail(wrapf(notUTF8(bad), "response does not decode"));
  protocol::ResponseEnvelope resp;
  if (auto st = json::decode(response, resp); !st) return fail(wrapf(st.error(), "response does not decode"));
  // The result is kept as written: half a surrogate pair escaped in it would stay in the journal and stop every
  // strict reader. (The other members are read into text, where such an escape becomes U+FFFD.) Its offset is
  // counted where the result's bytes first stand in the envelope, which holds the same escape.
  if (auto bad = json::unpairedSurrogateAt(resp.Result.text); bad != std::string_view::npos) {
    const std::size_t at = response.find(resp.Result.text) + bad;
    return fail(wrapf(Error(json::unpairedSurrogateReason(at)), "response does not decode"));
  }
  // An answer the run log could not take back is refused before anything is written.
  runlog::OperationCompletedData committed{resp.RequestID, resp.Result, protocol::DigestBytes(resp.Result.text),
                                           resp.Sequence};
  if (auto st = log->Check(runlog::EventOperationCompleted, committed); !st)
    return fail(wrapf(st.error(), "response cannot be recorded"));

  auto current = currentDigest(state->SourceDigestProfile);
  if (!current) return fail(current.error());
  if (auto st = guard::CheckDigest(*state, *current, acceptNewDigest); !st) return fail(rejected(*log, st.error()));
  if (acceptNewDigest && *current != state->BoundDigest && !state->Closed) {
    runlog::DigestMigratedData data{state->BoundDigest, *current};
    if (auto ev = log->Append(runlog::EventDigestMigrated, data); !ev) return fail(ev.error());
    auto refolded = guard::Reconstruct(*log);
    if (!refolded) return fail(refolded.error());
    state = std::move(refolded);
  }

  if (expected) {
    bool changed = !state->Pending || state->Pending->Sequence != expected->Sequence ||
                   !protocol::sameRequest(state->Pending->Request, expected->Request);
    if (changed) {
      if (repeatsCommitted(*state, resp)) return progressAfterCommit(*log, runID, *state);
      return failf(
          "pending operation changed while waiting for run lock; inspect the run and answer the current operation");
    }
  }
  if (repeatsCommitted(*state, resp)) return progressAfterCommit(*log, runID, *state);

  if (auto st = guard::CheckResponse(*state, resp); !st) return fail(rejected(*log, st.error()));
  if (auto st = acceptResponse(*log, *state->Pending, resp); !st) return fail(st.error());
  return advance(*log, runID);
}

Result<Progress> Engine::progressAfterCommit(runlog::Log& log, const std::string& runID,
                                             const guard::RunState& state) {
  if (state.Closed) return replayFromLog(log, runID);
  // Whatever is pending is given back as recorded, a run_command too: a command is never run again because an
  // answer was sent again.
  if (state.Pending) return Progress{runID, *state.Pending, std::nullopt};
  return advance(log, runID);
}

ProgressResult Engine::withRunLock(const std::string& runID, const std::function<Result<Progress>()>& step) {
  auto lock = sys::FileLock::acquire(lockPath(runID));
  if (!lock) return ProgressResult{std::nullopt, wrapf(lock.error(), "lock run {}", runID)};
  ProgressResult out = fromResult(step());
  struct stat st;
  if (::stat(runlog::logPath(RunsDir, runID).c_str(), &st) == 0) {
    if (auto m = materialize(runID); !m) {
      Error stored = wrapf(m.error(), "run {}: materialize receipt", runID);
      out.error = out.error ? Error::join({std::move(*out.error), std::move(stored)}) : std::move(stored);
    }
  }
  return out;
}

}  // namespace zskill::engine
