/*
 * Defines the JSON field tables of the run receipt types and the helpers used to build and check
 * receipts: closed value sets, domain-separated SHA-256 digests, timestamp text and millisecond
 * spans. Each table fixes the member names, their written order and which members are dropped when
 * empty. That shapes the canonical bytes a receipt is digested over. formatTime and setDuration
 * express an unknown instant as empty text or an unset value, which Omit::Empty then leaves out.
 */
#include "internal/receipt/model.h"

#include "internal/protocol/digest.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <limits>

namespace zskill::receipt {

using json::field;
using json::Omit;

const json::Fields<JournalBinding>& JournalBinding::jsonFields() {
  // The table is built once, on the first call, as a function-local static. All three members are
  // always written, even a zero sequence.
  static const json::Fields<JournalBinding> f{
      field("run_id", &JournalBinding::RunID),
      field("head_sequence", &JournalBinding::HeadSequence),
      field("head_digest", &JournalBinding::HeadDigest),
  };
  return f;
}

const json::Fields<RunIdentity>& RunIdentity::jsonFields() {
  static const json::Fields<RunIdentity> f{
      field("id", &RunIdentity::ID),
      field("input_digest", &RunIdentity::InputDigest, Omit::Empty),
  };
  return f;
}

const json::Fields<ProfileDigest>& ProfileDigest::jsonFields() {
  static const json::Fields<ProfileDigest> f{
      field("profile", &ProfileDigest::Profile),
      field("value", &ProfileDigest::Value),
  };
  return f;
}

// source_digest is an optional record, written only when set.
const json::Fields<SkillIdentity>& SkillIdentity::jsonFields() {
  static const json::Fields<SkillIdentity> f{
      field("name", &SkillIdentity::Name),
      field("version", &SkillIdentity::Version, Omit::Empty),
      field("binding_digest", &SkillIdentity::BindingDigest, Omit::Empty),
      field("source_digest", &SkillIdentity::SourceDigest, Omit::Empty),
  };
  return f;
}

const json::Fields<RuntimeIdentity>& RuntimeIdentity::jsonFields() {
  // Compatible is optional, so a known false is written while an unknown one is left out.
  static const json::Fields<RuntimeIdentity> f{
      field("supervisor_version", &RuntimeIdentity::SupervisorVersion, Omit::Empty),
      field("required_version", &RuntimeIdentity::RequiredVersion, Omit::Empty),
      field("compatible", &RuntimeIdentity::Compatible, Omit::Empty),
  };
  return f;
}

const json::Fields<TimingSummary>& TimingSummary::jsonFields() {
  // started_at and last_observed_at are written even when empty. The other three drop out when
  // they are empty, unset or false.
  static const json::Fields<TimingSummary> f{
      field("started_at", &TimingSummary::StartedAt),
      field("last_observed_at", &TimingSummary::LastObservedAt),
      field("ended_at", &TimingSummary::EndedAt, Omit::Empty),
      field("elapsed_ms", &TimingSummary::ElapsedMS, Omit::Empty),
      field("clock_anomaly", &TimingSummary::ClockAnomaly, Omit::Empty),
  };
  return f;
}

const json::Fields<OperationObservation>& OperationObservation::jsonFields() {
  static const json::Fields<OperationObservation> f{
      field("sequence", &OperationObservation::Sequence),
      field("kind", &OperationObservation::Kind),
      field("operation_key_digest", &OperationObservation::OperationKeyDigest),
      field("requested_at", &OperationObservation::RequestedAt),
      field("completed_at", &OperationObservation::CompletedAt, Omit::Empty),
      field("elapsed_ms", &OperationObservation::ElapsedMS, Omit::Empty),
      field("result_digest", &OperationObservation::ResultDigest, Omit::Empty),
      field("clock_anomaly", &OperationObservation::ClockAnomaly, Omit::Empty),
  };
  return f;
}

const json::Fields<OperationSummary>& OperationSummary::jsonFields() {
  // Counts are always written, so a kind with no completions still shows 0.
  static const json::Fields<OperationSummary> f{
      field("kind", &OperationSummary::Kind),
      field("requested", &OperationSummary::Requested),
      field("completed", &OperationSummary::Completed),
      field("total_elapsed_ms", &OperationSummary::TotalElapsedMS),
  };
  return f;
}

const json::Fields<OutcomeSummary>& OutcomeSummary::jsonFields() {
  static const json::Fields<OutcomeSummary> f{
      field("phase", &OutcomeSummary::Phase),
      field("terminal_disposition", &OutcomeSummary::TerminalDisposition, Omit::Empty),
      field("terminal_cause", &OutcomeSummary::TerminalCause, Omit::Empty),
      field("result_digest", &OutcomeSummary::ResultDigest, Omit::Empty),
      field("failure_code", &OutcomeSummary::FailureCode, Omit::Empty),
  };
  return f;
}

const json::Fields<RequirementOutcome>& RequirementOutcome::jsonFields() {
  static const json::Fields<RequirementOutcome> f{
      field("outcome", &RequirementOutcome::Outcome),
      field("claim_digest", &RequirementOutcome::ClaimDigest),
      field("evidence_digest", &RequirementOutcome::EvidenceDigest, Omit::Empty),
  };
  return f;
}

const json::Fields<ResponseRejectionSummary>& ResponseRejectionSummary::jsonFields() {
  static const json::Fields<ResponseRejectionSummary> f{
      field("reason", &ResponseRejectionSummary::Reason),
      field("count", &ResponseRejectionSummary::Count),
  };
  return f;
}

const json::Fields<DivergenceOutcome>& DivergenceOutcome::jsonFields() {
  // The JSON names differ from the C++ members: Expected becomes expected_digest and Got becomes
  // got_digest.
  static const json::Fields<DivergenceOutcome> f{
      field("sequence", &DivergenceOutcome::Sequence),
      field("expected_digest", &DivergenceOutcome::Expected),
      field("got_digest", &DivergenceOutcome::Got),
  };
  return f;
}

const json::Fields<RunReceipt>& RunReceipt::jsonFields() {
  // receipt_digest drops out when empty, so a receipt whose digest was cleared encodes without it.
  // The five lists have no omission and are always written, as [] or, for a list read as null, as
  // null.
  static const json::Fields<RunReceipt> f{
      field("schema", &RunReceipt::Schema),
      field("kind", &RunReceipt::Kind),
      field("receipt_digest", &RunReceipt::ReceiptDigest, Omit::Empty),
      field("journal", &RunReceipt::Journal),
      field("run", &RunReceipt::Run),
      field("skill", &RunReceipt::Skill),
      field("runtime", &RunReceipt::Runtime, Omit::Empty),
      field("timing", &RunReceipt::Timing),
      field("operations", &RunReceipt::Operations),
      field("operation_summaries", &RunReceipt::OperationSummaries),
      field("outcome", &RunReceipt::Outcome),
      field("requirements", &RunReceipt::Requirements),
      field("response_rejections", &RunReceipt::ResponseRejections),
      field("divergences", &RunReceipt::Divergences),
      field("experiment", &RunReceipt::Experiment, Omit::Empty),
  };
  return f;
}

namespace {

template <std::size_t N>
bool oneOf(std::string_view s, const std::array<std::string_view, N>& set) {
  // Linear search with exact, case-sensitive equality over small fixed arrays.
  return std::find(set.begin(), set.end(), s) != set.end();
}

}  // namespace

bool isLifecyclePhase(std::string_view s) {
  static constexpr std::array<std::string_view, 7> set{kPhaseInitializing,  kPhaseInitializationFailed,
                                                       kPhaseAwaitingResponse, kPhaseAdvancing,
                                                       kPhaseRecoverableError, kPhaseDiverged,
                                                       kPhaseTerminal};
  return oneOf(s, set);
}

bool isTerminalDisposition(std::string_view s) {
  static constexpr std::array<std::string_view, 3> set{"completed", "blocked", "refused"};
  return oneOf(s, set);
}

bool isTerminalCause(std::string_view s) {
  // The cause set holds the three dispositions plus requirement_failed and completion_unproven.
  static constexpr std::array<std::string_view, 5> set{"completed", "blocked", "refused", "requirement_failed",
                                                       "completion_unproven"};
  return oneOf(s, set);
}

bool isFailureCode(std::string_view s) {
  static constexpr std::array<std::string_view, 12> set{
      "manifest_invalid",       "manifest_read_failed", "runtime_version_missing", "runtime_incompatible",
      "runner_missing",         "source_digest_failed", "initialization_failed",   "invalid_program_output",
      "execution_timeout",      "subprocess_failed",    "execution_failed",        "command_execution_failed"};
  return oneOf(s, set);
}

bool isRejectionReason(std::string_view s) {
  // Rejection reasons are hyphenated, unlike the other sets, so "wrong_run" is refused.
  static constexpr std::array<std::string_view, 9> set{
      "wrong-run",       "stale-response",  "duplicate-response",  "wrong-request",       "schema-invalid",
      "digest-mismatch", "completion-unproven", "run-closed", "no-pending-operation"};
  return oneOf(s, set);
}

bool isRequirementOutcome(std::string_view s) { return s == "passed" || s == "failed"; }

bool isOperationKind(std::string_view s) { return s == "ask_user" || s == "agent_task" || s == "run_command"; }

// For example, digest("d", "x") hashes the three bytes 'd', 0x00 and 'x', while digest("", "x")
// hashes only 'x'.
std::string digest(std::string_view domain, std::string_view data) {
  protocol::Sha256 h;
  if (!domain.empty()) {
    h.update(domain);
    // The length must be given, because a view built from "\0" alone would be empty. The zero byte
    // keeps domain and data apart, so domain "ab" with data "c" hashes differently from "a" with
    // "bc", as long as domains hold no zero byte.
    h.update(std::string_view("\0", 1));
  }
  h.update(data);
  return h.digest();
}

std::string formatTime(const base::Time& t) {
  // The empty text makes Omit::Empty leave the time member out.
  if (t.isZero()) return "";
  return base::formatRFC3339Nano(t);
}

void setDuration(std::optional<std::int64_t>& elapsed, bool& anomaly, const base::Time& start, const base::Time& end) {
  // A missing instant leaves both outputs as they were.
  if (start.isZero() || end.isZero()) return;
  if (end < start) {
    // A backwards clock is flagged, and elapsed is left as it was rather than made negative.
    anomaly = true;
    return;
  }
  // Whole milliseconds from the seconds and nanoseconds apart, never through a nanosecond count, which cannot
  // hold spans beyond about 292 years.
  std::int64_t sec = end.unixSec - start.unixSec;
  std::int64_t nsec = std::int64_t{end.nsec} - start.nsec;
  // Borrow a second when the nanosecond part went negative. For example, start 10.9 s and end 12.1
  // s give sec 2 and nsec -800000000, then sec 1 and nsec 200000000, so 1200 ms.
  if (nsec < 0) {
    --sec;
    nsec += 1'000'000'000;
  }
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // This saturates instead of overflowing: when sec is at most (kMax - 999) / 1000, sec * 1000 is
  // at most kMax - 999, and adding at most 999 milliseconds stays in range. nsec is not negative
  // here, so the division truncates; a 999999-nanosecond span gives 0.
  elapsed = sec > (kMax - 999) / 1000 ? kMax : sec * 1000 + nsec / 1'000'000;
}

}  // namespace zskill::receipt
