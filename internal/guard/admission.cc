/*
 * Implements the guard's admission checks and the Rejection error they return. Each check reads a
 * RunState and the incoming data, returns an empty Status to accept, or fails with an error from
 * rejectionError. That error has kind Rejection and carries the reason and detail as typed fields,
 * so callers can recover them through asRejection even after the error is wrapped. CheckResponse
 * applies its tests in a fixed order, so the first match names the refusal.
 */
#include "internal/guard/admission.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/quote.h"
#include "internal/protocol/digest.h"
#include "internal/protocol/validate_result.h"

namespace zskill::guard {

// A linear, exact and case-sensitive match against the nine reasons, so "schema_invalid" and ""
// are unknown.
bool knownRejectReason(std::string_view reason) {
  return std::find(kRejectReasons.begin(), kRejectReasons.end(), reason) != kRejectReasons.end();
}

std::string Rejection::Error() const { return fmt::format("rejected ({}): {}", Reason, Detail); }

// The message is built before r is moved into the error's fields, because after the move r's
// strings would be empty or unspecified.
zskill::Error rejectionError(RejectReason reason, std::string detail) {
  Rejection r{std::move(reason), std::move(detail)};
  std::string msg = r.Error();
  return zskill::Error::typed(ErrorKind::Rejection, std::move(msg), std::move(r));
}

const Rejection* asRejection(const zskill::Error& err) {
  const zskill::Error* e = err.find(ErrorKind::Rejection);
  return e ? e->fields<Rejection>() : nullptr;
}

// 19 bytes keeps "sha256:" plus twelve characters. A 71-byte digest becomes 19 bytes followed by
// the three-byte UTF-8 ellipsis. The cut counts bytes, not characters.
std::string shortDigest(std::string_view digest) {
  constexpr std::size_t kKeep = 19;
  if (digest.size() <= kKeep) return std::string(digest);
  return std::string(digest.substr(0, kKeep)) + "\u2026";
}

Status CheckResponse(const RunState& state, const protocol::ResponseEnvelope& response) {
  // Closed is tested first, so a closed run refuses any response, even one naming another run or
  // sequence.
  if (state.Closed)
    return fail(rejectionError(RejectRunClosed, fmt::format("run {} already reached a terminal state", state.RunID)));
  if (response.RunID != state.RunID)
    return fail(rejectionError(RejectWrongRun,
                               fmt::format("response is for run {}, this run is {}", response.RunID, state.RunID)));
  if (!state.Pending)
    return fail(rejectionError(RejectNoPendingOperation, fmt::format("run {} has no pending operation", state.RunID)));
  const protocol::RequestEnvelope& pending = *state.Pending;
  // A mismatched sequence that is already completed is always refused as a duplicate. Comparing
  // result digests only chooses the detail. Because the digest covers the raw bytes, "{\"v\":1}"
  // and "{\"v\": 1}" count as different content. Any other mismatch is stale.
  if (response.Sequence != pending.Sequence) {
    if (auto done = state.Completed.find(response.Sequence); done != state.Completed.end()) {
      if (protocol::DigestBytes(response.Result.text) == done->second)
        return fail(rejectionError(
            RejectDuplicateResponse,
            fmt::format("sequence {} already completed with identical content", response.Sequence)));
      return fail(rejectionError(
          RejectDuplicateResponse,
          fmt::format("sequence {} already completed with DIFFERENT content; refusing to rewrite history",
                      response.Sequence)));
    }
    return fail(rejectionError(RejectStaleResponse,
                               fmt::format("response targets sequence {} but the pending operation is sequence {}",
                                           response.Sequence, pending.Sequence)));
  }
  // The request id is compared only after the sequence matches.
  if (response.RequestID != pending.Request.ID)
    return fail(rejectionError(RejectWrongRequest,
                               fmt::format("response is for request {} but the pending request is {}",
                                           base::quote(response.RequestID), base::quote(pending.Request.ID))));
  // The schema is applied only when the status is exactly "completed"; any other status, including
  // an empty one, is accepted with whatever result it carries.
  if (response.Status == protocol::StatusCompleted) {
    if (auto st = protocol::ValidateResult(pending.Request.OutputSchema.text, response.Result.text); !st)
      return fail(rejectionError(RejectSchemaInvalid, st.error().message()));
  }
  return {};
}

Status CheckDigest(const RunState& state, std::string_view current, bool acceptNew) {
  // Equal digests are accepted. With acceptNew set, any differing digest is also accepted, and
  // nothing here records the change.
  if (current == state.BoundDigest) return {};
  if (acceptNew) return {};
  return fail(rejectionError(
      RejectDigestMismatch,
      fmt::format("skill source changed since the run was bound (bound {}, current {}); re-run with "
                  "--accept-new-digest to migrate explicitly",
                  shortDigest(state.BoundDigest), shortDigest(current))));
}

// ReqFailed refuses even with an empty list. Otherwise the first failing requirement in list order
// is named and later ones are not looked at.
Status CheckCompletion(const RunState& state, const std::vector<protocol::Requirement>& requirements) {
  if (state.ReqFailed)
    return fail(rejectionError(RejectCompletionUnproven, "a requirement already failed in this run; completion is refused"));
  for (const auto& r : requirements)
    if (!r.Passed)
      return fail(rejectionError(RejectCompletionUnproven,
                                 fmt::format("requirement {} failed; completion is refused", base::quote(r.Claim))));
  return {};
}

}  // namespace zskill::guard
