// End-to-end runs against real skill programs written with the stand-in Python SDK.
#include <sys/file.h>

#include <algorithm>
#include <thread>

#include "internal/runlog/events.h"
#include "internal/engine/testutil.h"
#include "internal/receipt/store.h"
#include "internal/sys/file.h"

namespace zskill::engine {
namespace {

using namespace testing;
using Types = std::vector<std::string>;

// The tests drive an Engine end to end against skill directories copied into a temporary
// directory, and read back its log and receipt store.
class Runs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { useStandInSDK(); }

  // The stored receipt of a run equals a fresh projection of its log.
  void expectStoredReceiptCurrent(Engine& e, const std::string& id) {
#ifndef ZSKILL_ENGINE_SHIM
    // A fresh projection under the run lock must equal the stored receipt byte for byte: every
    // step that writes an event stores its receipt again.
    auto fresh = e.Receipt(id);
    ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
    auto stored = receipt::StoreForRunsDir(e.RunsDir).LoadRun(id);
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    EXPECT_EQ(stored->Bytes, fresh->Bytes);
#else
    (void)e;
    (void)id;
#endif
  }
  TempDir tmp;
};

// The ordinary life of a run: start, answer, a rejected answer, completion, replay, and repeated
// answers after the run has closed.
TEST_F(Runs, MainRoadStartAnswerCompleteReplay) {
  Engine e = makeEngine(copySkill(tmp, "interview"));
  auto started = e.StartRun(std::string_view("some input"));
  ASSERT_EQ(errText(started), "");
  ASSERT_TRUE(started.progress && started.progress->Envelope);
  const std::string id = started.progress->RunID;
  const auto& env = *started.progress->Envelope;
  EXPECT_EQ(env.RunID, id);
  EXPECT_EQ(env.Sequence, 1);
  EXPECT_EQ(env.Request.ID, "ask-name");
  EXPECT_EQ(env.Request.Kind, "ask_user");
  EXPECT_EQ(env.Skill.Name, "interview");
  // The digest in the first envelope is the skill's current digest under SkillSourceProfileV1, so
  // the run is bound to the source as it stood at the start.
  EXPECT_EQ(env.Skill.Digest, *e.currentDigest(protocol::SkillSourceProfileV1));
  // Starting writes three events: the run opens, the run starts, and the program's first request
  // is recorded as pending.
  EXPECT_EQ(eventTypes(e, id), (Types{"run.opened", "run.started", "operation.requested"}));
  expectStoredReceiptCurrent(e, id);

  // The pending lookup returns exactly the envelope that the start returned.
  auto pending = e.Pending(id);
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(*pending, env);

  // The answer contains "<&>" and white space, so the test can check how the committed form is
  // written.
  auto second = e.Respond(id, R"({"value": "Zed <&>"})");
  ASSERT_EQ(errText(second), "");
  ASSERT_TRUE(second.progress->Envelope);
  EXPECT_EQ(second.progress->Envelope->Request.ID, "summarize");
  EXPECT_EQ(second.progress->Envelope->Sequence, 2);
  auto evs = logEvents(e, id);
  ASSERT_EQ(evs.size(), 5u);
  EXPECT_EQ(evs[3].Type, "operation.completed");
  const std::string committed = R"({"value":"Zed \u003c\u0026\u003e"})";
  EXPECT_EQ(evs[3].Data.text, R"({"request_id":"ask-name","result":)" + committed + R"(,"result_digest":")" +
                                  protocol::DigestBytes(committed) + R"(","sequence":1})");
  expectStoredReceiptCurrent(e, id);

  // The pending request carries the answer's "<&>" in its payload, which the log holds escaped: replay still
  // recognises the program's fresh request as the recorded one.
  auto frontier = e.Replay(id);
  ASSERT_TRUE(frontier.has_value()) << frontier.error().message();
  ASSERT_TRUE(frontier->Envelope);
  EXPECT_EQ(frontier->Envelope->Request.ID, "summarize");
  // Replay appended nothing: there are still five events.
  EXPECT_EQ(eventTypes(e, id).size(), 5u);

  // A result that breaks the request's output schema is refused and recorded.
  auto invalid = e.Respond(id, R"({"summary": ""})");
  ASSERT_TRUE(invalid.error.has_value());
  const Error* rej = invalid.error->find(ErrorKind::Rejection);
  ASSERT_NE(rej, nullptr) << invalid.error->message();
  EXPECT_TRUE(rej->message().starts_with("rejected (schema-invalid): schema-invalid result: ")) << rej->message();
  // The rejection is written as response.rejected, and the request stays pending.
  EXPECT_EQ(eventTypes(e, id).back(), "response.rejected");

  auto done = e.Respond(id, R"({"summary":"A small tool."})");
  ASSERT_EQ(errText(done), "");
  ASSERT_TRUE(done.progress->Terminal);
  EXPECT_EQ(done.progress->Terminal->Status, "completed");
  EXPECT_EQ(done.progress->Terminal->Result.text, R"({"name":"Zed <&>","summary":"A small tool."})");
  auto types = eventTypes(e, id);
  ASSERT_GE(types.size(), 3u);
  // Completion records the answer, then one requirement.passed for the single requirement, then
  // run.completed.
  EXPECT_EQ(Types(types.end() - 3, types.end()),
            (Types{"operation.completed", "requirement.passed", "run.completed"}));
  // The run.completed data counts the requirements and holds the result in its escaped committed
  // form.
  EXPECT_EQ(lastData(e, id), R"({"requirements":1,"result":{"name":"Zed \u003c\u0026\u003e","summary":"A small tool."}})");
  expectStoredReceiptCurrent(e, id);
  // Kept so the test can show that later repeats and refusals append nothing.
  const size_t closedCount = types.size();

  // Closed: the pending lookup says so; replay executes the program again and reaches the same end.
  auto none = e.Pending(id);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "run " + id + " already reached a terminal state");
  // Replay of a closed run executes the program against the full journal and reaches the same
  // terminal outcome.
  auto replayed = e.Replay(id);
  ASSERT_TRUE(replayed.has_value()) << replayed.error().message();
  EXPECT_EQ(replayed->Terminal->Status, "completed");

  // Repeating the last answer replays the closed run; another answer is refused. Neither appends anything.
  auto again = e.Respond(id, R"({ "summary" : "A small tool." })");
  ASSERT_EQ(errText(again), "");
  EXPECT_EQ(again.progress->Terminal->Status, "completed");
  auto other = e.Respond(id, R"({"summary":"Something else."})");
  EXPECT_EQ(errText(other),
            "run " + id + " has no pending operation; the last response was already committed with different content");
  // Neither the repeat nor the refusal changed the length of the log.
  EXPECT_EQ(eventTypes(e, id).size(), closedCount);
  // ListRuns derives ids from the log file names, and only this run exists.
  EXPECT_EQ(*e.ListRuns(), (Types{id}));
}

