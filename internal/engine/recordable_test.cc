// Nothing the engine writes may leave a log that the reader or the receipt projection refuses: program outputs and
// answers that would are refused before anything is written, and the run continues once the cause is fixed.
#include "internal/engine/testutil.h"
#include "internal/runlog/events.h"
#include "internal/receipt/store.h"

namespace zskill::engine {
namespace {

using namespace testing;
using Types = std::vector<std::string>;

// Every test here checks that a refused output or answer leaves a log the reader still opens and a
// receipt that still projects.
class Recordable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { useStandInSDK(); }

  // The log reads, and its receipt projects and is the one stored.
  void expectLogAndReceiptSound(Engine& e, const std::string& id) {
    // Opening the log is the first check, because a line the reader refuses makes the whole log
    // unreadable.
    auto log = runlog::Open(e.RunsDir, id);
    ASSERT_TRUE(log.has_value()) << log.error().message();
#ifndef ZSKILL_ENGINE_SHIM
    // When ZSKILL_ENGINE_SHIM is not defined, a fresh projection taken under the run lock must
    // equal the stored receipt byte for byte, so the stored receipt matches the last event
    // written.
    auto fresh = e.Receipt(id);
    ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
    auto stored = receipt::StoreForRunsDir(e.RunsDir).LoadRun(id);
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    EXPECT_EQ(stored->Bytes, fresh->Bytes);
#endif
  }
  // Temporary directory for tests that copy a single skill; the table-driven test gives each case
  // a directory of its own.
  TempDir tmp;
};

// Builds a bracket nesting depth levels deep, for example nested(3) gives "[[[]]]", which is used
// to reach the JSON nesting limit exactly.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Assembles a response envelope as raw text instead of encoding it, so the result is spliced in
// byte for byte and invalid UTF-8 or an unpaired surrogate reaches Resume unchanged; envelope("r",
// 1, "first", "{}") gives
// {"run_id":"r","sequence":1,"request_id":"first","status":"completed","result":{}}.
std::string envelope(const std::string& runID, std::int64_t seq, const std::string& requestID,
                     const std::string& result) {
  return R"({"run_id":")" + runID + R"(","sequence":)" + std::to_string(seq) + R"(,"request_id":")" + requestID +
         R"(","status":"completed","result":)" + result + "}";
}

