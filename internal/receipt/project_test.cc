/*
 * Tests the projection of run logs into receipts. It checks the refusals and their exact messages,
 * the outcome phase of each kind of log, the timing, operation, summary and rejection details of a
 * full run, very long durations, the golden canonical bytes and digest, and that a log projects
 * the same whatever was projected before it. Most tests build events in memory with the builder
 * helpers and toEvents, whose defaults agree, so O and S form a valid opening pair. Two tests
 * parse a real JSON-lines log.
 */
#include "internal/receipt/project.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/time.h"
#include "internal/json/record.h"
#include "internal/protocol/types.h"
#include "internal/receipt/canonical.h"
#include "internal/receipt/testdata.h"
#include "internal/runlog/log.h"

namespace zskill::receipt {
namespace {

using testdata::hexDigest;

// Digests made by hexDigest from one repeated character: IN for the input, SK for the skill
// binding and source, SK2 for a second binding.
const std::string IN = hexDigest('b');
const std::string SK = hexDigest('c');
const std::string SK2 = hexDigest('d');

// One event: type, data and time; seq 0 means "its position".
struct Ev {
  std::string type;
  std::string data;
  // Empty means timeAt of the event's position; "none" leaves the time unset.
  std::string at = "";
  // Zero gives position plus one, the valid sequence; any other value tests the sequence check.
  std::int64_t seq = 0;
};

// Builds run.opened data whose defaults match started(), so the pair passes the identity checks;
// experiment is inserted as raw JSON.
std::string opened(const std::string& supervisor = "0.6.0", const std::string& input = IN,
                   const std::string& experiment = "null") {
  return R"({"experiment":)" + experiment + R"(,"input_digest":")" + input +
         R"(","run_id":"run-1","skill_name":"demo","supervisor_version":")" + supervisor + R"("})";
}
// Builds run.started data with SK as both the binding and the source digest, under profile v1.
std::string started(const std::string& supervisor = "0.6.0", const std::string& required = "0.6.0",
                    const std::string& runID = "run-1", const std::string& skill = "demo",
                    const std::string& input = IN, const std::string& experiment = "null") {
  return R"({"experiment":)" + experiment + R"(,"input_digest":")" + input + R"(","required_zelvo_version":")" +
         required + R"(","run_id":")" + runID + R"(","skill":{"name":")" + skill + R"(","version":"1.0.0","digest":")" +
         SK + R"("},"source_digest":")" + SK + R"(","source_digest_profile":"zelvo.skill-source.v1","supervisor_version":")" +
         supervisor + R"("})";
}
// Builds operation.requested envelope data; a different runID or digestText makes a conflicting
// request.
std::string requested(int seq, const std::string& id = "q1", const std::string& kind = "ask_user",
                      const std::string& digestText = SK, const std::string& runID = "run-1") {
  return R"({"protocol":"zelvo.v1","run_id":")" + runID + R"(","skill":{"name":"demo","digest":")" + digestText +
         R"("},"sequence":)" + std::to_string(seq) + R"(,"request":{"id":")" + id + R"(","kind":")" + kind +
         R"(","payload":{"q":"?"}}})";
}
// Builds operation.completed data; result is raw JSON, and an empty resultDigest makes the
// projection hash the result.
std::string completed(int seq, const std::string& id = "q1", const std::string& result = R"({"value":"x"})",
                      const std::string& resultDigest = "") {
  return R"({"request_id":")" + id + R"(","result":)" + result + R"(,"result_digest":")" + resultDigest +
         R"(","sequence":)" + std::to_string(seq) + "}";
}