// The engine answers run_command requests itself and executes the program again after each one, so
// the first request that reaches the caller is the fifth.
TEST_F(Runs, RunCommandLoop) {
  const std::string dir = copySkill(tmp, "commands");
  Engine e = makeEngine(dir);
  auto started = e.StartRun(std::nullopt);
  ASSERT_EQ(errText(started), "");
  ASSERT_TRUE(started.progress->Envelope);
  EXPECT_EQ(started.progress->Envelope->Request.ID, "continue");
  EXPECT_EQ(started.progress->Envelope->Sequence, 5);
  const std::string id = started.progress->RunID;

  // Each result is cut out of the event data by its byte range and compacted, so it is compared as
  // it was written rather than re-encoded.
  std::vector<std::string> results;
  for (const auto& ev : logEvents(e, id))
    if (ev.Type == "operation.completed") {
      auto v = json::parse(ev.Data.text);
      results.push_back(json::compactJSON(ev.Data.text.substr(v->find("result")->begin,
                                                               v->find("result")->end - v->find("result")->begin)));
    }
  ASSERT_EQ(results.size(), 4u);
  // Four commands: a nonzero exit with both streams, a timeout that keeps partial stdout and
  // reports exit -1, a failure with exit -1 and empty streams, and a command that prints its
  // working directory, which is the skill directory.
  EXPECT_EQ(results[0], R"({"exit_code":3,"stdout":"out","stderr":"err"})");
  EXPECT_EQ(results[1], R"({"exit_code":-1,"stdout":"partial","stderr":"","timed_out":true})");
  EXPECT_EQ(results[2], R"({"exit_code":-1,"stdout":"","stderr":""})");
  EXPECT_EQ(results[3], R"({"exit_code":0,"stdout":")" + dir + R"(\n","stderr":""})");
  // Each run_command appears as a request followed by its completion, and only the final ask is
  // left pending.
  EXPECT_EQ(eventTypes(e, id),
            (Types{"run.opened", "run.started", "operation.requested", "operation.completed", "operation.requested",
                   "operation.completed", "operation.requested", "operation.completed", "operation.requested",
                   "operation.completed", "operation.requested"}));

  auto done = e.Respond(id, R"({"value":"yes"})");
  ASSERT_EQ(errText(done), "");
  ASSERT_TRUE(done.progress->Terminal);
  EXPECT_EQ(done.progress->Terminal->Status, "completed");
  expectStoredReceiptCurrent(e, id);
}

// A run_command that the engine cannot carry out is recorded as failed, but its request stays
// pending so the caller can answer it.
TEST_F(Runs, BadRunCommandPayloadStaysPending) {
  fs::path dir = tmp.path() / "bad-command";
  // run names "python3", not "python", so ZELVO_PYTHON does not replace the interpreter in
  // runnerCommand.
  writeText(dir / "skill.json", R"({"version":1,"zelvo_version":"0.6.0","language":"python","run":["python3","main.py"]})");
  // A payload whose timeout_seconds is a text (the SDK would never write one): written by hand.
  writeText(dir / "main.py", R"(import json, os
j = json.load(open(os.environ["ZELVO_JOURNAL"]))
if j["entries"]:
    print(json.dumps({"type": "terminal", "terminal": {"status": "completed", "result": j["entries"][0]["response"]["result"]}}))
else:
    print(json.dumps({"type": "request", "envelope": {"protocol": "zelvo.v1", "run_id": j["run_id"], "skill": j["skill"],
        "sequence": 1, "request": {"id": "cmd", "kind": "run_command", "payload": {"command": "true", "timeout_seconds": "soon"}}}}))
)");
  // The program answers its first request itself once the journal holds an entry, which lets the
  // test finish the run with one answer.
  Engine e = makeEngine(dir.string());
  auto started = e.StartRun(std::nullopt);
  // The start fails, yet runIDOf still recovers the id of the run it created.
  ASSERT_TRUE(started.error.has_value());
  const std::string id = runIDOf(started);
  // The request was recorded before the command failed, so execution.failed follows it.
  EXPECT_EQ(eventTypes(e, id), (Types{"run.opened", "run.started", "operation.requested", "execution.failed"}));
  // The failure code is the one given to a command that could not be executed, not to a failed
  // skill program.
  EXPECT_EQ(lastData(e, id), R"({"code":"command_execution_failed"})");
  auto pending = e.Pending(id);
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->Request.ID, "cmd");
  // It is answered like any pending request.
  auto done = e.Respond(id, R"({"exit_code":0,"stdout":"","stderr":""})");
  ASSERT_EQ(errText(done), "");
  EXPECT_EQ(done.progress->Terminal->Status, "completed");
  expectStoredReceiptCurrent(e, id);
}