TEST_F(Recordable, RefusedBeforeWritingAndTheRunContinuesOnceFixed) {
  // 17 << 20 is 17825792 bytes of 'x', large enough that the operation.completed line holding the
  // answer is refused, as the expected error shows.
  const std::string big(17 << 20, 'x');
  // One case per kind of refusal: either the program misbehaves after the first answer, or the
  // answer itself is bad.
  struct Case {
    std::string name;
    std::string behavior;  // what the program prints after the first answer; "good" for the answer cases
    std::string answer;    // the bad answer sent through respond (or resume), empty for the program cases
    bool resume;
    std::string error;  // the start of the refusal
  } cases[] = {
      // Request envelopes the receipt projection would refuse.
      {"foreign run id", "foreign-run", "", false,
       "skill program emitted invalid output: invalid program output: request names run run_0_0000000000, but "
       "this run is run_"},
      {"other skill digest", "other-digest", "", false,
       "skill program emitted invalid output: invalid program output: request names skill digest sha256:" +
           std::string(64, '0') + ", but the run is bound to sha256:"},
      {"completed sequence", "repeat-sequence", "", false,
       "skill program emitted invalid output: invalid program output: request repeats sequence 1, which was already "
       "completed"},
      {"run_command at a completed sequence", "repeat-command", "", false,
       "skill program emitted invalid output: invalid program output: request repeats sequence 1, which was already "
       "completed"},
      // Lines the reader would refuse.
      {"huge payload", "huge-payload", "", false,
       "skill program emitted invalid output: invalid program output: request cannot be recorded: run log: "
       "operation.requested line of "},
      {"payload that grows by escaping", "escaped-payload", "", false,
       "skill program emitted invalid output: invalid program output: request cannot be recorded: run log: "
       "operation.requested line of "},
      {"run_command id leaving no room for its output", "huge-command-id", "", false,
       "skill program emitted invalid output: invalid program output: run_command result cannot be recorded: run "
       "log: operation.completed line of "},
      {"huge terminal result", "huge-result", "", false,
       "skill program emitted invalid output: invalid program output: terminal outcome cannot be recorded: run log: "
       "run.completed line of "},
      {"huge blocked reason", "huge-reason", "", false,
       "skill program emitted invalid output: invalid program output: terminal outcome cannot be recorded: run log: "
       "run.blocked line of "},
      {"huge requirement claim", "huge-claim", "", false,
       "skill program emitted invalid output: invalid program output: requirement cannot be recorded: run log: "
       "requirement.passed line of "},
      {"huge divergence detail", "huge-detail", "", false,
       "skill program emitted invalid output: invalid program output: divergence cannot be recorded: run log: "
       "replay.diverged line of "},
      {"payload not UTF-8", "payload-not-utf8", "", false,
       "skill program emitted invalid output: invalid program output: request cannot be recorded: run log: "
       "operation.requested data holds bytes that are not valid UTF-8"},
      {"payload with an unpaired surrogate escape", "payload-lone-surrogate", "", false,
       "skill program emitted invalid output: invalid program output: request cannot be recorded: run log: "
       "operation.requested data holds an unpaired surrogate escape"},
      // Answers.
      {"huge answer", "good", R"({"value":")" + big + R"("})", false,
       "response cannot be recorded: run log: operation.completed line of "},
      {"answer nested one level too deep for its line", "good", nested(json::kMaxDepth - 1), false,
       "response cannot be recorded: run log: operation.completed data is nested too deep"},
      {"answer not UTF-8", "good", "{\"value\":\"a\xff" "b\"}", false,
       "encode response: result is not valid JSON: byte 11 is not part of valid UTF-8"},
      {"answer by resume that grows by escaping", "good", R"({"value":")" + std::string(3 << 20, '>') + R"("})", true,
       "response cannot be recorded: run log: operation.completed line of "},
      {"resumed envelope not UTF-8", "good", "{\"value\":\"a\xff" "b\"}", true, "response does not decode: byte "},
      {"answer with an unpaired surrogate escape", "good", R"({"value":"a\udc00"})", false,
       "encode response: result is not valid JSON: byte 11 begins an unpaired surrogate escape"},
      {"resumed envelope with an unpaired surrogate escape", "good", R"({"value":"a\ud800"})", true,
       "response does not decode: byte "},
  };
  // Each case gets a fresh directory, engine and run, so a refusal in one case cannot leave state
  // behind for the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir own;
    fs::path dir = copySkill(own, "crafted");
    // The leading count is how many answers the program takes before it behaves as named; with 0,
    // as in the next test, the very first execution misbehaves.
    writeText(dir / "behavior.txt", "1 " + c.behavior + "\n");
    Engine e = makeEngine(dir.string());
    auto started = e.StartRun(std::nullopt);
    ASSERT_EQ(errText(started), "");
    const std::string id = started.progress->RunID;
    const std::string first = R"({"value":"a"})";

    // An empty answer marks a program case: the good first answer is sent and the execution it
    // triggers misbehaves.
    const bool programCase = c.answer.empty();
    const std::size_t before = logEvents(e, id).size();
    // Resume cases wrap the bad answer in a hand-built envelope for sequence 1 and request
    // "first"; all other cases go through Respond.
    ProgressResult refused = !programCase && c.resume ? e.Resume(id, envelope(id, 1, "first", c.answer), false)
                                                      : e.Respond(id, programCase ? first : c.answer);
    // Only the start of the error is compared, because the rest carries sizes and run ids that
    // differ from run to run.
    EXPECT_TRUE(errText(refused).starts_with(c.error)) << errText(refused).substr(0, 400);
    EXPECT_FALSE(refused.progress.has_value());
    auto events = logEvents(e, id);
    // In a program case the answer is committed before the output is checked, so exactly two
    // events are appended; a refused answer appends none.
    if (programCase) {
      // The answer is committed, the output refused as invalid: the run is open with nothing pending.
      ASSERT_EQ(events.size(), before + 2);
      EXPECT_EQ(events[before].Type, "operation.completed");
      EXPECT_EQ(events.back().Type, "execution.failed");
      EXPECT_EQ(events.back().Data.text, R"({"code":"invalid_program_output"})");
    } else {
      EXPECT_EQ(events.size(), before);  // nothing written
    }
    // Checked after the refusal as well as at the end, because the refusal is the point where an
    // unreadable line could have been written.
    expectLogAndReceiptSound(e, id);

    // Fixed, resending the last answer (or, for a refused answer, sending a sound one) continues the run.
    writeText(dir / "behavior.txt", "1 good\n");
    auto resumed = e.Respond(id, first);
    ASSERT_EQ(errText(resumed), "");
    ASSERT_TRUE(resumed.progress && resumed.progress->Envelope);
    // Both kinds of case reach the same second request, which shows that the refusal did not move
    // the run's sequence.
    EXPECT_EQ(resumed.progress->Envelope->Sequence, 2);
    EXPECT_EQ(resumed.progress->Envelope->Request.ID, "second");
    auto done = e.Respond(id, R"({"value":"b"})");
    ASSERT_EQ(errText(done), "");
    ASSERT_TRUE(done.progress && done.progress->Terminal);
    // Only the good answers appear in the terminal result, so the refused answer left nothing in
    // the history the program replays.
    EXPECT_EQ(done.progress->Terminal->Result.text, R"({"first":{"value":"a"},"second":{"value":"b"}})");
    expectLogAndReceiptSound(e, id);
  }
}

