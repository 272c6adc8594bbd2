// The messages exchanged with skill programs: what a program prints, request and response envelopes, the replay
// journal, and the strict reading of program output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/json/record.h"

namespace zskill::protocol {

// The protocol identifier every request envelope carries.
inline constexpr char ProtocolVersion[] = "zelvo.v1";

// OutputKind: what a program output holds.
using OutputKind = std::string;
inline constexpr char OutputRequest[] = "request";
inline constexpr char OutputTerminal[] = "terminal";
inline constexpr char OutputDiverged[] = "diverged";

// OpKind: the kind of one requested operation.
using OpKind = std::string;
inline constexpr char OpAskUser[] = "ask_user";
inline constexpr char OpAgentTask[] = "agent_task";
inline constexpr char OpRunCommand[] = "run_command";

// TerminalStatus: how a run ended.
using TerminalStatus = std::string;
inline constexpr char StatusCompleted[] = "completed";
inline constexpr char StatusBlocked[] = "blocked";
inline constexpr char StatusRefused[] = "refused";
inline constexpr char StatusRequirementFailed[] = "requirement_failed";

bool knownOpKind(std::string_view kind);
bool knownTerminalStatus(std::string_view status);

// True when text is "sha256:" followed by 64 hexadecimal digits of either case.
bool validDigest(std::string_view text);

struct SkillRef {
  std::string Name;
  std::string Version;
  std::string Digest;

  bool operator==(const SkillRef&) const = default;
  static const json::Fields<SkillRef>& jsonFields();
};

struct Request {
  std::string ID;
  OpKind Kind;
  json::Raw Payload;       // written as null when empty
  json::Raw OutputSchema;  // a JSON Schema; omitted when empty

  bool operator==(const Request&) const = default;
  static const json::Fields<Request>& jsonFields();
};

struct RequestEnvelope {
  std::string Protocol;
  std::string RunID;
  SkillRef Skill;
  std::int64_t Sequence = 0;
  protocol::Request Request;

  // The envelope checks of a request output; the message of a failure is the refusal's reason.
  Status validate() const;

  bool operator==(const RequestEnvelope&) const = default;
  static const json::Fields<RequestEnvelope>& jsonFields();
};

struct TerminalOutcome {
  TerminalStatus Status;
  json::Raw Result;
  std::string Reason;

  bool operator==(const TerminalOutcome&) const = default;
  static const json::Fields<TerminalOutcome>& jsonFields();
};

struct Divergence {
  std::int64_t Sequence = 0;
  std::string Expected;
  std::string Got;
  std::string Detail;

  bool operator==(const Divergence&) const = default;
  static const json::Fields<Divergence>& jsonFields();
};

struct Requirement {
  std::string Claim;
  bool Passed = false;
  std::string EvidenceDigest;

  bool operator==(const Requirement&) const = default;
  static const json::Fields<Requirement>& jsonFields();
};

struct ProgramOutput {
  OutputKind Type;
  std::optional<RequestEnvelope> Envelope;
  std::optional<TerminalOutcome> Terminal;
  std::optional<protocol::Divergence> Divergence;
  std::vector<Requirement> Requirements;

  // The checks that follow the reading, in order; the first failure's message is the refusal's reason.
  Status validate() const;

  bool operator==(const ProgramOutput&) const = default;
  static const json::Fields<ProgramOutput>& jsonFields();
};

struct ResponseEnvelope {
  std::string RunID;
  std::int64_t Sequence = 0;
  std::string RequestID;
  std::string Status;  // "completed" results are checked against the request's output schema
  json::Raw Result;    // written as null when empty

  bool operator==(const ResponseEnvelope&) const = default;
  static const json::Fields<ResponseEnvelope>& jsonFields();
};

struct RunCommandPayload {
  std::string Command;
  std::int64_t TimeoutSeconds = 0;

  bool operator==(const RunCommandPayload&) const = default;
  static const json::Fields<RunCommandPayload>& jsonFields();
};

struct CommandResult {
  std::int64_t ExitCode = 0;
  std::string Stdout;
  std::string Stderr;
  bool TimedOut = false;

  bool operator==(const CommandResult&) const = default;
  static const json::Fields<CommandResult>& jsonFields();
};

struct JournalEntry {
  protocol::Request Request;
  ResponseEnvelope Response;

  bool operator==(const JournalEntry&) const = default;
  static const json::Fields<JournalEntry>& jsonFields();
};

struct Journal {
  std::string RunID;
  SkillRef Skill;
  std::vector<JournalEntry> Entries;  // never omitted: an empty history is []

  bool operator==(const Journal&) const = default;
  static const json::Fields<Journal>& jsonFields();
};

// A program output that cannot be accepted: an error of kind ErrorKind::InvalidProgramOutput whose fields are the
// reason text (std::string) and whose message is "invalid program output: " and the reason.
Error InvalidProgramOutputError(std::string reason);

// The reason of the InvalidProgramOutputError in err or among its causes; nullptr when there is none.
const std::string* invalidProgramOutputReason(const Error& err);

// The only reader of program output: one value read strictly, nothing but white space after it, then validated.
// Every failure is an InvalidProgramOutputError.
Result<ProgramOutput> DecodeProgramOutput(std::string_view output);

}  // namespace zskill::protocol