// Each choice makes the program end differently; the tail of events and the data of the last event
// are checked for each.
TEST_F(Runs, TerminalOutcomesWithRequirements) {
  struct Case {
    std::string choice;
    Types tail;
    std::string lastData;
    std::string status;  // of the terminal outcome; empty when the completion is refused
  } cases[] = {
      {"complete",
       {"requirement.passed", "run.completed"},
       R"({"requirements":1,"result":{"choice":"complete"}})",
       "completed"},
      {"unproven",
       {"requirement.passed", "requirement.failed", "run.blocked"},
       R"({"cause":"completion_unproven","reason":"rejected (completion-unproven): requirement \"the tests pass\" failed; completion is refused"})",
       ""},
      {"blocked",
       {"requirement.passed", "requirement.passed", "run.blocked"},
       R"({"cause":"blocked","reason":"waiting for a decision \u003clater\u003e"})",
       "blocked"},
      {"refused", {"operation.completed", "run.refused"}, R"({"reason":"the user refused"})", "refused"},
  };
  // One engine serves all cases, and each case starts a run of its own.
  const std::string dir = copySkill(tmp, "outcomes");
  Engine e = makeEngine(dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.choice);
    auto started = e.StartRun(std::nullopt);
    ASSERT_EQ(errText(started), "");
    const std::string id = started.progress->RunID;
    // The answer's value picks the terminal outcome the program reports.
    auto res = e.Respond(id, R"({"value":")" + c.choice + R"("})");
    auto types = eventTypes(e, id);
    ASSERT_GE(types.size(), c.tail.size());
    EXPECT_EQ(Types(types.end() - c.tail.size(), types.end()), c.tail);
    EXPECT_EQ(lastData(e, id), c.lastData);
    // An empty status means the completion was refused: a requirement failed, the run is blocked
    // with cause completion_unproven, and the caller gets a Rejection and no progress.
    if (c.status.empty()) {
      ASSERT_TRUE(res.error.has_value());
      const Error* rej = res.error->find(ErrorKind::Rejection);
      ASSERT_NE(rej, nullptr);
      EXPECT_EQ(rej->message(),
                "rejected (completion-unproven): requirement \"the tests pass\" failed; completion is refused");
      EXPECT_FALSE(res.progress.has_value());
      // The run is closed.
      EXPECT_EQ(e.Pending(id).error().message(), "run " + id + " already reached a terminal state");
    } else {
      ASSERT_EQ(errText(res), "");
      EXPECT_EQ(res.progress->Terminal->Status, c.status);
    }
    // The receipt is refreshed on refusals and on terminal steps alike.
    expectStoredReceiptCurrent(e, id);
  }

  // A program that reports requirement_failed itself.
  fs::path raw = copySkill(tmp, "raw-output");
  writeText(raw / "behavior.txt", "requirement-failed\n");
  Engine r = makeEngine(raw.string());
  auto res = r.StartRun(std::nullopt);
  ASSERT_EQ(errText(res), "");
  // Here the terminal status is returned as progress, unlike a refusal by the engine.
  EXPECT_EQ(res.progress->Terminal->Status, "requirement_failed");
  EXPECT_EQ(eventTypes(r, res.progress->RunID),
            (Types{"run.opened", "run.started", "requirement.failed", "run.blocked"}));
  EXPECT_EQ(lastData(r, res.progress->RunID), R"({"cause":"requirement_failed","reason":"lint failed"})");
}

// Each kind of failed execution is recorded as execution.failed with the code executionFailureCode
// derives, and the run stays open.
TEST_F(Runs, ExecutionFailuresAreRecordedAndLeaveTheRunOpen) {
  struct Case {
    std::string behavior;
    std::string code;
    std::string message;  // the wrapped error after "run <id>: "
  } cases[] = {
      {"garbage", "invalid_program_output", "skill program emitted invalid output: invalid program output: "},
      {"two-values", "invalid_program_output",
       "skill program emitted invalid output: invalid program output: multiple JSON values"},
      {"no-variant", "invalid_program_output",
       "skill program emitted invalid output: invalid program output: expected exactly one variant payload, got 0"},
      {"exit-nonzero", "subprocess_failed", "skill program failed: exit status 4"},
      {"sleep", "execution_timeout", "skill program timeout: context deadline exceeded"},
  };
  fs::path dir = copySkill(tmp, "raw-output");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behavior);
    writeText(dir / "behavior.txt", c.behavior + "\n");
    Engine e = makeEngine(dir.string());
    // With a 3-second limit, "sleep" passes its deadline; the failure then carries
    // DeadlineExceeded, which maps to execution_timeout.
    e.ProgramTimeout = std::chrono::seconds(3);
    auto res = e.StartRun(std::nullopt);
    const std::string id = runIDOf(res);
    ASSERT_FALSE(id.empty());
    EXPECT_FALSE(res.progress.has_value());
    // Only the start is compared, because the garbage case continues with a decoder message.
    EXPECT_TRUE(errText(res).starts_with("run " + id + ": " + c.message)) << errText(res);
    EXPECT_EQ(eventTypes(e, id), (Types{"run.opened", "run.started", "execution.failed"}));
    // Codes follow executionFailureCode: InvalidProgramOutput gives invalid_program_output, a
    // deadline gives execution_timeout, and the text "skill program failed" gives
    // subprocess_failed.
    EXPECT_EQ(lastData(e, id), R"({"code":")" + c.code + R"("})");
    // Open without a pending operation; with no committed answer there is nothing to resend.
    EXPECT_EQ(e.Pending(id).error().message(), "run " + id + " has no pending operation");
    // With nothing committed there is no last answer to match, so any answer is refused with the
    // same message.
    EXPECT_EQ(errText(e.Respond(id, "{}")),
              "run " + id + " has no pending operation; the last response was already committed with different content");
    expectStoredReceiptCurrent(e, id);
  }

  // A program that cannot be started.
  fs::path missing = tmp.path() / "missing-program";
  // The command names no existing program, so sys::run itself fails.
  writeText(missing / "skill.json",
            R"({"version":1,"zelvo_version":"0.6.0","language":"go","run":["zskill-no-such-program"]})");
  Engine m = makeEngine(missing.string());
  auto res = m.StartRun(std::nullopt);
  // A program that cannot be started is wrapped as "skill program failed" by execute, so it gets
  // the same code as a nonzero exit.
  EXPECT_EQ(lastData(m, runIDOf(res)), R"({"code":"subprocess_failed"})");
  EXPECT_NE(errText(res).find("skill program failed: exec: \"zskill-no-such-program\""), std::string::npos);
}

