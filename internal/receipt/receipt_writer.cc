// The canonical bytes of a receipt written straight from its members, in one pass into one buffer. They are the
// bytes the generic path gives (the ordinary writer, read back, written canonically): member names in their
// canonical order (all ASCII, so byte order), the same omissions, and strings as the ordinary writer makes them
// valid UTF-8 (each byte outside a well-formed sequence becomes U+FFFD), escaped as the canonical writer escapes.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/json/utf8.h"
#include "internal/receipt/canonical.h"
#include "internal/receipt/model.h"

namespace zskill::receipt {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Writes the members of one object in canonical order; the caller names them in that order.
class ObjectWriter {
 public:
  // The opening brace is written on construction and the closing brace in the destructor, so all
  // of an object's members must be written while the writer is in scope. A nested writer on the
  // same buffer closes before its parent, as with source_digest.
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ~ObjectWriter() { out_ += '}'; }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // The name must be plain ASCII without characters that need escaping.
  std::string& key(std::string_view name) {
    // A comma goes before every member but the first. The buffer is returned so the caller appends
    // the value right after the colon.
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += name;
    out_ += "\":";
    return out_;
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// A string as the ordinary writer makes it valid UTF-8 (each byte outside a well-formed sequence becomes U+FFFD),
// in canonical form.
void text(std::string& out, std::string_view s) {
  // The first pass finds the first byte that starts no well-formed sequence. ASCII bytes advance
  // by one, other bytes by the length decode reports, and a zero length stops the scan.
  std::size_t i = 0;
  for (char32_t cp; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) ++i;
    else if (const std::size_t len = json::utf8::decode(s.substr(i), cp)) i += len;
    else break;
  }
  // A fully valid string goes to the canonical escaper as it is, with no copy.
  if (i == s.size()) return appendCanonicalString(out, s);
  // Otherwise the valid prefix is copied and the rest is rebuilt. For example, "a\xFFb" keeps "a",
  // turns 0xFF into U+FFFD, then keeps "b".
  std::string valid(s.substr(0, i));
  for (char32_t cp; i < s.size();) {
    const std::size_t len = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : json::utf8::decode(s.substr(i), cp);
    // Only the one byte at which decoding failed is replaced, and decoding resumes at the next
    // byte, so each failing byte gets its own U+FFFD.
    if (len == 0) {
      valid += kReplacement;
      ++i;
    } else {
      valid.append(s.substr(i, len));
      i += len;
    }
  }
  appendCanonicalString(out, valid);
}

void integer(std::string& out, std::int64_t n) {
  // 24 bytes exceed the longest int64 text, "-9223372036854775808" at 20 characters, so to_chars
  // has room for every value and its error code is left unchecked.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void boolean(std::string& out, bool b) { out += b ? "true" : "false"; }

// Members omitted when empty.
void text(ObjectWriter& o, std::string_view name, std::string_view s) {
  if (!s.empty()) text(o.key(name), s);
}
void integer(ObjectWriter& o, std::string_view name, const std::optional<std::int64_t>& n) {
  if (n) integer(o.key(name), *n);
}
void flag(ObjectWriter& o, std::string_view name, bool b) {
  if (b) boolean(o.key(name), true);
}

template <class X, class Write>
void list(std::string& out, const List<X>& xs, Write write) {
  // A list flagged null with no elements is written as null. A null-flagged list that has elements
  // is written as an array, and an empty list without the flag as [].
  if (xs.null && xs.empty()) {
    out += "null";
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < xs.size(); ++i) {
    if (i > 0) out += ',';
    write(out, xs[i]);
  }
  out += ']';
}

// Each write overload emits one type's members in byte order of their names, so a new member's
// call must go at its sorted position.
void write(std::string& out, const JournalBinding& j) {
  ObjectWriter o(out);
  text(o.key("head_digest"), j.HeadDigest);
  integer(o.key("head_sequence"), j.HeadSequence);
  text(o.key("run_id"), j.RunID);
}

void write(std::string& out, const RunIdentity& r) {
  ObjectWriter o(out);
  text(o.key("id"), r.ID);
  text(o, "input_digest", r.InputDigest);
}

void write(std::string& out, const SkillIdentity& s) {
  ObjectWriter o(out);
  text(o, "binding_digest", s.BindingDigest);
  text(o.key("name"), s.Name);
  // source_digest is present only when the optional is set. Its nested writer closes its brace at
  // the end of this block, before version is written.
  if (s.SourceDigest) {
    ObjectWriter p(o.key("source_digest"));
    text(p.key("profile"), s.SourceDigest->Profile);
    text(p.key("value"), s.SourceDigest->Value);
  }
  text(o, "version", s.Version);
}

void write(std::string& out, const RuntimeIdentity& r) {
  ObjectWriter o(out);
  // compatible is written only when the optional holds a value, and then false is written as well,
  // unlike with flag.
  if (r.Compatible) boolean(o.key("compatible"), *r.Compatible);
  text(o, "required_version", r.RequiredVersion);
  text(o, "supervisor_version", r.SupervisorVersion);
}

void write(std::string& out, const TimingSummary& t) {
  ObjectWriter o(out);
  flag(o, "clock_anomaly", t.ClockAnomaly);
  integer(o, "elapsed_ms", t.ElapsedMS);
  text(o, "ended_at", t.EndedAt);
  text(o.key("last_observed_at"), t.LastObservedAt);
  text(o.key("started_at"), t.StartedAt);
}

void write(std::string& out, const OperationObservation& op) {
  ObjectWriter o(out);
  flag(o, "clock_anomaly", op.ClockAnomaly);
  text(o, "completed_at", op.CompletedAt);
  integer(o, "elapsed_ms", op.ElapsedMS);
  text(o.key("kind"), op.Kind);
  text(o.key("operation_key_digest"), op.OperationKeyDigest);
  text(o.key("requested_at"), op.RequestedAt);
  text(o, "result_digest", op.ResultDigest);
  integer(o.key("sequence"), op.Sequence);
}

void write(std::string& out, const OperationSummary& s) {
  ObjectWriter o(out);
  integer(o.key("completed"), s.Completed);
  text(o.key("kind"), s.Kind);
  integer(o.key("requested"), s.Requested);
  integer(o.key("total_elapsed_ms"), s.TotalElapsedMS);
}

void write(std::string& out, const OutcomeSummary& s) {
  ObjectWriter o(out);
  text(o, "failure_code", s.FailureCode);
  text(o.key("phase"), s.Phase);
  text(o, "result_digest", s.ResultDigest);
  text(o, "terminal_cause", s.TerminalCause);
  text(o, "terminal_disposition", s.TerminalDisposition);
}

void write(std::string& out, const RequirementOutcome& r) {
  ObjectWriter o(out);
  text(o.key("claim_digest"), r.ClaimDigest);
  text(o, "evidence_digest", r.EvidenceDigest);
  text(o.key("outcome"), r.Outcome);
}

void write(std::string& out, const ResponseRejectionSummary& r) {
  ObjectWriter o(out);
  integer(o.key("count"), r.Count);
  text(o.key("reason"), r.Reason);
}

void write(std::string& out, const DivergenceOutcome& d) {
  ObjectWriter o(out);
  text(o.key("expected_digest"), d.Expected);
  text(o.key("got_digest"), d.Got);
  integer(o.key("sequence"), d.Sequence);
}

void write(std::string& out, const ExperimentContext& e) {
  ObjectWriter o(out);
  text(o, "baseline_variant_id", e.BaselineVariantID);
  text(o, "cohort_id", e.CohortID);
  text(o.key("experiment_id"), e.ExperimentID);
  text(o, "parent_skill_version", e.ParentSkillVersion);
  text(o.key("role"), e.Role);
  text(o.key("variant_id"), e.VariantID);
}

template <class X>
void writeList(std::string& out, const List<X>& xs) {
  // The lambda picks the write overload for the element type, so a list of any type with such an
  // overload can be written.
  list(out, xs, [](std::string& o, const X& x) { write(o, x); });
}

}  // namespace

// Writes the receipt without receipt_digest and returns the offset where that member belongs. The
// closing brace is appended when o is destroyed on return, after the offset is taken.
std::size_t appendCanonicalUnsealed(std::string& out, const RunReceipt& r) {
  std::size_t digestAt = 0;
  ObjectWriter o(out);
  writeList(o.key("divergences"), r.Divergences);
  if (r.Experiment) write(o.key("experiment"), *r.Experiment);
  write(o.key("journal"), r.Journal);
  text(o.key("kind"), r.Kind);
  writeList(o.key("operation_summaries"), r.OperationSummaries);
  writeList(o.key("operations"), r.Operations);
  write(o.key("outcome"), r.Outcome);
  digestAt = out.size();  // "receipt_digest" sorts between "outcome" and "requirements"
  writeList(o.key("requirements"), r.Requirements);
  writeList(o.key("response_rejections"), r.ResponseRejections);
  write(o.key("run"), r.Run);
  if (r.Runtime) write(o.key("runtime"), *r.Runtime);
  text(o.key("schema"), r.Schema);
  write(o.key("skill"), r.Skill);
  write(o.key("timing"), r.Timing);
  return digestAt;
}

void insertReceiptDigest(std::string& bytes, std::size_t at, std::string_view digest) {
  // The leading comma is needed because divergences is always written first, so the insertion
  // point never directly follows the opening brace. The inserted member lands just before
  // ",\"requirements\"", whose comma key already added.
  std::string member = ",\"receipt_digest\":";
  text(member, digest);
  bytes.insert(at, member);
}

Result<std::string> CanonicalBytes(const RunReceipt& r) {
  std::string out;
  const std::size_t at = appendCanonicalUnsealed(out, r);
  // An empty digest leaves the receipt unsealed with no receipt_digest member, just as empty
  // strings are omitted elsewhere.
  if (!r.ReceiptDigest.empty()) insertReceiptDigest(out, at, r.ReceiptDigest);
  return out;
}

}  // namespace zskill::receipt