// Second i of a fixed minute, so events at later positions have later times; it holds for i below
// 60.
std::string timeAt(int i) { return "2026-08-20T10:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "Z"; }

// Turns Ev values into runlog events, filling in sequences and times; any time other than "none"
// must parse.
std::vector<runlog::Event> toEvents(const std::vector<Ev>& evs) {
  std::vector<runlog::Event> out;
  for (std::size_t i = 0; i < evs.size(); ++i) {
    runlog::Event e;
    e.Seq = evs[i].seq ? evs[i].seq : static_cast<std::int64_t>(i) + 1;
    e.Type = evs[i].type;
    std::string at = evs[i].at.empty() ? timeAt(static_cast<int>(i)) : evs[i].at;
    if (at != "none") e.At = *base::parseRFC3339(at);
    e.Data.text = evs[i].data;
    out.push_back(std::move(e));
  }
  return out;
}

// Projects with the fixed bytes "log bytes", so the head digest is the digest of those nine bytes.
Result<RunReceipt> project(const std::vector<Ev>& evs) { return Project("log bytes", toEvents(evs)); }

// Gives "ok" or the error message, so refusals are compared by text.
std::string errorOf(const std::vector<Ev>& evs) {
  auto r = project(evs);
  return r ? "ok" : r.error().message();
}

// A valid opening and start that most logs below begin with.
const Ev O{"run.opened", opened()};
const Ev S{"run.started", started()};

// Each case is a log together with the message of the first rule it breaks.
TEST(Project, Refusals) {
  protocol::RequestEnvelope env;
  // The reader's own message for a string where a number is wanted, so the case does not hard-code
  // the JSON reader's wording.
  std::string readerError = json::decode(R"({"sequence":"1"})", env).error().message();
  struct Case {
    std::string name;
    std::vector<Ev> events;
    std::string want;
  };
  // The cases cover the sequence and time checks, the first-event and duplicate rules, identity
  // changes at start, the run-start ordering of every event type, request and completion
  // conflicts, the terminal rule (checked before the type), a decoding error, finish's identity
  // checks, and errors from experiment validation and sealing. An operation of an unknown kind
  // passes folding and fails only when the receipt is sealed.
  const std::vector<Case> cases = {
      {"sequence gap", {O, {"run.started", started(), "", 3}}, "receipt: event sequence 3, want 2"},
      {"no timestamp", {O, {"run.started", started(), "none"}}, "receipt: event 2 has no timestamp"},
      {"opened second", {S, O}, "receipt: run.opened must be the first event"},
      {"opened twice", {O, O}, "receipt: run.opened must be the first event"},
      {"started twice", {O, S, S}, "receipt: duplicate run.started event"},
      {"run id changes", {O, {"run.started", started("0.6.0", "0.6.0", "run-2")}},
       "receipt: run identity changed from run-1 to run-2"},
      {"skill changes", {O, {"run.started", started("0.6.0", "0.6.0", "run-1", "other")}},
       "receipt: skill identity changed from demo to other"},
      {"input digest changes", {O, {"run.started", started("0.6.0", "0.6.0", "run-1", "demo", hexDigest('e'))}},
       "receipt: input digest changed at run start"},
      {"initialization failure after start", {O, S, {"run.initialization_failed", R"({"code":"runner_missing"})"}},
       "receipt: initialization failure has invalid ordering"},
      {"initialization failure without opening", {{"run.initialization_failed", R"({"code":"runner_missing"})"}},
       "receipt: initialization failure has invalid ordering"},
      {"operation before start", {O, {"operation.requested", requested(1)}}, "receipt: operation precedes run start"},
      {"operation of another run", {O, S, {"operation.requested", requested(1, "q1", "ask_user", SK, "run-9")}},
       "receipt: operation sequence 1 has a different run id"},
      {"operation of another binding", {O, S, {"operation.requested", requested(1, "q1", "ask_user", SK2)}},
       "receipt: operation sequence 1 has a different skill binding"},
      {"operation with the old binding after a migration",
       {O, S, {"digest.migrated", R"({"from":")" + SK + R"(","to":")" + SK2 + R"("})"}, {"operation.requested", requested(1)}},
       "receipt: operation sequence 1 has a different skill binding"},
      {"operation sequence repeated", {O, S, {"operation.requested", requested(1)}, {"operation.requested", requested(1, "q2")}},
       "receipt: duplicate operation sequence 1"},
      {"completion without request", {O, S, {"operation.completed", completed(1)}},
       "receipt: completion at sequence 1 has no request"},
      {"completion twice",
       {O, S, {"operation.requested", requested(1)}, {"operation.completed", completed(1)}, {"operation.completed", completed(1)}},
       "receipt: duplicate completion at sequence 1"},
      {"completion of another request", {O, S, {"operation.requested", requested(1)}, {"operation.completed", completed(1, "q2")}},
       "receipt: completion at sequence 1 has a different request id"},
      {"execution failure before start", {O, {"execution.failed", R"({"code":"execution_failed"})"}},
       "receipt: execution failure precedes run start"},
      {"divergence before start", {O, {"replay.diverged", "{}"}}, "receipt: divergence precedes run start"},
      {"requirement before start", {O, {"requirement.passed", "{}"}}, "receipt: requirement precedes run start"},
      {"completion before start", {O, {"run.completed", "{}"}}, "receipt: completion precedes run start"},
      {"blocked before start", {O, {"run.blocked", "{}"}}, "receipt: blocked terminal precedes run start"},
      {"refusal before start", {O, {"run.refused", "{}"}}, "receipt: refusal precedes run start"},
      {"rejection before start", {O, {"response.rejected", "{}"}}, "receipt: response rejection precedes run start"},
      {"migration before start", {O, {"digest.migrated", "{}"}}, "receipt: digest migration precedes run start"},
      {"event after a terminal event", {O, S, {"run.completed", "{}"}, {"operation.requested", requested(1)}},
       "receipt: event 4 follows a terminal event"},
      {"rejection after an initialization failure",
       {O, {"run.initialization_failed", R"({"code":"runner_missing","phase":"initialize"})"},
        {"response.rejected", R"({"reason":"run-closed"})"}},
       "receipt: response rejection precedes run start"},
      {"unknown type", {O, S, {"run.paused", "{}"}}, "receipt: unsupported journal event type \"run.paused\""},
      {"the terminal rule comes before the type", {O, S, {"run.refused", "{}"}, {"run.paused", "{}"}},
       "receipt: event 4 follows a terminal event"},
      {"data that does not decode", {O, S, {"operation.requested", R"({"sequence":"1"})"}}, readerError},
      {"opening alone", {O}, "receipt: started run has no binding digest"},
      {"no run identity", {{"run.started", started("0.6.0", "0.6.0", "")}}, "receipt: journal has no run identity"},
      {"no skill identity", {{"run.started", started("0.6.0", "0.6.0", "run-1", "")}},
       "receipt: journal has no skill identity"},
      {"invalid experiment", {{"run.opened", opened("0.6.0", IN, R"({"experiment_id":"e","variant_id":"v","role":"Base"})")}, S},
       "receipt: invalid experiment context: experiment role must be baseline or candidate"},
      {"operation of another kind fails sealing", {O, S, {"operation.requested", requested(1, "q1", "shell")}},
       "receipt: invalid operation observation"},
      {"initialization failure without code", {O, {"run.initialization_failed", "{}"}}, "receipt: failure phase has no code"},
      {"unknown failure code", {O, S, {"execution.failed", R"({"code":"boom"})"}}, "receipt: invalid failure code"},
  };
  // Each failing case is named in the test output.
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.events), c.want) << c.name;

  // Empty events and empty bytes are refused before any event is folded.
  EXPECT_EQ(Project("bytes", {}).error().message(), "receipt: journal is empty");
  EXPECT_EQ(Project("", toEvents({O, S})).error().message(), "receipt: journal bytes are empty");
  // Empty data on run.started fails with the reader's end-of-input message.
  auto noData = toEvents({O, S});
  noData[1].Data.text.clear();
  std::string endOfInput = json::decode("", env).error().message();
  EXPECT_EQ(Project("bytes", noData).error().message(), endOfInput);
}