// The child process sees the declared version, the skill directory as its working directory, an
// empty stdin and the engine's own journal.
TEST_F(Runs, ChildContract) {
  fs::path dir = copySkill(tmp, "raw-output");
  writeText(dir / "behavior.txt", "env\n");
  // Set in the test process on purpose: the child's journal still names this run, so the engine's
  // ZELVO_JOURNAL takes the place of the inherited one.
  setenv("ZELVO_JOURNAL", "/not/this/one", 1);
  // With "dev", recheckVersion passes the version declared in skill.json to the child, so both
  // iterations expect 0.6.0.
  for (std::string version : {"0.6.0", "dev"}) {
    Engine e = makeEngine(dir.string(), version);
    auto res = e.StartRun(std::nullopt);
    ASSERT_EQ(errText(res), "");
    auto v = json::parse(res.progress->Terminal->Result.text);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->find("version")->text, "0.6.0");
    EXPECT_EQ(v->find("cwd")->text, dir.string());
    EXPECT_EQ(v->find("stdin")->text, "");
    const json::Value* journal = v->find("journal");
    EXPECT_EQ(journal->find("run_id")->text, res.progress->RunID);
    // The first execution has no completed operation, so entries is an empty array and not absent.
    EXPECT_EQ(journal->find("entries")->kind, json::Kind::Array);
    EXPECT_TRUE(journal->find("entries")->items.empty());
  }
  // Cleared so the value set above does not reach later tests in this process.
  unsetenv("ZELVO_JOURNAL");

  // The version is checked again before every execution.
  Engine e = makeEngine(dir.string(), "0.6.0");
  writeText(dir / "behavior.txt", "spaced-request\n");
  auto started = e.StartRun(std::nullopt);
  ASSERT_EQ(errText(started), "");
  const std::string id = started.progress->RunID;
  // Changing the declared version after the start makes replay fail in recheckVersion, before the
  // child is started.
  writeText(dir / "skill.json", R"({"version":1,"zelvo_version":"0.7.0","language":"python","run":["python3","main.py"]})");
  auto replay = e.Replay(id);
  ASSERT_FALSE(replay.has_value());
  EXPECT_EQ(replay.error().message(), "skill requires Zelvo 0.7.0, but the running supervisor is Zelvo 0.6.0");
  // A version 1 manifest with an empty zelvo_version is refused whatever the supervisor version
  // is.
  writeText(dir / "skill.json", R"({"version":1,"zelvo_version":"","language":"python","run":["python3","main.py"]})");
  EXPECT_EQ(e.Replay(id).error().message(), "skill.json version 1 requires a declared Zelvo version");
  // An empty supervisor version is refused even when skill.json declares a valid one.
  e.SupervisorVersion = "";
  writeText(dir / "skill.json", R"({"version":1,"zelvo_version":"0.6.0","language":"python","run":["python3","main.py"]})");
  EXPECT_EQ(e.Replay(id).error().message(),
            "skill requires Zelvo 0.6.0, but the running supervisor version is missing");
  // A request emitted again with other white space is the same operation: replay reaches it.
  e.SupervisorVersion = "0.6.0";
  // The "spaced-request" program emits the same request with different white space; sameRequest
  // treats the two as equal, so replay reaches the pending request.
  auto same = e.Replay(id);
  ASSERT_TRUE(same.has_value()) << same.error().message();
  EXPECT_EQ(same->Envelope->Request.ID, "q");
  // Without skill.json (and without main.go) the program cannot be run any more.
  fs::remove(dir / "skill.json");
  // With no skill.json and no main.go, runnerCommand fails before the version check is reached.
  EXPECT_EQ(e.Replay(id).error().message(), "cannot determine how to run the skill in " + dir.string() +
                                                ": add skill.json with {\"run\": [...]} or a main.go");
}

// The journal holds the completed operations from sequence 1 up to the first gap, each answer presented as
// "completed" under the engine's own run id.
TEST_F(Runs, JournalFromTheLog) {
  // The log is built by hand, without StartRun, so the test decides exactly which operations the
  // journal sees.
  fs::path dir = copySkill(tmp, "raw-output");
  writeText(dir / "behavior.txt", "env\n");
  Engine e = makeEngine(dir.string());
  // The id is written in the run id form that checkRunID accepts.
  const std::string id = "run_1_00000000aa";
  auto log = runlog::Create(e.RunsDir, id);
  ASSERT_TRUE(log.has_value());
  protocol::SkillRef skill{"raw-output", "", "sha256:" + std::string(64, 'a')};
  runlog::RunStartedData started;
  started.RunID = id;
  started.Skill = skill;
  ASSERT_TRUE(log->Append(runlog::EventRunStarted, started).has_value());
  // Sequence 3 is left out, so the journal must stop after sequence 2 even though sequence 4 is
  // completed.
  for (std::int64_t n : {1, 2, 4}) {
    // The requests name another run, which shows that the journal rebuilds responses under the
    // engine's own run id.
    protocol::RequestEnvelope env{"zelvo.v1", "another-run", skill, n,
                                  protocol::Request{"q" + std::to_string(n), "ask_user", json::Raw{"null"}, {}}};
    ASSERT_TRUE(log->Append("operation.requested", env).has_value());
    // The response says "failed" and names another run; the journal still presents it as
    // "completed" under this run's id, with the result from the completed event.
    protocol::ResponseEnvelope resp{"another-run", n, env.Request.ID, "failed", json::Raw{std::to_string(n)}};
    // acceptResponse writes the completion that readOperations later collects by sequence.
    ASSERT_TRUE(e.acceptResponse(*log, env, resp).has_value());
  }
  // execute runs the "env" program, which echoes its journal in the terminal result; the journal's
  // byte range is cut out and compacted.
  auto journalOf = [&](const runlog::Log& l) -> std::string {
    auto ran = e.execute(l, id);
    if (!ran) return ran.error().message();
    auto v = json::parse(ran->Terminal->Result.text);
    const json::Value* journal = v->find("journal");
    return json::compactJSON(ran->Terminal->Result.text.substr(journal->begin, journal->end - journal->begin));
  };
  // Only sequences 1 and 2 appear, with results 1 and 2, because the search from sequence 1 stops
  // at the missing 3.
  const std::string want =
      R"({"run_id":")" + id + R"(","skill":{"name":"raw-output","digest":")" + skill.Digest +
      R"("},"entries":[{"request":{"id":"q1","kind":"ask_user","payload":null},"response":{"run_id":")" + id +
      R"(","sequence":1,"request_id":"q1","status":"completed","result":1}},{"request":{"id":"q2",)"
      R"("kind":"ask_user","payload":null},"response":{"run_id":")" +
      id + R"(","sequence":2,"request_id":"q2","status":"completed","result":2}}]})";
  EXPECT_EQ(journalOf(*log), want);
  // A log that differs in an earlier event from the one read before has its own journal, and the first log
  // still has its own afterwards.
  std::vector<runlog::Event> changed = log->Events();
  for (auto& ev : changed)
    if (ev.Type == runlog::EventOperationRequested && ev.Data.text.find(R"("id":"q2")") != std::string::npos)
      ev.Data.text.replace(ev.Data.text.find(R"("id":"q2")"), 9, R"("id":"q9")");
  std::string other = want;
  // at + 2 is the '2' inside "q2", because the match starts at the opening quote.
  for (auto at = other.find("\"q2\""); at != std::string::npos; at = other.find("\"q2\"")) other[at + 2] = '9';
  // A log that differs in an earlier event from the one read before gets a journal of its own.
  EXPECT_EQ(journalOf(runlog::Log(log->Path, changed)), other);
  // Three events form a prefix shorter than the events read before, so the cache starts over and
  // the journal holds only sequence 1.
  EXPECT_EQ(journalOf(runlog::Log(log->Path, {changed.begin(), changed.begin() + 3})),
            want.substr(0, want.find(R"(,{"request":{"id":"q2")")) + "]}");
  // The original log then gets its original journal again, with the cache rebuilt from scratch.
  EXPECT_EQ(journalOf(*log), want);
  auto out = e.execute(*log, id);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // A terminal output without requirements records none.
  auto done = e.terminate(*log, id, *out);
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(lastData(e, id).starts_with(R"({"requirements":0,"result":{)")) << lastData(e, id);
}

