// The run receipt: the sealed, self-describing summary of one run, derived from its run log alone.
//
// Presence in JSON: "always" members are plain; members omitted when empty use json::Omit::Empty on a text,
// integer or flag; optional members are std::optional with json::Omit::Empty (a present false or 0 is written).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/json/record.h"
#include "internal/receipt/experiment.h"

namespace zskill::receipt {

inline constexpr std::string_view kSchema = "zelvo.observation.v1";
inline constexpr std::string_view kKind = "run_receipt";

// Digest domains.
inline constexpr std::string_view kOperationDomain = "zelvo.operation.v1";
inline constexpr std::string_view kRequirementClaimDomain = "zelvo.requirement.claim.v1";

// Lifecycle phases.
inline constexpr std::string_view kPhaseInitializing = "initializing";
inline constexpr std::string_view kPhaseInitializationFailed = "initialization_failed";
inline constexpr std::string_view kPhaseAwaitingResponse = "awaiting_response";
inline constexpr std::string_view kPhaseAdvancing = "advancing";
inline constexpr std::string_view kPhaseRecoverableError = "recoverable_error";
inline constexpr std::string_view kPhaseDiverged = "diverged";
inline constexpr std::string_view kPhaseTerminal = "terminal";

// Value sets accepted by validation.
bool isLifecyclePhase(std::string_view s);
bool isTerminalDisposition(std::string_view s);
bool isTerminalCause(std::string_view s);
bool isFailureCode(std::string_view s);
bool isRejectionReason(std::string_view s);
bool isRequirementOutcome(std::string_view s);
bool isOperationKind(std::string_view s);

// A list member that remembers whether it was read as JSON null: a receipt made by the projection always has
// lists (written as [] when empty), but a receipt read back keeps null as null so that its canonical form is
// reproduced exactly.
template <class X>
struct List : std::vector<X> {
  using std::vector<X>::vector;
  bool null = false;
  bool operator==(const List&) const = default;
};

struct JournalBinding {
  std::string RunID;
  std::int64_t HeadSequence = 0;
  std::string HeadDigest;
  static const json::Fields<JournalBinding>& jsonFields();
  bool operator==(const JournalBinding&) const = default;
};

struct RunIdentity {
  std::string ID;
  std::string InputDigest;
  static const json::Fields<RunIdentity>& jsonFields();
  bool operator==(const RunIdentity&) const = default;
};

struct ProfileDigest {
  std::string Profile;
  std::string Value;
  static const json::Fields<ProfileDigest>& jsonFields();
  bool operator==(const ProfileDigest&) const = default;
};

struct SkillIdentity {
  std::string Name;
  std::string Version;
  std::string BindingDigest;
  std::optional<ProfileDigest> SourceDigest;
  static const json::Fields<SkillIdentity>& jsonFields();
  bool operator==(const SkillIdentity&) const = default;
};

struct RuntimeIdentity {
  std::string SupervisorVersion;
  std::string RequiredVersion;
  std::optional<bool> Compatible;
  static const json::Fields<RuntimeIdentity>& jsonFields();
  bool operator==(const RuntimeIdentity&) const = default;
};

struct TimingSummary {
  std::string StartedAt;
  std::string LastObservedAt;
  std::string EndedAt;
  std::optional<std::int64_t> ElapsedMS;
  bool ClockAnomaly = false;
  static const json::Fields<TimingSummary>& jsonFields();
  bool operator==(const TimingSummary&) const = default;
};

struct OperationObservation {
  std::int64_t Sequence = 0;
  std::string Kind;
  std::string OperationKeyDigest;
  std::string RequestedAt;
  std::string CompletedAt;
  std::optional<std::int64_t> ElapsedMS;
  std::string ResultDigest;
  bool ClockAnomaly = false;
  static const json::Fields<OperationObservation>& jsonFields();
  bool operator==(const OperationObservation&) const = default;
};

struct OperationSummary {
  std::string Kind;
  std::int64_t Requested = 0;
  std::int64_t Completed = 0;
  std::int64_t TotalElapsedMS = 0;
  static const json::Fields<OperationSummary>& jsonFields();
  bool operator==(const OperationSummary&) const = default;
};

struct OutcomeSummary {
  std::string Phase;
  std::string TerminalDisposition;
  std::string TerminalCause;
  std::string ResultDigest;
  std::string FailureCode;
  static const json::Fields<OutcomeSummary>& jsonFields();
  bool operator==(const OutcomeSummary&) const = default;
};

struct RequirementOutcome {
  std::string Outcome;
  std::string ClaimDigest;
  std::string EvidenceDigest;
  static const json::Fields<RequirementOutcome>& jsonFields();
  bool operator==(const RequirementOutcome&) const = default;
};

struct ResponseRejectionSummary {
  std::string Reason;
  std::int64_t Count = 0;
  static const json::Fields<ResponseRejectionSummary>& jsonFields();
  bool operator==(const ResponseRejectionSummary&) const = default;
};

struct DivergenceOutcome {
  std::int64_t Sequence = 0;
  std::string Expected;
  std::string Got;
  static const json::Fields<DivergenceOutcome>& jsonFields();
  bool operator==(const DivergenceOutcome&) const = default;
};

struct RunReceipt {
  std::string Schema;
  std::string Kind;
  std::string ReceiptDigest;
  JournalBinding Journal;
  RunIdentity Run;
  SkillIdentity Skill;
  std::optional<RuntimeIdentity> Runtime;
  TimingSummary Timing;
  List<OperationObservation> Operations;
  List<OperationSummary> OperationSummaries;
  OutcomeSummary Outcome;
  List<RequirementOutcome> Requirements;
  List<ResponseRejectionSummary> ResponseRejections;
  List<DivergenceOutcome> Divergences;
  std::optional<ExperimentContext> Experiment;