// Checks the phase, failure code, disposition and cause that finish derives for logs that stop at
// different points.
TEST(Project, Phases) {
  const Ev req1{"operation.requested", requested(1)};
  const Ev done1{"operation.completed", completed(1)};
  const Ev req2{"operation.requested", requested(2, "q2")};
  const Ev execFailed{"execution.failed", R"({"code":"subprocess_failed"})"};
  const Ev diverged{"replay.diverged", R"({"sequence":1,"expected_digest":")" + SK + R"(","got_digest":")" + SK2 + R"("})"};
  const Ev passed{"requirement.passed", R"({"claim":"tests pass","passed":true})"};
  const Ev failedReq{"requirement.failed", R"({"claim":"tests pass","passed":false})"};
  struct Case {
    std::string name;
    std::vector<Ev> events;
    std::string phase, failureCode, disposition, cause;
  };
  // The cases show the phase precedence. A pending request is judged by the highest sequence only.
  // A failure code is replaced by a later one, kept through a requirement and cleared by a
  // request. A divergence survives a new request but yields to a later failure, and a terminal
  // event outranks a pending failure. run.blocked's cause comes from its data, then from a failed
  // requirement, then from the reason's marker.
  const std::vector<Case> cases = {
      {"initialization failed", {O, {"run.initialization_failed", R"({"code":"runner_missing","phase":"initialize"})"}},
       "initialization_failed", "runner_missing", "", ""},
      {"started", {O, S}, "advancing", "", "", ""},
      {"request pending", {O, S, req1}, "awaiting_response", "", "", ""},
      {"request answered", {O, S, req1, done1}, "advancing", "", "", ""},
      {"highest sequence pending", {O, S, req1, req2, {"operation.completed", completed(1)}}, "awaiting_response", "", "", ""},
      {"execution failed", {O, S, req1, done1, execFailed}, "recoverable_error", "subprocess_failed", "", ""},
      {"later failure code wins", {O, S, execFailed, {"execution.failed", R"({"code":"execution_timeout"})"}},
       "recoverable_error", "execution_timeout", "", ""},
      {"requirement keeps the failure", {O, S, execFailed, passed}, "recoverable_error", "subprocess_failed", "", ""},
      {"a request ends the failure", {O, S, execFailed, req1}, "awaiting_response", "", "", ""},
      {"diverged", {O, S, diverged}, "diverged", "", "", ""},
      {"diverged stays after a new request", {O, S, diverged, req1}, "diverged", "", "", ""},
      {"failure after divergence", {O, S, diverged, execFailed}, "recoverable_error", "subprocess_failed", "", ""},
      {"completed", {O, S, diverged, {"run.completed", R"({"requirements":0,"result":null})"}}, "terminal", "", "completed", "completed"},
      {"refused", {O, S, {"run.refused", R"({"reason":"no"})"}}, "terminal", "", "refused", "refused"},
      {"blocked with its cause", {O, S, failedReq, {"run.blocked", R"({"cause":"blocked","reason":""})"}}, "terminal", "",
       "blocked", "blocked"},
      {"blocked after a failed requirement", {O, S, failedReq, {"run.blocked", R"({"reason":"completion-unproven"})"}},
       "terminal", "", "blocked", "requirement_failed"},
      {"blocked by an unproven completion",
       {O, S, passed, {"run.blocked", R"({"reason":"rejected (completion-unproven): requirement x failed"})"}}, "terminal", "",
       "blocked", "completion_unproven"},
      {"blocked without cause", {O, S, {"run.blocked", R"({"reason":"waiting"})"}}, "terminal", "", "blocked", "blocked"},
      {"terminal beats a pending failure", {O, S, execFailed, {"run.refused", "{}"}}, "terminal", "", "refused", "refused"},
  };
  for (const auto& c : cases) {
    auto r = project(c.events);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->Outcome.Phase, c.phase) << c.name;
    EXPECT_EQ(r->Outcome.FailureCode, c.failureCode) << c.name;
    EXPECT_EQ(r->Outcome.TerminalDisposition, c.disposition) << c.name;
    EXPECT_EQ(r->Outcome.TerminalCause, c.cause) << c.name;
  }
}