// A change to the program while a request is pending, and later after a commit, is detected on
// replay; restoring the program and resending the last answer recovers the run.
TEST_F(Runs, DivergenceAndRecoveryByResendingTheLastAnswer) {
  fs::path dir = copySkill(tmp, "drift");
  Engine e = makeEngine(dir.string());
  auto started = e.StartRun(std::nullopt);
  ASSERT_EQ(errText(started), "");
  const std::string id = started.progress->RunID;

  // Changed while its first request waits: the program asks for another request than the one recorded.
  writeText(dir / "prompt.txt", "Something else?\n");
  // The changed prompt gives a different pending request, so sameRequest fails.
  auto changed = e.Replay(id);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().message(), "replay reached a different pending operation than recorded");
  writeText(dir / "prompt.txt", "What comes first?\n");
  // Restored, the first answer is committed normally.
  ASSERT_EQ(errText(e.Respond(id, R"({"value":"one"})")), "");

  // prompt.txt is not part of the source digest: the changed program is accepted but no longer replays its history.
  writeText(dir / "prompt.txt", "Something else?\n");
  // The second answer is committed, but the next execution no longer reproduces request "first"
  // from the journal, so a divergence is recorded and the run has no pending request.
  auto diverged = e.Respond(id, R"({"value":"two"})");
  EXPECT_TRUE(errText(diverged).starts_with(
      "replay diverged at sequence 1: request \"first\" no longer matches the journaled request \"first\" — the "
      "skill program changed behavior mid-run"))
      << errText(diverged);
  EXPECT_FALSE(diverged.progress.has_value());
  auto types = eventTypes(e, id);
  EXPECT_EQ(types.back(), "replay.diverged");
  // After a divergence no request is pending until the program reproduces its history.
  EXPECT_EQ(e.Pending(id).error().message(), "run " + id + " has no pending operation");
  auto replayed = e.Replay(id);
  ASSERT_FALSE(replayed.has_value());
  EXPECT_TRUE(replayed.error().message().starts_with("replay diverged at sequence 1: request")) << replayed.error().message();
  // The failed replay also wrote nothing.
  EXPECT_EQ(eventTypes(e, id).size(), types.size());  // replay writes nothing
  expectStoredReceiptCurrent(e, id);

  // Restored, the last answer sent again continues the run without a second commit.
  writeText(dir / "prompt.txt", "What comes first?\n");
  auto other = e.Respond(id, R"({"value":"three"})");
  EXPECT_EQ(errText(other),
            "run " + id + " has no pending operation; the last response was already committed with different content");
  // The resend matches the committed answer despite its white space, so the run continues without
  // a second commit.
  auto done = e.Respond(id, R"({ "value" : "two" })");
  ASSERT_EQ(errText(done), "");
  ASSERT_TRUE(done.progress->Terminal);
  EXPECT_EQ(done.progress->Terminal->Result.text, R"({"first":"one","second":"two"})");
  // Exactly two operation.completed events: "one" and "two" were each committed once.
  int completions = 0;
  for (const auto& t : eventTypes(e, id)) completions += t == "operation.completed";
  EXPECT_EQ(completions, 2);
  expectStoredReceiptCurrent(e, id);
}

