// Crash injection: one scripted run passes every kind of durable write (start, an ask_user answer, a run_command
// commit, completion with requirements, receipt materialisation, outbox enqueue and delivery). Each step of the
// script is run once under strace, which kills zskill with SIGKILL on entry to its Nth fsync (every durable write
// ends in one) or its Nth unlink (where a temporary file would be removed), for every N the step reaches. After
// each kill the run must be recoverable the documented way and nothing temporary may stay behind for good.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "tests/cli/harness.h"
#include "tests/cli/skills.h"

namespace zskill::clitest {
namespace {

namespace fs = std::filesystem;

const char* const kProgram = R"(from zelvoskill import define_skill


def program(ctx):
    name = ctx.ask_user("name", "Name?")
    out = ctx.run_command("greet", "printf hello")
    ctx.require(out.exit_code == 0, "the command ran", {"exit_code": out.exit_code})
    ctx.complete({"name": name, "out": out.stdout})


define_skill(program)
)";

std::string stracePath() {
  for (const char* p : {"/usr/bin/strace", "/bin/strace", "/usr/local/bin/strace"})
    if (access(p, X_OK) == 0) return p;
  return "";
}

// The steps of the script, in order.
enum Step { kStart, kAnswer, kEnqueue, kDeliver, kSteps };
const char* const kStepNames[] = {"start", "answer", "enqueue", "deliver"};

class Script {
 public:
  Script() {
    dir.write("skill/skill.json", pythonManifest());
    dir.write("skill/SKILL.md", "---\nname: skill\ndescription: crash test skill\n---\n");
    dir.write("skill/main.py", kProgram);
    dir.mkdir("tmp");
  }