// Projects a full run with hand-set times to check every part of the receipt.
TEST(Project, WholeRun) {
  // q1 takes 0.4 ms and the command 2.25 s, while q2 completes a second before it was requested.
  // run.completed at 10:00:10+02:00 is 08:00:10 UTC, before the start. The four rejections come
  // after the end, and the last one has an empty reason.
  auto r = project({
      O,
      S,
      {"operation.requested", requested(1, "q1", "ask_user"), "2026-08-20T10:00:02Z"},
      {"operation.completed", completed(1), "2026-08-20T10:00:02.0004Z"},
      {"operation.requested", requested(2, "c1", "run_command"), "2026-08-20T10:00:03Z"},
      {"operation.completed", completed(2, "c1", R"({"exit_code":0})", hexDigest('7')), "2026-08-20T10:00:05.25Z"},
      {"operation.requested", requested(3, "q2", "ask_user"), "2026-08-20T10:00:06Z"},
      {"operation.completed", completed(3, "q2"), "2026-08-20T10:00:05Z"},
      {"requirement.passed", R"({"claim":"counted","passed":true,"evidence_digest":")" + hexDigest('8') + R"("})"},
      {"requirement.failed", R"({"claim":"checked","passed":false})"},
      {"run.completed", R"({"requirements":2,"result":{"n":3}})", "2026-08-20T10:00:10+02:00"},
      {"response.rejected", R"({"detail":"x","reason":"stale-response"})"},
      {"response.rejected", R"({"detail":"x","reason":"wrong-run"})"},
      {"response.rejected", R"({"detail":"x","reason":"stale-response"})"},
      {"response.rejected", R"({"detail":"x","reason":""})", "2026-08-20T10:00:20.5Z"},
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Journal.RunID, "run-1");
  // Fifteen events make the head sequence.
  EXPECT_EQ(r->Journal.HeadSequence, 15);
  EXPECT_EQ(r->Journal.HeadDigest, digest("", "log bytes"));
  EXPECT_EQ(r->Run.InputDigest, IN);
  EXPECT_EQ(r->Skill.BindingDigest, SK);
  ASSERT_TRUE(r->Skill.SourceDigest);
  EXPECT_EQ(r->Skill.SourceDigest->Profile, "zelvo.skill-source.v1");
  // The supervisor and required versions are both 0.6.0.
  EXPECT_EQ(r->Runtime->Compatible, std::optional<bool>(true));

  EXPECT_EQ(r->Timing.StartedAt, "2026-08-20T10:00:00Z");
  EXPECT_EQ(r->Timing.LastObservedAt, "2026-08-20T10:00:20.5Z");
  EXPECT_EQ(r->Timing.EndedAt, "2026-08-20T08:00:10Z");  // converted to UTC
  EXPECT_FALSE(r->Timing.ElapsedMS);                     // the end lies before the start
  EXPECT_TRUE(r->Timing.ClockAnomaly);

  ASSERT_EQ(r->Operations.size(), 3u);
  const auto& q1 = r->Operations[0];
  EXPECT_EQ(q1.OperationKeyDigest, digest("zelvo.operation.v1", std::string("ask_user") + '\0' + "q1"));
  EXPECT_EQ(q1.CompletedAt, "2026-08-20T10:00:02.0004Z");
  // Less than a millisecond gives an elapsed time of 0.
  EXPECT_EQ(q1.ElapsedMS, std::optional<std::int64_t>(0));
  EXPECT_EQ(q1.ResultDigest, digest("", R"({"value":"x"})"));
  EXPECT_EQ(r->Operations[1].ResultDigest, hexDigest('7'));  // the recorded digest is kept
  // From 10:00:03 to 10:00:05.25.
  EXPECT_EQ(r->Operations[1].ElapsedMS, std::optional<std::int64_t>(2250));
  // Completed at 10:00:05, before its request at 10:00:06, so it gets an anomaly and no elapsed
  // time.
  EXPECT_TRUE(r->Operations[2].ClockAnomaly);
  EXPECT_FALSE(r->Operations[2].ElapsedMS);

  // Only ask_user and run_command appear; agent_task had no request.
  ASSERT_EQ(r->OperationSummaries.size(), 2u);
  EXPECT_EQ(r->OperationSummaries[0].Kind, "ask_user");
  EXPECT_EQ(r->OperationSummaries[0].Requested, 2);
  EXPECT_EQ(r->OperationSummaries[0].Completed, 2);
  // q1's 0 plus nothing from q2, which has no elapsed time.
  EXPECT_EQ(r->OperationSummaries[0].TotalElapsedMS, 0);
  EXPECT_EQ(r->OperationSummaries[1].Kind, "run_command");
  EXPECT_EQ(r->OperationSummaries[1].TotalElapsedMS, 2250);

  ASSERT_EQ(r->Requirements.size(), 2u);
  EXPECT_EQ(r->Requirements[0].Outcome, "passed");
  EXPECT_EQ(r->Requirements[0].ClaimDigest, digest("zelvo.requirement.claim.v1", "counted"));
  EXPECT_EQ(r->Requirements[0].EvidenceDigest, hexDigest('8'));
  EXPECT_EQ(r->Requirements[1].Outcome, "failed");

  EXPECT_EQ(r->Outcome.ResultDigest, digest("", R"({"n":3})"));
  // Two stale-response and one wrong-run, in reason order; the empty reason is not counted.
  ASSERT_EQ(r->ResponseRejections.size(), 2u);
  EXPECT_EQ(r->ResponseRejections[0].Reason, "stale-response");
  EXPECT_EQ(r->ResponseRejections[0].Count, 2);
  EXPECT_EQ(r->ResponseRejections[1].Reason, "wrong-run");
  EXPECT_EQ(r->ResponseRejections[1].Count, 1);

  // The sealed digest is well formed, and the receipt verifies against its canonical bytes.
  ASSERT_TRUE(validDigest(r->ReceiptDigest));
  auto bytes = CanonicalBytes(*r);
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(VerifyCanonical(*r, *bytes));
}

// Spans of thousands of years keep their exact milliseconds in the run, operation and summary durations.
TEST(Project, DurationsBeyondANanosecondCount) {
  // From 1900 to the last nanosecond of 9999; a signed 64-bit count of nanoseconds reaches only
  // about 292 years, far less than this span.
  auto r = project({
      {"run.opened", opened(), "1900-01-01T00:00:00Z"},
      {"run.started", started(), "1900-01-01T00:00:00Z"},
      {"operation.requested", requested(1), "1900-01-01T00:00:00Z"},
      {"operation.completed", completed(1), "9999-12-31T23:59:59.999999999Z"},
      {"run.refused", R"({"reason":"late"})", "9999-12-31T23:59:59.999999999Z"},
  });
  ASSERT_TRUE(r) << r.error().message();
  // The span in whole milliseconds; the final 0.999999999 s adds 999.
  const std::optional<std::int64_t> span = 255611289599999;
  EXPECT_EQ(r->Timing.ElapsedMS, span);
  ASSERT_EQ(r->Operations.size(), 1u);
  EXPECT_EQ(r->Operations[0].ElapsedMS, span);
  ASSERT_EQ(r->OperationSummaries.size(), 1u);
  // The run, the single operation and its summary all carry the same full span.
  EXPECT_EQ(r->OperationSummaries[0].TotalElapsedMS, *span);
}

// Smaller rules, each in its own block.
TEST(Project, Details) {
  // Encodes the runtime identity of an opening and a start with the given versions.
  auto runtimeOf = [](const std::string& openedV, const std::string& startedV, const std::string& required) {
    auto r = project({{"run.opened", opened(openedV)}, {"run.started", started(startedV, required)}});
    EXPECT_TRUE(r) << r.error().message();
    return r ? json::encode(r->Runtime) : std::string();
  };
  // dev is recorded as no version, so only the required version appears and compatibility stays
  // unknown.
  EXPECT_EQ(runtimeOf("dev", "dev", "1.2.0"), R"({"required_version":"1.2.0"})");
  EXPECT_EQ(runtimeOf("1.2.0", "1.2.0", "1.2.0"), R"({"supervisor_version":"1.2.0","required_version":"1.2.0","compatible":true})");
  // Different versions are incompatible; the comparison is exact.
  EXPECT_EQ(runtimeOf("1.2.0", "1.2.0", "1.3.0"), R"({"supervisor_version":"1.2.0","required_version":"1.3.0","compatible":false})");
  EXPECT_EQ(runtimeOf("1.2.0", "", ""), "null");  // run.started replaces what run.opened recorded

  // An input digest only at opening is cleared by a run start without one.
  auto r = project({O, {"run.started", started("0.6.0", "0.6.0", "run-1", "demo", "")}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Run.InputDigest, "");

  // A log that begins with run.started starts at that event.
  r = project({S});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Timing.StartedAt, timeAt(0));

  // Equal times are no anomaly; a step back is.
  r = project({{O.type, O.data, timeAt(5)}, {S.type, S.data, timeAt(5)}});
  EXPECT_FALSE(r->Timing.ClockAnomaly);
  // The second event is one second before the first.
  r = project({{O.type, O.data, timeAt(2)}, {S.type, S.data, timeAt(1)}, {"operation.requested", requested(1), timeAt(3)}});
  EXPECT_TRUE(r->Timing.ClockAnomaly);

  // The result of a completed run: a stored null is four bytes; no member, no digest.
  r = project({O, S, {"run.completed", R"({"requirements":0,"result":null})"}});
  EXPECT_EQ(r->Outcome.ResultDigest, digest("", "null"));
  r = project({O, S, {"run.completed", R"({"requirements":0})"}});
  EXPECT_EQ(r->Outcome.ResultDigest, "");

  // Initialization failure: end and elapsed, no terminal outcome, binding not needed.
  r = project({O, {"run.initialization_failed", R"({"code":"manifest_invalid","phase":"initialize"})", "2026-08-20T10:00:01.5Z"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Timing.EndedAt, "2026-08-20T10:00:01.5Z");
  // From 10:00:00 to 10:00:01.5.
  EXPECT_EQ(r->Timing.ElapsedMS, std::optional<std::int64_t>(1500));
  // There is no run.started and so no binding digest, which finish allows only after an
  // initialization failure.
  EXPECT_EQ(r->Skill.BindingDigest, "");

  // A rejection after the end is counted and moves the last observation, not the end.
  r = project({O, S, {"run.completed", "{}"}, {"response.rejected", R"({"reason":"run-closed"})"}});
  ASSERT_TRUE(r);
  // The rejection's time is timeAt(3); the end stays at run.completed's timeAt(2).
  EXPECT_EQ(r->Timing.LastObservedAt, timeAt(3));
  EXPECT_EQ(r->Timing.EndedAt, timeAt(2));
  ASSERT_EQ(r->ResponseRejections.size(), 1u);

  // A migration rebinds the run and the source digest's value, keeping its profile.
  r = project({O, S, {"digest.migrated", R"({"from":")" + SK + R"(","to":")" + SK2 + R"("})"},
               {"operation.requested", requested(1, "q1", "ask_user", SK2)}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Skill.BindingDigest, SK2);
  EXPECT_EQ(r->Skill.SourceDigest->Value, SK2);
  EXPECT_EQ(r->Skill.SourceDigest->Profile, "zelvo.skill-source.v1");

  // Experiments: recorded at opening, replaced only by a run start that carries one.
  const std::string expA = R"({"experiment_id":"a","variant_id":"v","role":"baseline"})";
  const std::string expB = R"({"experiment_id":"b","variant_id":"v","role":"candidate"})";
  r = project({{"run.opened", opened("0.6.0", IN, expA)}, S});
  // The opening's experiment is kept because S carries null.
  EXPECT_EQ(r->Experiment->ExperimentID, "a");
  r = project({{"run.opened", opened("0.6.0", IN, expA)}, {"run.started", started("0.6.0", "0.6.0", "run-1", "demo", IN, expB)}});
  // run.started's experiment replaces the opening's.
  EXPECT_EQ(r->Experiment->ExperimentID, "b");

  // Nothing absent in the lists of a fresh run.
  r = project({O, S});
  // Empty lists are written as [] rather than left out.
  std::string bytes = *CanonicalBytes(*r);
  for (const char* list : {"operations", "operation_summaries", "requirements", "response_rejections", "divergences"})
    EXPECT_NE(bytes.find(std::string("\"") + list + "\":[]"), std::string::npos) << list;
}

// Projecting the same log file twice gives the same bytes and digest.
TEST(Project, Deterministic) {
  // Builds the log as JSON lines with the same times toEvents would give.
  std::string log;
  std::vector<Ev> evs = {O, S, {"operation.requested", requested(1)}, {"operation.completed", completed(1)},
                         {"response.rejected", R"({"reason":"stale-response"})"}};
  for (std::size_t i = 0; i < evs.size(); ++i)
    log += R"({"seq":)" + std::to_string(i + 1) + R"(,"type":")" + evs[i].type + R"(","at":")" +
           timeAt(static_cast<int>(i)) + R"(","data":)" + evs[i].data + "}\n";
  auto first = runlog::parseEvents(log);
  ASSERT_TRUE(first) << first.error().message();
  auto a = Project(log, *first);
  // The second projection parses the log again, giving equal but separate events.
  auto b = Project(log, *runlog::parseEvents(log));
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b);
  EXPECT_EQ(a->ReceiptDigest, b->ReceiptDigest);
  EXPECT_EQ(*CanonicalBytes(*a), *CanonicalBytes(*b));
  // The head digest covers the whole log file.
  EXPECT_EQ(a->Journal.HeadDigest, digest("", log));
  // The last request is answered, and a rejection does not change the phase.
  EXPECT_EQ(a->Outcome.Phase, "advancing");
}