// A failed execution after an answer leaves the answer committed; once the program is fixed,
// resending that answer continues the run.
TEST_F(Runs, RecoveryAfterAFailedExecution) {
  fs::path dir = copySkill(tmp, "flaky");
  Engine e = makeEngine(dir.string());
  auto started = e.StartRun(std::nullopt);
  ASSERT_EQ(errText(started), "");
  const std::string id = started.progress->RunID;

  // The "broken" file makes the program exit with status 1.
  writeText(dir / "broken", "");
  auto failed = e.Respond(id, R"({"value":"a"})");
  // Unlike a failed start, Respond returns the message without a "run <id>: " prefix.
  EXPECT_EQ(errText(failed), "skill program failed: exit status 1");
  EXPECT_EQ(lastData(e, id), R"({"code":"subprocess_failed"})");
  expectStoredReceiptCurrent(e, id);

  // Resending while still broken fails again and records it; replay fails the same way and records nothing.
  EXPECT_EQ(errText(e.Respond(id, R"({"value":"a"})")), "skill program failed: exit status 1");
  const size_t failedCount = eventTypes(e, id).size();
  // Replay fails the same way and writes nothing, while each Respond records a new
  // execution.failed.
  EXPECT_EQ(e.Replay(id).error().message(), "skill program failed: exit status 1");
  EXPECT_EQ(eventTypes(e, id).size(), failedCount);
  // Fixed, replay reaches a request the log does not hold; resending the answer continues the run.
  fs::remove(dir / "broken");
  // The failed executions never recorded request 2, so a replay that now reaches it finds no
  // pending operation in the log.
  EXPECT_EQ(e.Replay(id).error().message(),
            "replay reached a new operation (seq 2) but the log has no pending operation");
  // Resending the committed answer executes the program again and records request "second" as
  // pending.
  auto resumed = e.Respond(id, R"({"value":"a"})");
  ASSERT_EQ(errText(resumed), "");
  ASSERT_TRUE(resumed.progress->Envelope);
  EXPECT_EQ(resumed.progress->Envelope->Request.ID, "second");
  const size_t before = eventTypes(e, id).size();

  // resume with the envelope of the committed answer gives the pending request back and appends nothing.
  protocol::ResponseEnvelope resp{id, 1, "first", "completed", json::Raw{R"({"value":"a"})"}};
  // Resume with the envelope already committed gives back the pending request and appends nothing.
  auto again = e.Resume(id, json::encode(resp), false);
  ASSERT_EQ(errText(again), "");
  EXPECT_EQ(again.progress->Envelope->Request.ID, "second");
  EXPECT_EQ(eventTypes(e, id).size(), before);

  // The committed sequence and result under another request id repeat nothing: a recorded duplicate.
  protocol::ResponseEnvelope otherID{id, 1, "other", "completed", json::Raw{R"({"value":"a"})"}};
  // The same sequence and result under another request id is not a repeat; it is rejected and
  // recorded as a duplicate.
  auto notRepeat = e.Resume(id, json::encode(otherID), false);
  EXPECT_EQ(errText(notRepeat), "rejected (duplicate-response): sequence 1 already completed with identical content");
  EXPECT_EQ(eventTypes(e, id).back(), "response.rejected");

  // An answer for the earlier sequence with other content is a recorded duplicate; a stale one too.
  resp.Result.text = R"({"value":"b"})";
  // Other content for sequence 1 is refused as an attempt to rewrite history, and the detail and
  // reason are recorded.
  auto dup = e.Resume(id, json::encode(resp), false);
  ASSERT_TRUE(dup.error.has_value());
  EXPECT_EQ(errText(dup),
            "rejected (duplicate-response): sequence 1 already completed with DIFFERENT content; refusing to rewrite "
            "history");
  EXPECT_EQ(lastData(e, id),
            R"({"detail":"sequence 1 already completed with DIFFERENT content; refusing to rewrite history","reason":"duplicate-response"})");
  // Text that is not JSON fails to decode; this is checked with rfind at position 0, which is a
  // prefix test.
  EXPECT_EQ(errText(e.Resume(id, "not json", false)).rfind("response does not decode: ", 0), 0u);

  // A status other than "completed" is committed as it is.
  protocol::ResponseEnvelope second{id, 2, "second", "failed", json::Raw{R"("whatever")"}};
  // A status other than "completed" is committed as the caller sent it, and the program receives
  // its result.
  auto done = e.Resume(id, json::encode(second), false);
  ASSERT_EQ(errText(done), "");
  EXPECT_EQ(done.progress->Terminal->Result.text, R"({"first":"a","second":"whatever"})");
}

// A change to the skill's source refuses answers until migration is accepted explicitly; a closed
// run is never rebound.
TEST_F(Runs, DigestMismatchAndMigration) {
  fs::path dir = copySkill(tmp, "interview");
  Engine e = makeEngine(dir.string());
  auto started = e.StartRun(std::nullopt);
  ASSERT_EQ(errText(started), "");
  const std::string id = started.progress->RunID;
  const std::string bound = started.progress->Envelope->Skill.Digest;

  // SKILL.md counts toward the source digest, so appending a line changes the current digest.
  writeText(dir / "SKILL.md", readText(dir / "SKILL.md") + "\nOne more line.\n");
  const std::string current = *e.currentDigest(protocol::SkillSourceProfileV1);
  auto refused = e.Respond(id, R"({"value":"x"})");
  // Each digest is shown by its first 19 characters, the "sha256:" prefix and 12 hex digits,
  // followed by an ellipsis.
  const std::string detail = "skill source changed since the run was bound (bound " + bound.substr(0, 19) +
                             "\u2026, current " + current.substr(0, 19) +
                             "\u2026); re-run with --accept-new-digest to migrate explicitly";
  EXPECT_EQ(errText(refused), "rejected (digest-mismatch): " + detail);
  ASSERT_NE(refused.error->find(ErrorKind::Rejection), nullptr);
  EXPECT_EQ(eventTypes(e, id).back(), "response.rejected");
  expectStoredReceiptCurrent(e, id);

  protocol::ResponseEnvelope resp{id, 1, "ask-name", "completed", json::Raw{R"({"value":"x"})"}};
  // With acceptance set, the answer is committed, the run is rebound to the current digest, and
  // the next request carries that digest.
  auto migrated = e.Resume(id, json::encode(resp), true);
  ASSERT_EQ(errText(migrated), "");
  ASSERT_TRUE(migrated.progress->Envelope);
  EXPECT_EQ(migrated.progress->Envelope->Skill.Digest, current);
  auto evs = logEvents(e, id);
  ASSERT_GE(evs.size(), 3u);
  // The digest.migrated event comes before the committed answer, and the new request follows both.
  EXPECT_EQ(evs[evs.size() - 3].Type, "digest.migrated");
  EXPECT_EQ(evs[evs.size() - 3].Data.text, R"({"from":")" + bound + R"(","to":")" + current + R"("})");
  EXPECT_EQ(evs[evs.size() - 2].Type, "operation.completed");
  expectStoredReceiptCurrent(e, id);

  // A closed run is never rebound: the answer is refused as run-closed even with acceptance.
  ASSERT_EQ(errText(e.Respond(id, R"({"summary":"s"})")), "");
  writeText(dir / "SKILL.md", readText(dir / "SKILL.md") + "\nAnd another.\n");
  // Sequence 3 comes after the run has closed, so the refusal is run-closed and not a digest
  // mismatch.
  protocol::ResponseEnvelope late{id, 3, "other", "completed", json::Raw{"{}"}};
  auto closed = e.Resume(id, json::encode(late), true);
  EXPECT_EQ(errText(closed), "rejected (run-closed): run " + id + " already reached a terminal state");
  auto types = eventTypes(e, id);
  EXPECT_EQ(types.back(), "response.rejected");
  // Only the one explicit migration was ever recorded.
  EXPECT_EQ(std::count(types.begin(), types.end(), "digest.migrated"), 1);
  expectStoredReceiptCurrent(e, id);

  // Acceptance on a run whose source has not changed since it was bound migrates nothing.
  auto fresh = e.StartRun(std::nullopt);
  ASSERT_EQ(errText(fresh), "");
  const std::string run = fresh.progress->RunID;
  protocol::ResponseEnvelope answer{run, 1, "ask-name", "completed", json::Raw{R"({"value":"x"})"}};
  // With an unchanged source, acceptance migrates nothing, and the events are those of an ordinary
  // answer.
  ASSERT_EQ(errText(e.Resume(run, json::encode(answer), true)), "");
  EXPECT_EQ(eventTypes(e, run),
            (Types{"run.opened", "run.started", "operation.requested", "operation.completed", "operation.requested"}));
}