  Outcome zskill(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) const {
    RunOptions opts;
    opts.cwd = dir.path();
    opts.env = {{"PYTHONPATH", pythonSDKPath()}, {"TMPDIR", dir.path("tmp")}};
    opts.env.insert(env.begin(), env.end());
    opts.timeout = std::chrono::seconds(60);
    return runZskill(args, opts);
  }
  // The command line of a step.
  std::vector<std::string> args(Step s) const {
    switch (s) {
      case kStart: return {"run", "skill"};
      case kAnswer: return {"respond", runID, "--skill", "skill", "--value", "Ada"};
      case kEnqueue: return {"outbox", "enqueue", runID, "--skill", "skill", "--sink", "s"};
      default:
        return {"outbox", "deliver", "--skill", "skill", "--sink", "s", "--", "/bin/sh", "-c",
                "cat >> '" + dir.path("delivered") + "'; echo >> '" + dir.path("delivered") + "'"};
    }
  }
  // Runs a step to its end; the test fails when it does not succeed.
  void step(Step s) {
    const Outcome r = zskill(args(s));
    ASSERT_EQ(r.status, 0) << kStepNames[s] << ": " << r.err;
    if (s == kStart) runID = runIDIn(r.out);
  }
  // Runs a step under strace: counted (n == 0) gives the number of calls of syscall made by zskill itself;
  // otherwise zskill is killed on entry to the nth call.
  Outcome traced(Step s, const std::string& syscall, int n) const {
    std::vector<std::string> a{"-qq", "-o", n == 0 ? dir.path("trace") : "/dev/null", "-e", "trace=" + syscall};
    if (n > 0) a.insert(a.end(), {"-e", "inject=" + syscall + ":signal=KILL:when=" + std::to_string(n)});
    a.push_back(zskillPath());
    for (auto& x : args(s)) a.push_back(x);
    RunOptions opts;
    opts.cwd = dir.path();
    // LeakSanitizer (in the sanitizer build) cannot stop a process that strace already traces, and a killed one
    // never reaches its leak check anyway.
    opts.env = {{"PYTHONPATH", pythonSDKPath()}, {"TMPDIR", dir.path("tmp")}, {"ASAN_OPTIONS", "detect_leaks=0"}};
    opts.timeout = std::chrono::seconds(60);
    return runProgram(stracePath(), a, opts);
  }
  int count(Step s, const std::string& syscall) const {
    const Outcome r = traced(s, syscall, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    std::ifstream f(dir.path("trace"));
    int n = 0;
    for (std::string line; std::getline(f, line);)
      if (line.rfind(syscall + "(", 0) == 0) ++n;
    return n;
  }

  std::string runsDir() const { return dir.path("skill/.zelvo/runs"); }
  std::string logOf(const std::string& id) const { return dir.read("skill/.zelvo/runs/" + id + ".jsonl"); }
  // The run ids that have a log.
  std::vector<std::string> runs() const {
    std::vector<std::string> ids;
    for (const auto& e : fs::directory_iterator(runsDir()))
      if (e.path().extension() == ".jsonl") ids.push_back(e.path().stem().string());
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // Temporary files left behind: replay journals in TMPDIR, publication temporaries in the state directory.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir.path("tmp"))) found.push_back(e.path().string());
    for (const auto& e : fs::recursive_directory_iterator(dir.path("skill/.zelvo"))) {
      const std::string name = e.path().filename().string();
      if (name.rfind(".receipt-", 0) == 0 || name.rfind(".outbox-", 0) == 0) found.push_back(e.path().string());
    }
    return found;
  }

  TempDir dir;
  std::string runID;
};

// Brings the script to its end after step s was killed, the way a user would: a killed start that left no request
// is given up for a new run (its log still reads, and its receipt materialises once the run was started); a killed
// answer is sent again, and when that gives back the run_command the killed supervisor left pending, the command's
// result is given as its answer; a killed enqueue is repeated; a delivery left unknown is retried.
void recover(Script& w, Step s) {
  // A journal left by the killed supervisor is removed once it is a minute old: let that minute pass.
  const timeval old[2] = {{time(nullptr) - 120, 0}, {time(nullptr) - 120, 0}};
  for (const auto& e : fs::directory_iterator(w.dir.path("tmp"))) utimes(e.path().c_str(), old);
  if (s == kStart) {
    const auto ids = w.runs();
    ASSERT_EQ(ids.size(), 1u);
    w.runID = ids[0];
    const std::string log = w.logOf(w.runID);
    const Outcome inspect = w.zskill({"inspect", w.runID, "--skill", "skill"});
    EXPECT_EQ(inspect.err.find("corrupt"), std::string::npos) << inspect.err;
    EXPECT_EQ(inspect.err.find("sequence broken"), std::string::npos) << inspect.err;
    const Outcome r = w.zskill({"receipt", "materialize", w.runID, "--skill", "skill"});
    if (log.find("\"run.started\"") != std::string::npos) {
      EXPECT_EQ(r.status, 0) << r.err;
    } else {
      // A start killed before it bound the run has no receipt, as when its run.started append fails.
      EXPECT_TRUE(r.err == "zskill: receipt: journal is empty\n" ||
                  r.err == "zskill: receipt: started run has no binding digest\n")
          << r.err;
    }
    if (log.find("\"operation.requested\"") == std::string::npos) {
      ASSERT_NO_FATAL_FAILURE(w.step(kStart));
    }
  }
  Step next = s;
  if (s == kStart) next = kAnswer;
  const std::string log = w.logOf(w.runID);
  if (s == kAnswer && log.find("\"kind\":\"run_command\"") != std::string::npos &&
      log.find("\"request_id\":\"greet\"") == std::string::npos) {
    w.dir.write("answer.json", "{\"run_id\":\"" + w.runID +
                                   "\",\"sequence\":1,\"request_id\":\"name\",\"status\":\"completed\","
                                   "\"result\":{\"value\":\"Ada\"}}");
    Outcome r = w.zskill({"resume", w.runID, "--skill", "skill", "--response", "answer.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"id\": \"greet\",\n    \"kind\": \"run_command\""), std::string::npos) << r.out;
    EXPECT_EQ(w.logOf(w.runID), log);
    r = w.zskill({"respond", w.runID, "--skill", "skill", "--result-json",
                  R"({"exit_code":0,"stdout":"hello","stderr":""})"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(": completed\n"), std::string::npos) << r.out;
    next = kEnqueue;
  }
  for (int i = next; i < kSteps; ++i) ASSERT_NO_FATAL_FAILURE(w.step(static_cast<Step>(i)));
  if (s == kDeliver) {
    const Outcome st = w.zskill({"outbox", "status", "--skill", "skill", "--sink", "s"});
    if (st.out.find("delivery_unknown") != std::string::npos) {
      const Outcome r = w.zskill({"outbox", "retry", "--skill", "skill", "--sink", "s", "--unknown"});
      ASSERT_EQ(r.status, 0) << r.err;
      ASSERT_NO_FATAL_FAILURE(w.step(kDeliver));
    }
  }
}

// What must hold once the script has been brought to its end.
void checkEnd(const Script& w) {
  const Outcome inspect = w.zskill({"inspect", w.runID, "--skill", "skill"});
  EXPECT_EQ(inspect.status, 0) << inspect.err;
  const Outcome receipt = w.zskill({"receipt", "materialize", w.runID, "--skill", "skill"});
  EXPECT_EQ(receipt.status, 0) << receipt.err;
  // Also when a start was killed before it bound its run: the bulk form passes over that run.
  const Outcome all = w.zskill({"receipt", "materialize", "--all", "--skill", "skill"});
  EXPECT_EQ(all.status, 0) << all.err;
  const std::string log = w.logOf(w.runID);
  EXPECT_NE(log.find("\"requirement.passed\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"run.completed\""), std::string::npos) << log;
  const Outcome status = w.zskill({"outbox", "status", "--skill", "skill", "--sink", "s"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find(" accepted "), std::string::npos) << status.out;
  const std::string delivered = w.dir.exists("delivered") ? w.dir.read("delivered") : "";
  EXPECT_NE(delivered.find("\"id\":\"" + w.runID + "\""), std::string::npos) << delivered;
  EXPECT_EQ(w.leftovers(), std::vector<std::string>{});
}

// Without a crash: an execution that fails after a run_command was committed is retried by resending the user's
// own last answer (the command's output was never theirs to send); another answer is still refused.
TEST(Resend, LastAnswerRetriesAfterACommittedRunCommand) {
  Script w;
  w.dir.write("skill/main.py", R"(import os
import sys

from zelvoskill import define_skill


def program(ctx):
    name = ctx.ask_user("name", "Name?")
    ctx.run_command("greet", "printf hello")
    if os.path.exists("broken"):
        sys.exit(1)
    ctx.complete({"name": name})


define_skill(program)
)");
  w.dir.write("skill/broken", "");
  ASSERT_NO_FATAL_FAILURE(w.step(kStart));
  Outcome r = w.zskill(w.args(kAnswer));
  ASSERT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("skill program failed"), std::string::npos) << r.err;

  fs::remove(w.dir.path("skill/broken"));
  r = w.zskill({"respond", w.runID, "--skill", "skill", "--value", "Bob"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("already committed with different content"), std::string::npos) << r.err;
  r = w.zskill(w.args(kAnswer));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("completed"), std::string::npos) << r.out;
  const std::string log = w.logOf(w.runID);
  EXPECT_EQ(log.find("\"Bob\""), std::string::npos) << log;
}

// A run_command left pending, because the supervisor was killed while it ran or because it could not be run, is
// never run again by a resent answer: respond --value is refused for it, resume with the committed answer gives the
// pending request back, and respond --result-json answers it. The command appends a line to a file (and, with
// ../stop present, kills the supervisor that runs it).
TEST(Resend, APendingCommandIsNeverRunAgain) {
  const std::string kCommand = "echo ran >> ../ran; if [ -e ../stop ]; then kill -KILL $PPID; fi";
  const std::string program = R"(from zelvoskill import define_skill


def program(ctx):
    name = ctx.ask_user("name", "Name?")
    out = ctx.run_command("append", ")" + kCommand + R"(")
    ctx.complete({"name": name, "exit_code": out.exit_code})


define_skill(program)
)";
  for (const bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "killed while the command ran" : "the command could not be run");
    Script w;
    w.dir.write("skill/main.py", program);
    ASSERT_NO_FATAL_FAILURE(w.step(kStart));
    std::string lines;  // what the command has written so far
    if (killed) {
      w.dir.write("stop", "");
      const Outcome r = w.zskill(w.args(kAnswer));
      ASSERT_EQ(r.status, 128 + SIGKILL) << r.err;
      fs::remove(w.dir.path("stop"));
      lines = "ran\n";
    } else {
      // No sh on the path: the program starts, its command cannot.
      const Outcome py =
          runProgram("/bin/sh", {"-c", "exec python3 -c 'import sys; print(sys.executable, end=\"\")'"});
      ASSERT_EQ(py.status, 0) << py.err;
      w.dir.mkdir("bin");
      fs::create_symlink(py.out, w.dir.path("bin/python3"));
      const Outcome r = w.zskill(w.args(kAnswer), {{"PATH", w.dir.path("bin")}});
      ASSERT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("exec: \"sh\": executable file not found"), std::string::npos) << r.err;
      EXPECT_NE(w.logOf(w.runID).find("\"data\":{\"code\":\"command_execution_failed\"}"), std::string::npos);
    }
    auto ran = [&] { return w.dir.exists("ran") ? w.dir.read("ran") : ""; };
    ASSERT_EQ(ran(), lines);
    const std::string before = w.logOf(w.runID);