  static const json::Fields<RunReceipt>& jsonFields();
  bool operator==(const RunReceipt&) const = default;

  // Nothing when the receipt is well formed, else the first rule it breaks.
  Status Validate() const;
};

// Clears the receipt digest, validates the receipt and sets the digest over its canonical bytes. A validation
// failure is returned unchanged and leaves the digest empty.
Status Seal(RunReceipt& r);

// Seal, also giving the canonical bytes of the sealed receipt. The receipt and its bytes are remembered, so that
// verifying exactly this receipt against exactly these bytes afterwards compares them instead of sealing again.
Result<std::string> SealCanonical(RunReceipt& r);

// Succeeds when bytes are exactly the canonical form of the valid receipt r and r's digest is its own.
// r itself is not modified.
Status VerifyCanonical(const RunReceipt* r, std::string_view bytes);
inline Status VerifyCanonical(const RunReceipt& r, std::string_view bytes) { return VerifyCanonical(&r, bytes); }

// "sha256:" followed by 64 hexadecimal digits of either case.
bool validDigest(std::string_view s);

// SHA-256 digest text ("sha256:" and 64 lower-case hexadecimal digits) of the domain text, one byte 0x00 and the
// data; with an empty domain, of the data alone.
std::string digest(std::string_view domain, std::string_view data);

// RFC 3339 in UTC with up to nine fraction digits (trailing zeros dropped); the empty text for the zero instant.
std::string formatTime(const base::Time& t);

// Sets elapsed (whole milliseconds, truncated) or the anomaly flag (end strictly before start) for the span from
// start to end; sets nothing when either instant is zero.
void setDuration(std::optional<std::int64_t>& elapsed, bool& anomaly, const base::Time& start, const base::Time& end);

}  // namespace zskill::receipt

namespace zskill::json {

template <class X>
struct Codec<receipt::List<X>> {
  static constexpr std::string_view typeName = "list";
  static Status read(receipt::List<X>& out, const Value& v, const ReadContext& ctx, const std::string& path) {
    if (v.kind == Kind::Null) {
      out.clear();
      out.null = true;
      return {};
    }
    std::vector<X>& items = out;
    if (auto st = Codec<std::vector<X>>::read(items, v, ctx, path); !st) return st;
    out.null = false;
    return {};
  }
  static void write(const receipt::List<X>& xs, Writer& w) {
    if (xs.null && xs.empty()) {
      w.null();
      return;
    }
    Codec<std::vector<X>>::write(xs, w);
  }
  static bool isEmpty(const receipt::List<X>& xs) { return xs.empty(); }
};

}  // namespace zskill::json