// Two answers to the same pending request race; exactly one is committed and the other caller is
// told that the pending operation changed.
TEST_F(Runs, ConcurrentAnswersToOneRequest) {
  Engine e = makeEngine(copySkill(tmp, "interview"));
  auto started = e.StartRun(std::nullopt);
  ASSERT_EQ(errText(started), "");
  const std::string id = started.progress->RunID;
  const auto seen = *started.progress->Envelope;

  // Both callers saw the same pending request and answer it at the same time.
  ProgressResult results[2];
  // Each thread works on its own copy of the engine and answers at the envelope it saw, so only
  // the run lock orders the two calls.
  std::thread a([&] { results[0] = Engine(e).RespondAt(id, seen, R"({"value":"first"})"); });
  std::thread b([&] { results[1] = Engine(e).RespondAt(id, seen, R"({"value":"second"})"); });
  a.join();
  b.join();
  int committed = 0;
  for (const auto& t : eventTypes(e, id)) committed += t == "operation.completed";
  // Exactly one answer was committed.
  EXPECT_EQ(committed, 1);
  int winners = 0;
  for (const auto& r : results) {
    if (errText(r).empty()) {
      ++winners;
      EXPECT_EQ(r.progress->Envelope->Request.ID, "summarize");
    } else {
      // The loser sees its expected request already answered once it holds the lock.
      EXPECT_EQ(errText(r),
                "pending operation changed while waiting for run lock; inspect the run and answer the current "
                "operation");
    }
  }
  EXPECT_EQ(winners, 1);

  // A late caller with the committed result gets the run's progress instead.
  std::string winner = errText(results[0]).empty() ? R"({"value":"first"})" : R"({"value":"second"})";
  // A late caller with the winning content is treated as repeating the commit and gets the current
  // progress.
  auto late = e.RespondAt(id, seen, winner);
  ASSERT_EQ(errText(late), "");
  EXPECT_EQ(late.progress->Envelope->Request.ID, "summarize");
  // Nothing was appended beyond the five events of one committed answer.
  EXPECT_EQ(eventTypes(e, id).size(), 5u);
  expectStoredReceiptCurrent(e, id);
}

TEST_F(Runs, AnswersToRunsThatCannotTakeThem) {
  // The skill directory does not exist, so the run fails during initialization.
  Engine e = makeEngine((tmp.path() / "none").string());
  auto failed = e.StartRun(std::nullopt);
  const std::string id = runIDOf(failed);
  // Resume refuses answers for a run whose initialization failed.
  EXPECT_EQ(errText(e.Resume(id, "{}", false)),
            "run " + id + " failed during initialization and cannot accept responses");
  EXPECT_EQ(e.Replay(id).error().message(), "run " + id + " failed before program execution and has no replay frontier");
  // Respond reports the general message, since there is no committed answer to compare with.
  EXPECT_EQ(errText(e.Respond(id, "{}")),
            "run " + id + " has no pending operation; the last response was already committed with different content");

  // A well-formed id without a log: refused, the lock file stays, nothing is materialised.
  auto missing = e.Resume("run_1_0000000000", "{}", false);
  // A well-formed id with no log is refused as an unknown run.
  EXPECT_TRUE(errText(missing).starts_with("no such run: run_1_0000000000: ")) << errText(missing);
  // Taking the run lock creates the lock file even when the run has no log, and no log file is
  // created.
  EXPECT_TRUE(fs::exists(fs::path(e.RunsDir) / "run_1_0000000000.lock"));
  EXPECT_FALSE(fs::exists(fs::path(e.RunsDir) / "run_1_0000000000.jsonl"));
  // Receipt takes the same lock, so its lock file also stays behind for an unknown run.
  auto rec = e.Receipt("run_1_0000000001");
  ASSERT_FALSE(rec.has_value());
  EXPECT_TRUE(rec.error().message().starts_with("no such run: run_1_0000000001: "));
  EXPECT_TRUE(fs::exists(fs::path(e.RunsDir) / "run_1_0000000001.lock"));
}

// Appends that fail: the start stops without a receipt once run.started cannot be written; a refusal whose
// record cannot be written is still returned, joined with that failure.
TEST_F(Runs, FailedAppends) {
  Engine e = makeEngine(copySkill(tmp, "interview"));
  int logOpens = 0;
  std::optional<int> failAt;
  // The fault hook fails the failAt-th open of a .jsonl file with EIO and lets all other
  // operations through.
  sys::testing::ScopedFault fault([&](std::string_view op, std::string_view path) {
    if (op != "open" || !path.ends_with(".jsonl")) return 0;
    return failAt && ++logOpens == *failAt ? EIO : 0;
  });
  // The third open of the log is the append of run.started, so only run.opened is written.
  failAt = 3;  // creation, run.opened, then run.started
  auto start = e.StartRun(std::nullopt);
  const std::string id = runIDOf(start);
  ASSERT_TRUE(start.error.has_value());
  EXPECT_EQ(start.error->message(),
            "run " + id + ": open " + runlog::logPath(e.RunsDir, id) + ": input/output error");
  EXPECT_EQ(eventTypes(e, id), (Types{"run.opened"}));
  // A start that stops this early stores no receipt.
  EXPECT_FALSE(receipt::StoreForRunsDir(e.RunsDir).LoadRun(id).has_value());

  failAt.reset();
  auto ok = e.StartRun(std::nullopt);
  ASSERT_EQ(errText(ok), "");
  const std::string run = ok.progress->RunID;
  // The count restarts so that the next open of the log fails.
  logOpens = 0;
  // The next log open is the append of the rejection.
  failAt = 1;  // the append of response.rejected
  protocol::ResponseEnvelope wrong{run, 1, "not-this-one", "completed", json::Raw{"{}"}};
  auto rejected = e.Resume(run, json::encode(wrong), false);
  ASSERT_TRUE(rejected.error.has_value());
  EXPECT_NE(rejected.error->find(ErrorKind::Rejection), nullptr);
  // The rejection and the failure to record it are joined with a newline in one error.
  EXPECT_EQ(errText(rejected),
            "rejected (wrong-request): response is for request \"not-this-one\" but the pending request is "
            "\"ask-name\"\nrecord response rejection: open " +
                runlog::logPath(e.RunsDir, run) + ": input/output error");
  // The log still ends at the pending request because the rejection was not recorded.
  EXPECT_EQ(eventTypes(e, run).back(), "operation.requested");  // nothing was recorded
}