// A request refused on the very first execution must still leave a run whose receipt materialises.
TEST_F(Recordable, AFirstExecutionThatIsRefusedStillHasItsReceipt) {
  fs::path dir = copySkill(tmp, "crafted");
  // The leading 0 makes the program misbehave on its first execution, before any answer exists.
  writeText(dir / "behavior.txt", "0 foreign-run\n");
  Engine e = makeEngine(dir.string());
  auto started = e.StartRun(std::nullopt);
  const std::string id = runIDOf(started);
  ASSERT_FALSE(id.empty());
  // The start reports its error with the "run <id>: " prefix, because the run was already created
  // when the execution failed.
  EXPECT_EQ(errText(started), "run " + id +
                                  ": skill program emitted invalid output: invalid program output: request names run "
                                  "run_0_0000000000, but this run is " +
                                  id);
  // No operation.requested appears: the refused request was never written, and only the failure
  // was recorded.
  EXPECT_EQ(eventTypes(e, id), (Types{"run.opened", "run.started", "execution.failed"}));
  expectLogAndReceiptSound(e, id);
  // With no committed answer there is nothing to resend, and the run's receipt still materialises.
  EXPECT_EQ(errText(e.Respond(id, "{}")),
            "run " + id + " has no pending operation; the last response was already committed with different content");
#ifndef ZSKILL_ENGINE_SHIM
  // The stored receipt reports the run as recoverable, with the failure code taken from the
  // execution.failed event.
  auto materialized = e.MaterializeReceipt(id);
  ASSERT_TRUE(materialized.has_value()) << materialized.error().message();
  EXPECT_EQ(materialized->Receipt.Outcome.Phase, "recoverable_error");
  EXPECT_EQ(materialized->Receipt.Outcome.FailureCode, "invalid_program_output");
#endif
}

