/*
 * Defines the JSON field tables of the protocol records, the checks that decide whether a decoded
 * program output is acceptable, and DecodeProgramOutput, which turns a program's output text into
 * a ProgramOutput. Decoding runs in three stages: parse and strictly decode the first JSON value,
 * refuse anything but white space after it, then run ProgramOutput::validate, which calls
 * RequestEnvelope::validate for request outputs. Each refusal from any stage is wrapped by
 * InvalidProgramOutputError, so callers see one error kind and can read the bare reason back with
 * invalidProgramOutputReason.
 */
#include "internal/protocol/types.h"

#include <fmt/format.h>

#include "internal/base/quote.h"

namespace zskill::protocol {

using json::field;
using json::Fields;
using json::Omit;

// The only operation kinds RequestEnvelope::validate lets a request carry.
bool knownOpKind(std::string_view kind) {
  return kind == OpAskUser || kind == OpAgentTask || kind == OpRunCommand;
}

// The four statuses ProgramOutput::validate accepts in a terminal outcome.
bool knownTerminalStatus(std::string_view status) {
  return status == StatusCompleted || status == StatusBlocked || status == StatusRefused ||
         status == StatusRequirementFailed;
}

bool validDigest(std::string_view text) {
  static constexpr std::string_view prefix = "sha256:";
  // 71 characters in all, 7 for the prefix plus 64 digits; checking the length first limits the
  // loop to exactly those 64 characters.
  if (text.size() != prefix.size() + 64 || !text.starts_with(prefix)) return false;
  for (char c : text.substr(prefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

const Fields<SkillRef>& SkillRef::jsonFields() {
  // version is the only member flagged Omit::Empty; RequestEnvelope::validate separately requires
  // a non-empty name and a well-formed digest.
  static const Fields<SkillRef> f{field("name", &SkillRef::Name), field("version", &SkillRef::Version, Omit::Empty),
                                  field("digest", &SkillRef::Digest)};
  return f;
}

const Fields<Request>& Request::jsonFields() {
  // output_schema is flagged Omit::Empty, in line with validate and the request key bytes, where
  // an empty schema counts as absent.
  static const Fields<Request> f{field("id", &Request::ID), field("kind", &Request::Kind),
                                 field("payload", &Request::Payload),
                                 field("output_schema", &Request::OutputSchema, Omit::Empty)};
  return f;
}

const Fields<RequestEnvelope>& RequestEnvelope::jsonFields() {
  static const Fields<RequestEnvelope> f{
      field("protocol", &RequestEnvelope::Protocol), field("run_id", &RequestEnvelope::RunID),
      field("skill", &RequestEnvelope::Skill), field("sequence", &RequestEnvelope::Sequence),
      field("request", &RequestEnvelope::Request)};
  return f;
}

const Fields<TerminalOutcome>& TerminalOutcome::jsonFields() {
  static const Fields<TerminalOutcome> f{field("status", &TerminalOutcome::Status),
                                         field("result", &TerminalOutcome::Result, Omit::Empty),
                                         field("reason", &TerminalOutcome::Reason, Omit::Empty)};
  return f;
}

const Fields<Divergence>& Divergence::jsonFields() {
  static const Fields<Divergence> f{field("sequence", &Divergence::Sequence),
                                    field("expected_digest", &Divergence::Expected),
                                    field("got_digest", &Divergence::Got),
                                    field("detail", &Divergence::Detail, Omit::Empty)};
  return f;
}

const Fields<Requirement>& Requirement::jsonFields() {
  static const Fields<Requirement> f{field("claim", &Requirement::Claim), field("passed", &Requirement::Passed),
                                     field("evidence_digest", &Requirement::EvidenceDigest, Omit::Empty)};
  return f;
}

const Fields<ProgramOutput>& ProgramOutput::jsonFields() {
  // The three variants are all flagged Omit::Empty; validate then requires that exactly one is
  // present and that it matches type.
  static const Fields<ProgramOutput> f{field("type", &ProgramOutput::Type),
                                       field("envelope", &ProgramOutput::Envelope, Omit::Empty),
                                       field("terminal", &ProgramOutput::Terminal, Omit::Empty),
                                       field("divergence", &ProgramOutput::Divergence, Omit::Empty),
                                       field("requirements", &ProgramOutput::Requirements, Omit::Empty)};
  return f;
}

const Fields<ResponseEnvelope>& ResponseEnvelope::jsonFields() {
  static const Fields<ResponseEnvelope> f{
      field("run_id", &ResponseEnvelope::RunID), field("sequence", &ResponseEnvelope::Sequence),
      field("request_id", &ResponseEnvelope::RequestID), field("status", &ResponseEnvelope::Status),
      field("result", &ResponseEnvelope::Result)};
  return f;
}

const Fields<RunCommandPayload>& RunCommandPayload::jsonFields() {
  static const Fields<RunCommandPayload> f{field("command", &RunCommandPayload::Command),
                                           field("timeout_seconds", &RunCommandPayload::TimeoutSeconds, Omit::Empty)};
  return f;
}

const Fields<CommandResult>& CommandResult::jsonFields() {
  static const Fields<CommandResult> f{field("exit_code", &CommandResult::ExitCode),
                                       field("stdout", &CommandResult::Stdout),
                                       field("stderr", &CommandResult::Stderr),
                                       field("timed_out", &CommandResult::TimedOut, Omit::Empty)};
  return f;
}

const Fields<JournalEntry>& JournalEntry::jsonFields() {
  static const Fields<JournalEntry> f{field("request", &JournalEntry::Request),
                                      field("response", &JournalEntry::Response)};
  return f;
}

const Fields<Journal>& Journal::jsonFields() {
  static const Fields<Journal> f{field("run_id", &Journal::RunID), field("skill", &Journal::Skill),
                                 field("entries", &Journal::Entries)};
  return f;
}

Status RequestEnvelope::validate() const {
  // Checks run in this order and stop at the first failure, so an envelope with a wrong protocol
  // reports only that, whatever else is absent.
  if (Protocol != ProtocolVersion) return failf("request protocol must be {}", base::quote(ProtocolVersion));
  if (RunID.empty() || Skill.Name.empty() || !validDigest(Skill.Digest))
    return failf("request run and skill identity are incomplete");
  // Sequence numbers start at 1; zero and negatives are refused.
  if (Sequence <= 0 || Request.ID.empty()) return failf("request sequence and id are required");
  if (!knownOpKind(Request.Kind)) return failf("unknown operation kind {}", base::quote(Request.Kind));
  // The payload is required and must be valid JSON; the output schema may be empty but, when
  // given, must be valid too.
  if (Request.Payload.empty() || !json::valid(Request.Payload.text)) return failf("request payload must be valid JSON");
  if (!Request.OutputSchema.empty() && !json::valid(Request.OutputSchema.text))
    return failf("request output schema must be valid JSON");
  return {};
}

Status ProgramOutput::validate() const {
  // Counted before the type is examined: an output carrying both envelope and terminal is refused
  // with a count of 2 even when its type is known.
  int present = int(Envelope.has_value()) + int(Terminal.has_value()) + int(Divergence.has_value());
  if (present != 1) return failf("expected exactly one variant payload, got {}", present);
  // After the count, the one present variant must be the one the type names: a terminal type
  // carrying only an envelope has a count of 1 but fails with "terminal output requires terminal".
  if (Type == OutputRequest) {
    if (!Envelope) return failf("request output requires envelope");
    if (auto st = Envelope->validate(); !st) return st;
  } else if (Type == OutputTerminal) {
    if (!Terminal) return failf("terminal output requires terminal");
    if (!knownTerminalStatus(Terminal->Status))
      return failf("unknown terminal status {}", base::quote(Terminal->Status));
  } else if (Type == OutputDiverged) {
    if (!Divergence) return failf("diverged output requires divergence");
    if (Divergence->Sequence <= 0) return failf("divergence sequence must be positive");
    if (!validDigest(Divergence->Expected) || !validDigest(Divergence->Got))
      return failf("divergence digests must be sha256 digests");
  } else {
    return failf("unknown output type {}", base::quote(Type));
  }
  // Requirements are checked whatever the output type; an empty evidence digest is allowed, a
  // non-empty one must be well formed.
  for (const auto& r : Requirements) {
    if (r.Claim.empty()) return failf("requirement claim must not be empty");
    if (!r.EvidenceDigest.empty() && !validDigest(r.EvidenceDigest))
      return failf("requirement evidence must be a sha256 digest");
  }
  return {};
}

Error InvalidProgramOutputError(std::string reason) {
  // The prefixed text becomes the message, and the bare reason is stored as the typed payload so
  // invalidProgramOutputReason can return it without the prefix.
  std::string message = "invalid program output: " + reason;
  return Error::typed(ErrorKind::InvalidProgramOutput, std::move(message), std::move(reason));
}

const std::string* invalidProgramOutputReason(const Error& err) {
  // Returns null when err holds no error of this kind, letting callers tell these refusals from
  // other failures.
  const Error* e = err.find(ErrorKind::InvalidProgramOutput);
  return e ? e->fields<std::string>() : nullptr;
}

namespace {
// A record that declares no members: what may follow a program output without being refused as a reading error.
struct NoMembers {
  static const Fields<NoMembers>& jsonFields() {
    static const Fields<NoMembers> f{};
    return f;
  }
};
}  // namespace

Result<ProgramOutput> DecodeProgramOutput(std::string_view output) {
  std::size_t pos = 0;
  // pos is passed on so the trailing check below starts where the first value ended.
  auto v = json::parseAt(output, pos);
  if (!v) return fail(InvalidProgramOutputError(v.error().message()));
  ProgramOutput out;
  // A decode failure of the first value is reported before any trailing text or validation is
  // looked at.
  if (auto st = json::decodeValue(output, *v, out, json::Mode::Strict); !st)
    return fail(InvalidProgramOutputError(st.error().message()));
  // Only white space may follow the first value. Otherwise the second value is parsed and decoded
  // into NoMembers, so a trailing value that does not parse or decode is refused with that error;
  // one that reads cleanly is refused as "multiple JSON values".
  if (json::skipSpace(output, pos) < output.size()) {
    auto second = json::parseAt(output, pos);
    if (!second) return fail(InvalidProgramOutputError(second.error().message()));
    NoMembers empty;
    if (auto st = json::decodeValue(output, *second, empty, json::Mode::Strict); !st)
      return fail(InvalidProgramOutputError(st.error().message()));
    return fail(InvalidProgramOutputError("multiple JSON values"));
  }
  // Validation runs last, so for text with two values the trailing-value refusal takes precedence
  // over any validation failure of the first.
  if (auto st = out.validate(); !st) return fail(InvalidProgramOutputError(st.error().message()));
  return out;
}

}  // namespace zskill::protocol