#ifndef ZSKILL_ENGINE_SHIM
// Every step stores a new receipt object, while the older objects stay addressable by digest.
TEST_F(Runs, ReceiptsFollowEveryStep) {
  Engine e = makeEngine(copySkill(tmp, "interview"));
  auto started = e.StartRun(std::nullopt);
  const std::string id = started.progress->RunID;
  auto store = receipt::StoreForRunsDir(e.RunsDir);
  auto first = store.LoadRun(id);
  ASSERT_TRUE(first.has_value());
  // Materialising the same log again yields the same receipt digest, so projection is
  // deterministic.
  auto again = e.MaterializeReceipt(id);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Receipt.ReceiptDigest, first->Receipt.ReceiptDigest);
  ASSERT_EQ(errText(e.Respond(id, R"({"value":"x"})")), "");
  auto second = store.LoadRun(id);
  ASSERT_TRUE(second.has_value());
  // The answer changed the log, so the receipt digest changed too.
  EXPECT_NE(second->Receipt.ReceiptDigest, first->Receipt.ReceiptDigest);
  // The receipt for the earlier step can still be loaded by its digest.
  EXPECT_TRUE(store.LoadDigest(first->Receipt.ReceiptDigest).has_value());  // the older object stays

  // A log that no longer parses fails every projection; the receipt stored last stays.
  std::ofstream(runlog::logPath(e.RunsDir, id), std::ios::app) << "{\"seq\":";
  // A trailing partial line makes the log unreadable, so projection fails and nothing is stored.
  EXPECT_FALSE(e.MaterializeReceipt(id).has_value());
  auto kept = store.LoadRun(id);
  ASSERT_TRUE(kept.has_value());
  // The receipt stored last stays in place when a later projection fails.
  EXPECT_EQ(kept->Receipt.ReceiptDigest, second->Receipt.ReceiptDigest);
}

// The receipt of a step is stored while the run lock is still held: no other step can slip in between the last
// event and the receipt that seals it. At every flush of a receipt file, the lock cannot be taken.
TEST_F(Runs, TheRunLockIsHeldUntilTheReceiptIsStored) {
  // At every sync of a file under /receipts/, the test tries to take each run lock without
  // waiting.
  Engine e = makeEngine(copySkill(tmp, "interview"));
  // Whether every run lock under the runs directory (there is one run) is taken by somebody else.
  auto locksTaken = [&] {
    int locks = 0;
    for (const auto& entry : fs::directory_iterator(e.RunsDir)) {
      if (entry.path().extension() != ".lock") continue;
      ++locks;
      const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return false;
      // flock locks belong to an open file description, so this new descriptor conflicts with the
      // engine's lock even within the same process; EWOULDBLOCK means the lock is held.
      const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
      ::close(fd);
      if (!taken) return false;
    }
    // Exactly one lock file must exist, so the check cannot pass with no locks at all.
    return locks == 1;
  };
  int flushes = 0, unlocked = 0;
  // Every sync of a receipt file is counted, along with those made while the run lock was free.
  sys::testing::ScopedFault fault([&](std::string_view op, std::string_view path) {
    if (op == "sync" && path.find("/receipts/") != std::string_view::npos) {
      ++flushes;
      if (!locksTaken()) ++unlocked;
    }
    return 0;
  });
  auto started = e.StartRun(std::nullopt);
  ASSERT_EQ(errText(started), "");
  EXPECT_GT(flushes, 0) << "the start stores a receipt";
  const int atStart = flushes;
  ASSERT_EQ(errText(e.Respond(started.progress->RunID, R"({"value":"x"})")), "");
  EXPECT_GT(flushes, atStart) << "the answer stores a receipt";
  // No receipt was flushed while the run lock was free.
  EXPECT_EQ(unlocked, 0) << "a receipt was flushed after the run lock was released";
}

// A receipt that cannot be stored does not hide the progress of a step; the progress and the error
// come back together.
TEST_F(Runs, ProgressAndReceiptFailureTogether) {
  const std::string dir = copySkill(tmp, "interview");
  Engine e = makeEngine(dir);
  // The receipt store cannot be created: its name is taken by a file.
  writeText(fs::path(dir) / ".zelvo" / "receipts", "");
  auto started = e.StartRun(std::nullopt);
  ASSERT_TRUE(started.progress && started.progress->Envelope);
  ASSERT_TRUE(started.error.has_value());
  const std::string id = started.progress->RunID;
  EXPECT_TRUE(started.error->message().starts_with("run " + id + ": materialize receipt: ")) << started.error->message();
  // The receipt failure is a RunError, so it stays apart from rejections.
  EXPECT_NE(started.error->find(ErrorKind::RunError), nullptr);

  auto answered = e.Respond(id, R"({"value":"x"})");
  ASSERT_TRUE(answered.progress && answered.progress->Envelope);
  EXPECT_EQ(answered.progress->Envelope->Request.ID, "summarize");
  ASSERT_TRUE(answered.error.has_value());
  EXPECT_TRUE(answered.error->message().starts_with("run " + id + ": materialize receipt: "));

  // A failing step and its receipt: both messages, one per line.
  auto refused = e.Respond(id, R"({"summary":""})");
  ASSERT_TRUE(refused.error.has_value());
  auto msg = refused.error->message();
  EXPECT_TRUE(msg.starts_with("rejected (schema-invalid): ")) << msg;
  // A rejection and the receipt failure of the same step are joined, each on its own line, and the
  // Rejection kind can still be found.
  EXPECT_NE(msg.find("\nrun " + id + ": materialize receipt: "), std::string::npos) << msg;
  EXPECT_NE(refused.error->find(ErrorKind::Rejection), nullptr);
}
#endif

}  // namespace
}  // namespace zskill::engine