// A fixed run log and its receipt, both written out byte for byte: the bytes and the digest of stored receipts must
// not change. The skill name holds a space, the short escapes, other control characters, characters the ordinary
// writer escapes, non-ASCII and a surrogate pair; the run and request ids hold spaces.
TEST(Project, GoldenReceipt) {
  // The same JSON string is the skill name in every event, so the identities match.
  const std::string name =
      R"("a b \"q\" \\ \b\t\n\f\r\u0001\u001f\u007f <>&/ )" "\xc3\xa9" R"(\u2028 \ud83d\ude00")";
  const std::string log =
      R"({"seq":1,"type":"run.opened","at":"2026-08-20T10:00:00Z","data":{"experiment":null,"input_digest":")" + IN +
      R"(","run_id":"run 1","skill_name":)" + name + R"(,"supervisor_version":"0.6.0"}})" "\n"
      R"({"seq":2,"type":"run.started","at":"2026-08-20T10:00:00.25Z","data":{"experiment":null,"input_digest":")" +
      IN + R"(","required_zelvo_version":"0.6.0","run_id":"run 1","skill":{"name":)" + name +
      R"(,"version":"1.0.0","digest":")" + SK + R"("},"source_digest":")" + SK +
      R"(","source_digest_profile":"zelvo.skill-source.v1","supervisor_version":"0.6.0"}})" "\n"
      R"({"seq":3,"type":"operation.requested","at":"2026-08-20T10:00:01Z","data":{"protocol":"zelvo.v1",)"
      R"("run_id":"run 1","skill":{"name":)" + name + R"(,"digest":")" + SK +
      R"("},"sequence":1,"request":{"id":"q 1","kind":"ask_user","payload":{"prompt":"?"}}}})" "\n"
      R"({"seq":4,"type":"operation.completed","at":"2026-08-20T10:00:02.5Z","data":{"request_id":"q 1",)"
      R"("result":{"value":"a b"},"sequence":1}})" "\n"
      R"({"seq":5,"type":"requirement.passed","at":"2026-08-20T10:00:03Z","data":{"claim":"tests pass","passed":true}})"
      "\n"
      R"({"seq":6,"type":"run.completed","at":"2026-08-20T10:00:03.125Z","data":{"requirements":1,"result":{"ok":true}}})"
      "\n";
  const std::string want =
      R"({"divergences":[],)"
      R"("journal":{"head_digest":"sha256:0ab8187ffbedc9dc163b1328703a254187df2b0cb7941201862a17801b80be49",)"
      R"("head_sequence":6,"run_id":"run 1"},)"
      R"("kind":"run_receipt",)"
      R"("operation_summaries":[{"completed":1,"kind":"ask_user","requested":1,"total_elapsed_ms":1500}],)"
      R"("operations":[{"completed_at":"2026-08-20T10:00:02.5Z","elapsed_ms":1500,"kind":"ask_user",)"
      R"("operation_key_digest":"sha256:e892f59983f174e37d4b98bcfdd27551b93a7365739aae17e16f6a030570b24d",)"
      R"("requested_at":"2026-08-20T10:00:01Z",)"
      R"("result_digest":"sha256:fa81f9ce0235fca4ca7f53c13463489bbb52797504cd3edb443a68928005dbdc","sequence":1}],)"
      R"("outcome":{"phase":"terminal",)"
      R"("result_digest":"sha256:4062edaf750fb8074e7e83e0c9028c94e32468a8b6f1614774328ef045150f93",)"
      R"("terminal_cause":"completed","terminal_disposition":"completed"},)"
      R"("receipt_digest":"sha256:10a9ba900f825fcd9ff4229cf9f9ec49a830e152b092d218537679702ecdfa10",)"
      R"("requirements":[{"claim_digest":"sha256:7a5cf37cdc1e930d28701a4a785bc02fa0b49f0ae985beb7773a51714efdf486",)"
      R"("outcome":"passed"}],)"
      R"("response_rejections":[],)"
      R"("run":{"id":"run 1",)"
      R"("input_digest":"sha256:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"},)"
      R"("runtime":{"compatible":true,"required_version":"0.6.0","supervisor_version":"0.6.0"},)"
      R"("schema":"zelvo.observation.v1",)"
      R"("skill":{"binding_digest":"sha256:cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",)"
      R"("name":"a b \"q\" \\ \b\t\n\f\r\u0001\u001f)" "\x7f" R"( <>&/ )" "\xc3\xa9" "\xe2\x80\xa8" " "
      "\xf0\x9f\x98\x80" R"(",)"
      R"("source_digest":{"profile":"zelvo.skill-source.v1",)"
      R"("value":"sha256:cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc"},"version":"1.0.0"},)"
      R"("timing":{"elapsed_ms":3125,"ended_at":"2026-08-20T10:00:03.125Z",)"
      R"("last_observed_at":"2026-08-20T10:00:03.125Z","started_at":"2026-08-20T10:00:00Z"}})";
  auto events = runlog::parseEvents(log);
  ASSERT_TRUE(events) << events.error().message();
  auto p = ProjectCanonical(log, *events);
  ASSERT_TRUE(p) << p.error().message();
  // The projected bytes, a fresh canonical encoding and a round trip through the ordinary JSON
  // writer all give the golden bytes.
  EXPECT_EQ(p->Bytes, want);
  EXPECT_EQ(p->Receipt.ReceiptDigest, "sha256:10a9ba900f825fcd9ff4229cf9f9ec49a830e152b092d218537679702ecdfa10");
  EXPECT_EQ(*CanonicalBytes(p->Receipt), want);
  EXPECT_EQ(*canonicalFromJSON(json::encode(p->Receipt)), want);
}

