/*
 * Checks a run receipt against its rules, seals it by digesting its canonical bytes, and verifies
 * given bytes against a receipt. Validate checks rules in a fixed order and returns the first
 * failure, so callers and tests can rely on which message wins. Seal and SealCanonical clear the
 * digest, validate, digest the unsealed canonical bytes and set the result. SealCanonical also
 * inserts the digest into those bytes and records the receipt and bytes under a mutex.
 * VerifyCanonical checks that recorded pair first, then re-validates, re-digests and
 * re-serializes.
 */
#include <algorithm>
#include <mutex>
#include <vector>

#include "internal/receipt/canonical.h"
#include "internal/receipt/model.h"
#include "internal/receipt/patterns.h"
#include "internal/base/quote.h"
#include "internal/json/value.h"

namespace zskill::receipt {

namespace {

// Optional digest members: an empty string means absent.
bool emptyOrDigest(std::string_view s) { return s.empty() || validDigest(s); }

// The receipt sealed last by SealCanonical and its canonical bytes. An equal receipt has the same validation,
// digest and canonical form.
struct Sealed {
  RunReceipt receipt;
  std::string bytes;
};
// Guards lastSealed, which SealCanonical writes and VerifyCanonical reads from any thread.
std::mutex sealedMu;
// A leaked heap object has no destructor to run at exit, so a seal or verification made during
// shutdown still finds it alive.
Sealed& lastSealed = *new Sealed;  // never destroyed: the process ends without freeing it

Status validTimestamp(std::string_view s) {
  // The parser's error is wrapped, so the message reads "receipt: invalid timestamp: " followed by
  // the parser's text.
  if (auto t = base::parseRFC3339(s); !t) return fail(wrapf(t.error(), "receipt: invalid timestamp"));
  return {};
}

}  // namespace

bool validDigest(std::string_view s) {
  // 71 is the seven-character prefix plus 64 hex digits. Either letter case is accepted, although
  // digest() writes lower case, so an upper-case digest validates yet never equals a computed one.
  if (s.size() != 71 || s.substr(0, 7) != "sha256:") return false;
  for (char c : s.substr(7))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

Status RunReceipt::Validate() const {
  // Checked first: a receipt of another schema reports only this, however much else is wrong.
  if (Schema != kSchema || Kind != kKind) return failf("receipt: invalid schema or kind");

  if (Journal.RunID.empty() || Journal.HeadSequence <= 0 || !validDigest(Journal.HeadDigest) ||
      Journal.RunID != Run.ID || Skill.Name.empty())
    return failf("receipt: incomplete journal, run, or skill identity");

  // An empty ReceiptDigest passes, which lets an unsealed receipt validate; Seal and SealCanonical
  // depend on this because they clear it first.
  for (const std::string* d : {&ReceiptDigest, &Run.InputDigest, &Skill.BindingDigest, &Outcome.ResultDigest})
    if (!emptyOrDigest(*d)) return failf("receipt: invalid digest");

  if (Skill.SourceDigest &&
      (!matchesSourceDigestProfile(Skill.SourceDigest->Profile) || !validDigest(Skill.SourceDigest->Value)))
    return failf("receipt: invalid source digest");

  if (!Skill.Version.empty() && !matchesSemanticVersion(Skill.Version)) return failf("receipt: invalid skill version");

  if (Runtime) {
    const RuntimeIdentity& rt = *Runtime;
    // Compatible is tested for presence, not value: with no versions and no flag the identity is
    // empty, but a present false passes here and fails the check below.
    if (rt.SupervisorVersion.empty() && rt.RequiredVersion.empty() && !rt.Compatible)
      return failf("receipt: empty runtime identity");
    if ((!rt.SupervisorVersion.empty() && !matchesSemanticVersion(rt.SupervisorVersion)) ||
        (!rt.RequiredVersion.empty() && !matchesSemanticVersion(rt.RequiredVersion)))
      return failf("receipt: invalid runtime version");
    // A compatibility flag, true or false, needs both versions; whether they agree is not checked.
    if (rt.Compatible && (rt.SupervisorVersion.empty() || rt.RequiredVersion.empty()))
      return failf("receipt: runtime compatibility lacks authoritative versions");
  }

  if (Timing.StartedAt.empty() || Timing.LastObservedAt.empty()) return failf("receipt: timing identity is incomplete");
  // EndedAt is optional here and checked only when set; terminal receipts require it further on.
  for (const std::string* t : {&Timing.StartedAt, &Timing.LastObservedAt, &Timing.EndedAt})
    if (!t->empty())
      if (auto st = validTimestamp(*t); !st) return st;
  // ElapsedMS is optional; absent and zero both pass.
  if (Timing.ElapsedMS && *Timing.ElapsedMS < 0) return failf("receipt: negative elapsed time");

  if (!isLifecyclePhase(Outcome.Phase)) return failf("receipt: invalid lifecycle phase {}", base::quote(Outcome.Phase));

  // A terminal receipt needs a known disposition and cause, in any pairing, and an end time; other
  // phases must leave both empty.
  if (Outcome.Phase == kPhaseTerminal) {
    if (!isTerminalDisposition(Outcome.TerminalDisposition) || !isTerminalCause(Outcome.TerminalCause))
      return failf("receipt: invalid terminal outcome");
    if (Timing.EndedAt.empty()) return failf("receipt: terminal timing has no end");
  } else if (!Outcome.TerminalDisposition.empty() || !Outcome.TerminalCause.empty()) {
    return failf("receipt: nonterminal receipt has a terminal outcome");
  }

  if (!Outcome.FailureCode.empty() && !isFailureCode(Outcome.FailureCode)) return failf("receipt: invalid failure code");
  // A valid failure code is allowed in any phase but required in the two failure phases.
  if ((Outcome.Phase == kPhaseInitializationFailed || Outcome.Phase == kPhaseRecoverableError) &&
      Outcome.FailureCode.empty())
    return failf("receipt: failure phase has no code");

  // Sequences are checked only for being positive, not for uniqueness or order.
  for (const auto& op : Operations) {
    if (op.Sequence <= 0 || !isOperationKind(op.Kind) || !validDigest(op.OperationKeyDigest) ||
        op.RequestedAt.empty() || (op.ElapsedMS && *op.ElapsedMS < 0) || !emptyOrDigest(op.ResultDigest))
      return failf("receipt: invalid operation observation");
    if (!base::parseRFC3339(op.RequestedAt) || (!op.CompletedAt.empty() && !base::parseRFC3339(op.CompletedAt)))
      return failf("receipt: invalid operation timestamp");
  }

  // Summaries are not reconciled with the operation list; {"ask_user", 1, 2, 0} fails only because
  // two completed exceeds one requested.
  for (const auto& s : OperationSummaries)
    if (!isOperationKind(s.Kind) || s.Requested < 0 || s.Completed < 0 || s.Completed > s.Requested ||
        s.TotalElapsedMS < 0)
      return failf("receipt: invalid operation summary");

  for (const auto& r : Requirements)
    if (!isRequirementOutcome(r.Outcome) || !validDigest(r.ClaimDigest) || !emptyOrDigest(r.EvidenceDigest))
      return failf("receipt: invalid requirement outcome");

  for (const auto& r : ResponseRejections)
    if (!isRejectionReason(r.Reason) || r.Count <= 0) return failf("receipt: invalid response rejection");

  for (const auto& d : Divergences)
    if (d.Sequence <= 0 || !validDigest(d.Expected) || !validDigest(d.Got))
      return failf("receipt: invalid divergence outcome");

  // The experiment's own error is returned as it is, without the receipt prefix.
  if (Experiment)
    if (auto st = Experiment->Validate(); !st) return st;
  return {};
}

// The receipt's canonical bytes without its digest give the digest; the same bytes with the digest member put in
// are the sealed form.
Status Seal(RunReceipt& r) {
  // Cleared first so that a stale digest neither fails validation nor takes part in the bytes; on
  // failure the digest stays empty.
  r.ReceiptDigest.clear();
  if (auto st = r.Validate(); !st) return st;
  std::string bytes;
  appendCanonicalUnsealed(bytes, r);
  // An empty domain makes this the plain SHA-256 of the unsealed canonical bytes.
  r.ReceiptDigest = digest("", bytes);
  return {};
}

Result<std::string> SealCanonical(RunReceipt& r) {
  r.ReceiptDigest.clear();
  if (auto st = r.Validate(); !st) return fail(st.error());
  std::string bytes;
  // at is where the digest member belongs in these bytes; they are hashed without it, then it is
  // inserted there to give the sealed form.
  const std::size_t at = appendCanonicalUnsealed(bytes, r);
  r.ReceiptDigest = digest("", bytes);
  insertReceiptDigest(bytes, at, r.ReceiptDigest);
  // Only the cache update is locked; validation and hashing run outside the mutex.
  std::lock_guard lock(sealedMu);
  lastSealed = Sealed{r, bytes};
  return bytes;
}

// Sealing a copy of the receipt must give its own digest, and the sealed copy's canonical form must be the bytes.
Status VerifyCanonical(const RunReceipt* r, std::string_view bytes) {
  // A null or unsealed receipt fails before the cache or any rule is consulted.
  if (!r || r->ReceiptDigest.empty()) return failf("receipt: missing receipt digest");
  {
    std::lock_guard lock(sealedMu);
    // Only the exact pair SealCanonical stored last passes here, skipping validation and hashing;
    // any difference in receipt or bytes takes the full path.
    if (lastSealed.bytes == bytes && lastSealed.receipt == *r) return {};
  }
  // Validate refuses a malformed digest such as "sha256:x", so a copy without it is validated; the
  // mismatch is then reported below as a failed digest verification instead of an invalid digest.
  if (!validDigest(r->ReceiptDigest)) {
    // Validation would refuse this digest, which sealing clears first: validate a copy without it.
    RunReceipt copy = *r;
    copy.ReceiptDigest.clear();
    if (auto st = copy.Validate(); !st) return st;
  } else if (auto st = r->Validate(); !st) {
    return st;
  }
  std::string sealed;
  const std::size_t at = appendCanonicalUnsealed(sealed, *r);
  // The computed digest is compared as text, so an upper-case copy of the right digest fails here.
  if (digest("", sealed) != r->ReceiptDigest) return failf("receipt: digest verification failed");
  insertReceiptDigest(sealed, at, r->ReceiptDigest);
  // Re-serializing the sealed form and comparing bytes catches extra white space, a trailing
  // newline or another member order.
  if (sealed != bytes) return failf("receipt: bytes are not canonical JSON");
  return {};
}

}  // namespace zskill::receipt
