// Admission checks: whether an answer, a change of the skill source or a claimed completion may change a run.
// A check accepts (no error) or refuses with a Rejection; it reads the state only.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/guard/state.h"
#include "internal/protocol/types.h"

namespace zskill::guard {

// Why a check refused, in kebab-case.
using RejectReason = std::string;
inline constexpr char RejectRunClosed[] = "run-closed";
inline constexpr char RejectWrongRun[] = "wrong-run";
inline constexpr char RejectNoPendingOperation[] = "no-pending-operation";
inline constexpr char RejectDuplicateResponse[] = "duplicate-response";
inline constexpr char RejectStaleResponse[] = "stale-response";
inline constexpr char RejectWrongRequest[] = "wrong-request";
inline constexpr char RejectSchemaInvalid[] = "schema-invalid";
inline constexpr char RejectDigestMismatch[] = "digest-mismatch";
inline constexpr char RejectCompletionUnproven[] = "completion-unproven";

// The complete set of reasons.
inline constexpr std::array<std::string_view, 9> kRejectReasons{
    RejectWrongRun,       RejectRunClosed,          RejectNoPendingOperation,
    RejectStaleResponse,  RejectDuplicateResponse,  RejectWrongRequest,
    RejectSchemaInvalid,  RejectDigestMismatch,     RejectCompletionUnproven};

bool knownRejectReason(std::string_view reason);

// A typed refusal: the fields of an error of kind ErrorKind::Rejection.
struct Rejection {
  RejectReason Reason;
  std::string Detail;

  // "rejected (<reason>): <detail>".
  std::string Error() const;

  bool operator==(const Rejection&) const = default;
};

// The error of kind ErrorKind::Rejection carrying the rejection; its message is Rejection::Error().
zskill::Error rejectionError(RejectReason reason, std::string detail);

// The rejection carried by err or by one of the errors it was made from; nullptr when there is none.
const Rejection* asRejection(const zskill::Error& err);

// An answer to the pending operation: run closed, wrong run, nothing pending, sequence (duplicate or stale),
// request id, then the result against the request's output schema for status "completed".
Status CheckResponse(const RunState& state, const protocol::ResponseEnvelope& response);

// A skill source whose digest differs from the bound one is refused unless acceptNew is set.
Status CheckDigest(const RunState& state, std::string_view current, bool acceptNew);

// A completion is refused when a requirement failed earlier in the run or fails in this list.
Status CheckCompletion(const RunState& state, const std::vector<protocol::Requirement>& requirements);

// A text longer than 19 bytes cut to its first 19 bytes and "…".
std::string shortDigest(std::string_view digest);

}  // namespace zskill::guard