    Outcome r = w.zskill(w.args(kAnswer));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zskill: --value is only valid for ask_user; use --result-json for run_command\n");
    EXPECT_EQ(w.logOf(w.runID), before);
    EXPECT_EQ(ran(), lines);

    w.dir.write("answer.json", "{\"run_id\":\"" + w.runID +
                                   "\",\"sequence\":1,\"request_id\":\"name\",\"status\":\"completed\","
                                   "\"result\":{\"value\":\"Ada\"}}");
    r = w.zskill({"resume", w.runID, "--skill", "skill", "--response", "answer.json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("{\n")) << r.out;
    EXPECT_NE(r.out.find("\"id\": \"append\",\n    \"kind\": \"run_command\""), std::string::npos) << r.out;
    EXPECT_EQ(w.logOf(w.runID), before);
    EXPECT_EQ(ran(), lines);

    // Answered like any pending request: the result is taken as the command's.
    r = w.zskill({"respond", w.runID, "--skill", "skill", "--result-json", "{\"value\":\"Ada\"}"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "run " + w.runID + ": completed\nresult: {\"name\":\"Ada\",\"exit_code\":-1}\n");
    EXPECT_NE(w.logOf(w.runID).find("\"request_id\":\"append\",\"result\":{\"value\":\"Ada\"}"), std::string::npos)
        << w.logOf(w.runID);
    EXPECT_EQ(ran(), lines);
  }
}

class Crash : public ::testing::TestWithParam<std::tuple<Step, std::string>> {};

TEST_P(Crash, EveryKillLeavesARecoverableRun) {
  const auto [step, syscall] = GetParam();
  if (stracePath().empty()) GTEST_SKIP() << "strace is not installed";
  int points = 0;
  {
    Script w;
    for (int i = kStart; i < step; ++i) ASSERT_NO_FATAL_FAILURE(w.step(static_cast<Step>(i)));
    points = w.count(step, syscall);
  }
  ASSERT_GT(points, 0);
  for (int n = 1; n <= points; ++n) {
    SCOPED_TRACE(std::string(kStepNames[step]) + " killed at " + syscall + " #" + std::to_string(n) + " of " +
                 std::to_string(points));
    Script w;
    for (int i = kStart; i < step; ++i) ASSERT_NO_FATAL_FAILURE(w.step(static_cast<Step>(i)));
    const Outcome killed = w.traced(step, syscall, n);
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
    ASSERT_NO_FATAL_FAILURE(recover(w, step));
    checkEnd(w);
  }
}

// Delivery removes no file: its create-once writes use unnamed temporary files.
INSTANTIATE_TEST_SUITE_P(Steps, Crash,
                         ::testing::Values(std::tuple(kStart, "fsync"), std::tuple(kStart, "unlink"),
                                           std::tuple(kAnswer, "fsync"), std::tuple(kAnswer, "unlink"),
                                           std::tuple(kEnqueue, "fsync"), std::tuple(kEnqueue, "unlink"),
                                           std::tuple(kDeliver, "fsync")),
                         [](const auto& info) {
                           return std::string(kStepNames[std::get<0>(info.param)]) + "_" + std::get<1>(info.param);
                         });

}  // namespace
}  // namespace zskill::clitest