// A run_command whose output on both streams exceeds what is kept is recorded with the head and
// tail of each stream, and the line still fits the reader's limit.
TEST_F(Recordable, RunCommandOutputKeepsHeadAndTailOfEachStream) {
  fs::path dir = copySkill(tmp, "crafted");
  writeText(dir / "behavior.txt", "1 big-command\n");
  Engine e = makeEngine(dir.string());
  auto started = e.StartRun(std::nullopt);
  ASSERT_EQ(errText(started), "");
  const std::string id = started.progress->RunID;
  auto done = e.Respond(id, R"({"value":"a"})");
  ASSERT_EQ(errText(done), "");
  ASSERT_TRUE(done.progress && done.progress->Terminal);
  // The program saw the summaries at the end of both streams.
  auto result = json::parse(done.progress->Terminal->Result.text);
  ASSERT_TRUE(result.has_value());
  // The program's terminal result reports what it saw in the command result, including the first
  // bytes of stdout and the endings of both streams.
  EXPECT_EQ(result->find("stdout_head")->text, "<<<<");
  EXPECT_TRUE(result->find("stdout_tail")->text.ends_with("<\nsummary-out\n"));
  EXPECT_TRUE(result->find("stderr_tail")->text.ends_with("\x01summary-err\n"));

  // Both streams at their longest, every byte escaped, and the line is still one the reader takes.
  std::stringstream lines(readText(runlog::logPath(e.RunsDir, id)));
  std::string line;
  // The sixth line is the second operation.completed: run.opened, run.started, the first request,
  // its answer, the run_command request, then its result, which matches index 5 below.
  for (int i = 0; i < 6; ++i) std::getline(lines, line);
  ASSERT_NE(line.find(R"("type":"operation.completed")"), std::string::npos);
  EXPECT_GT(line.size(), std::size_t{12} << 20);
  EXPECT_LT(line.size() + 1, runlog::kMaxLineBuffer);
  runlog::OperationCompletedData completed;
  ASSERT_TRUE(logEvents(e, id).at(5).Decode(completed));
  protocol::CommandResult cr;
  ASSERT_TRUE(json::decode(completed.Result.text, cr));
  // 512 << 10 is 524288 bytes kept at each end of a stream.
  const std::size_t half = 512 << 10;
  auto marker = [](std::size_t n) { return "\n[zskill: " + std::to_string(n) + " bytes of output left out]\n"; };
  // stdout is 20000013 bytes, so the marker reports 20000013 − 1048576 = 18951437 bytes left out;
  // the tail is 524288 bytes, made of 524275 '<' and the 13-byte "\nsummary-out\n".
  EXPECT_EQ(cr.Stdout, std::string(half, '<') + marker(20000013 - 2 * half) + std::string(half - 13, '<') +
                           "\nsummary-out\n");
  // stderr is 20000012 bytes: 18951436 are left out, and the tail is 524276 bytes of 0x01 followed
  // by the 12-byte "summary-err\n".
  EXPECT_EQ(cr.Stderr, std::string(half, '\x01') + marker(20000012 - 2 * half) + std::string(half - 12, '\x01') +
                           "summary-err\n");
  expectLogAndReceiptSound(e, id);
}

// A cut that would split a UTF-8 character moves to a character boundary, while invalid bytes are
// cut exactly where asked.
TEST(KeepHeadAndTail, KeepsBothEndsAndCutsBetweenCharacters) {
  // é takes two bytes, so a cut after the third byte of "ab"+é lands inside it.
  const std::string e2 = "\xC3\xA9";  // é, two bytes
  struct Case {
    std::string name, in;
    std::size_t head, tail;
    std::string want;
  } cases[] = {
      {"short output kept whole", "abcdef", 3, 3, "abcdef"},
      {"one byte over", "abcdefg", 3, 3, "abc\n[zskill: 1 bytes of output left out]\nefg"},
      {"head cut inside a character moves back", "ab" + e2 + "xxxxxxyz", 3, 2,
       "ab\n[zskill: 8 bytes of output left out]\nyz"},
      {"tail cut inside a character moves forward", "abxxxxxx" + e2 + "yz", 2, 3,
       "ab\n[zskill: 8 bytes of output left out]\nyz"},
      {"no tail", "abcdef", 2, 0, "ab\n[zskill: 4 bytes of output left out]\n"},
      {"no head", "abcdef", 0, 2, "\n[zskill: 4 bytes of output left out]\nef"},
      {"invalid bytes are cut where asked", "ab\x80\x80\x80\x80\x80xyz", 3, 3,
       "ab\x80\n[zskill: 4 bytes of output left out]\nxyz"},
  };
  // Worked case: "ab"+é+"xxxxxxyz" is 12 bytes. A head of 3 would split é, so the head shrinks to
  // "ab", the tail of 2 is "yz", and the marker reports 12 − 4 = 8 bytes left out.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keepHeadAndTail(c.in, c.head, c.tail), c.want);
  }
}

}  // namespace
}  // namespace zskill::engine