// Logs projected one after another in one order and then in the reverse order give the same receipts and bytes
// (or the same refusal): a projection depends on its own log alone, whichever log was projected before it. The
// bytes are the canonical form of the sealed receipt.
TEST(Project, EachLogProjectsAlone) {
  const Ev R1{"operation.requested", requested(1)};
  const Ev C1{"operation.completed", completed(1)};
  const Ev R2{"operation.requested", requested(2, "q2")};
  // The logs share prefixes, so the cached projection is extended, cut back and discarded. Log 1
  // extends log 0, log 2 differs from log 1 in its last event, and log 3 is shorter. Log 5 breaks
  // the first-event rule at event 5, and log 6 breaks the run identity at event 2.
  const std::vector<std::vector<Ev>> logs = {
      {O, S, R1},
      {O, S, R1, C1},
      {O, S, R1, {"operation.completed", completed(1, "q1", R"({"value":"y"})")}},
      {O, S},
      {O, S, R1, C1, R2, {"operation.completed", completed(2, "q2")}, {"run.completed", R"({"result":{"ok":1}})"}},
      {O, S, R1, C1, O},
      {O, {"run.started", started("0.6.0", "0.6.0", "run-2")}, R1},
  };
  // Projects one log with its own bytes and returns its canonical bytes or its error message, also
  // checking that the returned bytes match a fresh encoding.
  auto once = [&](std::size_t i) {
    auto p = ProjectCanonical("log bytes " + std::to_string(i), toEvents(logs[i]));
    if (!p) return p.error().message();
    EXPECT_EQ(*CanonicalBytes(p->Receipt), p->Bytes) << i;
    EXPECT_TRUE(VerifyCanonical(p->Receipt, p->Bytes)) << i;
    return p->Bytes;
  };
  std::vector<std::string> forward, backward(logs.size());
  for (std::size_t i = 0; i < logs.size(); ++i) forward.push_back(once(i));
  // Runs in reverse order and stores by index, so the two vectors compare entry by entry.
  for (std::size_t i = logs.size(); i-- > 0;) backward[i] = once(i);
  EXPECT_EQ(forward, backward);
  EXPECT_EQ(forward[5], "receipt: run.opened must be the first event");
  // Logs 1 and 2 differ only in q1's result, which must change the bytes.
  EXPECT_NE(forward[1], forward[2]);

  // The head digest is that of the bytes given, also after bytes that began the same or differently.
  const auto events = toEvents({O, S});
  // The bytes extend, repeat, shrink and diverge from the ones before, covering each path of the
  // kept hash state: "uno\ntwo\n" differs at its first byte, and "o" is shorter than the bytes
  // before it.
  for (std::string bytes : {"one\n", "one\ntwo\n", "one\ntwo\nthree", "one\n", "uno\ntwo\n", "one\ntwo\n", "o"}) {
    auto r = Project(bytes, events);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Journal.HeadDigest, digest("", bytes)) << bytes;
  }
}

}  // namespace
}  // namespace zskill::receipt
