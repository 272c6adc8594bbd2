// receipt, receipt materialize, the outbox sub-verbs, report and prune driven through the built executable.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "tests/cli/harness.h"
#include "tests/cli/skills.h"

namespace zskill::clitest {
namespace {

namespace fs = std::filesystem;

// The "outcomes" workspace, with runs ended by an answer and aged logs.
class Workspace : public OutcomesWorkspace {
 public:
  // A run ended with the given answer ("complete", "refused", ...).
  std::string ended(const std::string& answer) {
    // The run is opened first so that respond has a waiting question to answer; the returned id is
    // the one later tests hand to receipt, outbox, report and prune.
    const std::string id = open();
    const Outcome r = zskill({"respond", id, "--skill", "outcomes", "--value", answer});
    // Only the answer "unproven" is expected to make respond exit 1; any other answer must exit 0,
    // so a setup that goes wrong is reported here, with the error text, rather than later.
    EXPECT_EQ(r.status, answer == "unproven" ? 1 : 0) << r.err;
    return id;
  }
  // Paths are relative to the workspace root; callers append the run id with ".jsonl" for the log
  // or ".lock" for its lock.
  std::string runs(const std::string& rel) const { return dir.path("outcomes/.zelvo/runs/" + rel); }
  // Sets the modification time of a run's log to the given number of hours ago.
  void age(const std::string& id, int hours) const {
    // The product is computed in long so a large hour count cannot overflow int: 30 hours gives
    // now minus 108000 seconds.
    const timeval now{time(nullptr) - hours * 3600L, 0};
    // utimes takes the access time and the modification time, in that order; both are set to the
    // same past instant.
    const timeval tv[2] = {now, now};
    // ASSERT_EQ can be used here only because age returns void; a failure ends this helper, not
    // the calling test.
    ASSERT_EQ(utimes(runs(id + ".jsonl").c_str(), tv), 0);
  }
};

// Splits text at each line feed. A trailing piece with no final line feed is not returned, and
// empty text gives no lines: "a\nb\n" gives {"a", "b"}, while "a\nb" gives {"a"}.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Each pass takes the text from start up to the next line feed, then moves start just past that
  // line feed.
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  return out;
}

// Returns the first "sha256:" followed by 64 lowercase hex digits. Callers pass text that begins
// at the "receipt_digest" key, so the digest found is that field's and not an earlier one.
std::string digestIn(const std::string& text) {
  std::smatch m;
  if (std::regex_search(text, m, std::regex("sha256:[0-9a-f]{64}"))) return m.str();
  // The failure does not stop the test, and the empty result makes the caller's own comparisons
  // fail as well.
  ADD_FAILURE() << "no digest in: " << text;
  return "";
}

// Each flag's help is two lines: the name and type indented by two spaces, then four spaces and a
// tab before the description. These shared pieces are put together into each verb's expected
// usage.
const std::string kRunSkill = "  -skill string\n    \tskill directory the run belongs to (default \".\")\n";
const std::string kReceiptsSkill = "  -skill string\n    \tskill directory the receipts belong to (default \".\")\n";
const std::string kSink = "  -sink string\n    \tsink identifier\n";

// Asking for help exits 0 and an unparsable option exits 2. In both cases standard output stays
// empty, and standard error ends with the verb's full usage.
TEST(StoreVerbs, HelpAndOptionErrorsEndWithTheirStatus) {
  Workspace w;
  // Within each usage the flags are listed in alphabetical order, for example all-terminal, sink,
  // skill for enqueue, and failed, sink, skill, unknown for retry.
  const std::string receipt = "Usage of receipt:\n" + kRunSkill;
  const std::string materialize = "Usage of receipt materialize:\n  -all\n    \tmaterialize every run\n" + kRunSkill;
  const std::string enqueue =
      "Usage of outbox enqueue:\n  -all-terminal\n    \tenqueue all terminal receipts\n" + kSink + kRunSkill;
  const std::string deliver = "Usage of outbox deliver:\n" + kSink + kReceiptsSkill +
                              "  -timeout duration\n    \ttimeout for each receipt delivery (default 5m0s)\n";
  const std::string status =
      "Usage of outbox status:\n  -sink string\n    \toptional sink identifier\n" + kReceiptsSkill;
  const std::string retry = "Usage of outbox retry:\n  -failed\n    \tretry every failed receipt\n" + kSink +
                            kReceiptsSkill + "  -unknown\n    \tretry every delivery-unknown receipt\n";
  const std::string report =
      "Usage of report:\n"
      "  -experiment string\n    \texperiment identifier\n"
      "  -format string\n    \ttable or json (default \"table\")\n"
      "  -from string\n    \tinclusive RFC3339 start time\n"
      "  -open-age-threshold duration\n    \tclassify open runs older than this query threshold\n"
      "  -to string\n    \tinclusive RFC3339 end time\n";
  const std::string prune =
      "Usage of prune:\n"
      "  -dry-run\n    \tprint runs without deleting them\n"
      "  -keep-last int\n    \talways keep this many newest terminal runs\n"
      "  -older-than duration\n    \tminimum terminal-run age, for example 24h or 720h\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Help is accepted with one dash or two, as -h, -help or --h, after a positional argument,
  // before deliver's "--", and even as "--help=x". Option errors put one line before the usage.
  const Case cases[] = {
      {{"receipt", "-h"}, 0, receipt},
      {{"receipt", "r", "--help"}, 0, receipt},
      {{"receipt", "materialize", "-help"}, 0, materialize},
      {{"outbox", "enqueue", "r", "-h"}, 0, enqueue},
      {{"outbox", "deliver", "-h", "--", "cat"}, 0, deliver},
      {{"outbox", "status", "--h"}, 0, status},
      {{"outbox", "retry", "-h"}, 0, retry},
      {{"report", "d", "-h"}, 0, report},
      {{"prune", "--help=x"}, 0, prune},
      {{"receipt", "--bogus", "r"}, 2, "flag provided but not defined: -bogus\n" + receipt},
      {{"receipt", "materialize", "--all=maybe"}, 2,
       "invalid boolean value \"maybe\" for -all: parse error\n" + materialize},
      {{"outbox", "deliver", "--timeout", "soon", "--", "cat"}, 2,
       "invalid value \"soon\" for flag -timeout: parse error\n" + deliver},
      {{"outbox", "status", "--sink"}, 2, "flag needs an argument: -sink\n" + status},
      {{"report", "d", "--open-age-threshold", "1d"}, 2,
       "invalid value \"1d\" for flag -open-age-threshold: parse error\n" + report},
      {{"prune", "d", "--keep-last", "x"}, 2, "invalid value \"x\" for flag -keep-last: parse error\n" + prune},
  };
  for (const auto& c : cases) {
    const Outcome r = w.zskill(c.args);
    // Every case has at least two arguments, so args[1] is in range.
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // No case passes --skill, so the default skill directory "." is the workspace root. A .zelvo
  // there would show that state was created before the options were checked.
  EXPECT_FALSE(w.dir.exists(".zelvo")) << "no engine is built before the options are parsed";
}

// A broken argument rule exits 1, leaves standard output empty and writes exactly one "zskill: "
// sentence.
TEST(StoreVerbs, ArgumentRulesComeBeforeAnythingElse) {
  Workspace w;
  const std::string receipt = "receipt takes exactly one run id";
  const std::string materialize = "receipt materialize takes one run id or --all";
  const std::string enqueue = "outbox enqueue takes one run id or --all-terminal and requires --sink";
  const std::string deliverDashes = "outbox deliver requires -- followed by a sink command";
  const std::string deliverSink = "outbox deliver requires --sink and no positional arguments before --";
  const std::string status = "outbox status takes no positional arguments";
  const std::string retry = "outbox retry requires --sink and one digest, --failed, or --unknown";
  const std::string report = "report takes one skill directory, a nonnegative threshold, and format table or json";
  const std::string prune =
      "prune takes one skill directory, --older-than greater than zero, and a nonnegative --keep-last";
  struct Case {
    std::vector<std::string> args;
    std::string sentence;
  };
  // The cases show that a subcommand is recognised only as the first word, so "receipt --skill d
  // materialize r" counts as two run ids. Subcommand names and --format values must match in case.
  // Deliver's "--" rule is checked even before -h. Prune fails when --older-than is left out.
  const Case cases[] = {
      {{"receipt"}, receipt},
      {{"receipt", "a", "b"}, receipt},
      {{"receipt", "--skill", "d", "materialize", "r"}, receipt},
      {{"receipt", "materialize"}, materialize},
      {{"receipt", "materialize", "--all", "r"}, materialize},
      {{"receipt", "materialize", "a", "b"}, materialize},
      {{"outbox"}, "outbox requires enqueue, deliver, status, or retry"},
      {{"outbox", "Enqueue"}, "unknown outbox subcommand \"Enqueue\""},
      {{"outbox", "--sink=s"}, "unknown outbox subcommand \"--sink=s\""},
      {{"outbox", "enqueue", "r"}, enqueue},
      {{"outbox", "enqueue", "a", "b", "--sink", "s"}, enqueue},
      {{"outbox", "enqueue", "--all-terminal", "r", "--sink", "s"}, enqueue},
      {{"outbox", "enqueue", "--all-terminal"}, enqueue},
      {{"outbox", "deliver", "--sink", "s"}, deliverDashes},
      {{"outbox", "deliver", "--sink", "s", "--"}, deliverDashes},
      {{"outbox", "deliver", "-h"}, deliverDashes},
      {{"outbox", "deliver", "--sink", "s", "extra", "--", "cat"}, deliverSink},
      {{"outbox", "deliver", "--", "cat"}, deliverSink},
      {{"outbox", "status", "extra"}, status},
      {{"outbox", "status", "--sink", "s", "extra"}, status},
      {{"outbox", "retry", "d"}, retry},
      {{"outbox", "retry", "--sink", "s"}, retry},
      {{"outbox", "retry", "--sink", "s", "--failed", "--unknown"}, retry},
      {{"outbox", "retry", "--sink", "s", "--failed", "d"}, retry},
      {{"outbox", "retry", "d", "e", "--sink", "s"}, retry},
      {{"report"}, report},
      {{"report", "a", "b"}, report},
      {{"report", "d", "--format", "yaml"}, report},
      {{"report", "d", "--format", "JSON"}, report},
      {{"report", "d", "--open-age-threshold", "-1h"}, report},
      {{"prune", "d"}, prune},
      {{"prune", "d", "--older-than", "0"}, prune},
      {{"prune", "d", "--older-than", "-1h"}, prune},
      {{"prune", "d", "--older-than", "1h", "--keep-last", "-1"}, prune},
      {{"prune", "--older-than", "1h"}, prune},
  };
  for (const auto& c : cases) {
    const Outcome r = w.zskill(c.args);
    EXPECT_EQ(r.status, 1) << c.sentence;
    EXPECT_EQ(r.out, "");
    // The whole of standard error is compared, so the sentence must be the only line, with nothing
    // else before or after it.
    EXPECT_EQ(r.err, "zskill: " + c.sentence + "\n");
  }
  // "d" is the skill directory named in several cases; it must get no state either.
  EXPECT_FALSE(w.dir.exists(".zelvo")) << "no engine is built before the argument rule passes";
  EXPECT_FALSE(w.dir.exists("d/.zelvo"));
}

// The receipt verb prints canonical JSON followed by a single line feed, and materialize stores
// those same bytes under their digest.
TEST(StoreVerbs, ReceiptPrintsCanonicalBytesAndMaterializeStoresThem) {
  Workspace w;
  const std::string done = w.ended("complete");
  const std::string open = w.open();

  const Outcome r = w.zskill({"receipt", done, "--skill", "outcomes"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(r.out.starts_with("{\"") && r.out.ends_with("}\n")) << r.out;
  // The only line feed is the last byte, so the JSON body itself has none.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "canonical bytes hold no line feed";
  // The search starts at the "receipt_digest" key so that the digest found is the receipt's own.
  const std::string digest = digestIn(r.out.substr(r.out.find("\"receipt_digest\"")));

  // The stored object is exactly the printed bytes without the line feed.
  const Outcome m = w.zskill({"receipt", "materialize", "--skill", "outcomes", done});
  ASSERT_EQ(m.status, 0) << m.err;
  EXPECT_EQ(m.out, "receipt: " + done + " " + digest + "\n");
  // The shard is the first two hex digits after "sha256:" and the file name is all 64: for
  // "sha256:ab12…" the object is objects/sha256/ab/ab12….json.
  const std::string object = "outcomes/.zelvo/receipts/objects/sha256/" + digest.substr(7, 2) + "/" +
                             digest.substr(7) + ".json";
  // Adding the line feed back to the stored object must give exactly the printed output.
  EXPECT_EQ(w.dir.read(object) + "\n", r.out);

  // --all: every run in ascending id order.
  const Outcome all = w.zskill({"receipt", "materialize", "--all", "--skill", "outcomes"});
  ASSERT_EQ(all.status, 0) << all.err;
  const auto got = lines(all.out);
  ASSERT_EQ(got.size(), 2u) << all.out;
  // The ids are compared as strings, so "ascending" here means lexicographic order of the two ids.
  const auto [first, second] = std::minmax(done, open);
  EXPECT_TRUE(got[0].starts_with("receipt: " + first + " sha256:")) << all.out;
  EXPECT_TRUE(got[1].starts_with("receipt: " + second + " sha256:")) << all.out;

  // An unknown run: the engine's error, nothing printed.
  const Outcome missing = w.zskill({"receipt", "run_1_0000000000", "--skill", "outcomes"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_TRUE(missing.err.starts_with("zskill: ")) << missing.err;

  // --all in a skill directory without runs prints nothing.
  w.dir.mkdir("empty");
  const Outcome none = w.zskill({"receipt", "materialize", "--all", "--skill", "empty"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "");
  EXPECT_TRUE(fs::is_directory(w.dir.path("empty/.zelvo/runs")));
}

// A supervisor killed while starting a run leaves a log without run.started: an empty one, or one holding only
// run.opened. Such a run has no receipt; the bulk forms pass over it instead of stopping there for good, while the
// run named on its own still reports why.
TEST(StoreVerbs, BulkFormsPassOverStartsThatNeverFinished) {
  Workspace w;
  const std::string done = w.ended("complete");
  // An empty log, and below it a log whose only event is run.opened: neither can yield a receipt.
  w.dir.write("outcomes/.zelvo/runs/run_0_empty.jsonl", "");
  w.dir.write("outcomes/.zelvo/runs/run_0_opened.jsonl",
              R"({"seq":1,"type":"run.opened","at":"2026-01-02T03:04:05Z","data":{"run_id":"run_0_opened"}})"
              "\n");

  const Outcome m = w.zskill({"receipt", "materialize", "--all", "--skill", "outcomes"});
  ASSERT_EQ(m.status, 0) << m.err;
  EXPECT_TRUE(m.out.starts_with("receipt: " + done + " sha256:")) << m.out;
  // Exactly one line: both unfinished runs are skipped without an error, and only the completed
  // run is materialized.
  EXPECT_EQ(lines(m.out).size(), 1u) << m.out;

  const Outcome e = w.zskill({"outbox", "enqueue", "--all-terminal", "--sink", "archive", "--skill", "outcomes"});
  ASSERT_EQ(e.status, 0) << e.err;
  // enqueue --all-terminal passes over the same two logs and still enqueues the completed run.
  EXPECT_TRUE(e.out.starts_with("outbox: enqueued sha256:")) << e.out;

  // Named on its own, each unfinished run is an error that starts with "zskill: ".
  for (const std::string id : {"run_0_empty", "run_0_opened"}) {
    const Outcome one = w.zskill({"receipt", "materialize", id, "--skill", "outcomes"});
    EXPECT_EQ(one.status, 1) << id;
    EXPECT_TRUE(one.err.starts_with("zskill: ")) << one.err;
  }
}

// A receipt longer than a stdio buffer still leaves in one write: standard output is a datagram socket here, so
// every write arrives as its own message.
TEST(StoreVerbs, LongReceiptIsWrittenInOneWrite) {
  Workspace w;
  // The skill runs sixteen commands so that its receipt grows past 4096 bytes, which the assertion
  // below checks.
  w.dir.write("many/skill.json", pythonManifest());
  w.dir.write("many/SKILL.md", "---\nname: many\ndescription: Runs many commands.\n---\n");
  w.dir.write("many/main.py",
              "from zelvoskill import define_skill\n\n\n"
              "def program(ctx):\n"
              "    for i in range(16):\n"
              "        ctx.run_command(f\"step-{i}\", \"true\")\n"
              "    ctx.complete({\"steps\": 16})\n\n\n"
              "define_skill(program)\n");
  const Outcome started = w.zskill({"run", "many"});
  ASSERT_EQ(started.status, 0) << started.err;
  const std::string id = runIDIn(started.out);
  const Outcome whole = w.zskill({"receipt", id, "--skill", "many"});
  ASSERT_EQ(whole.status, 0) << whole.err;
  ASSERT_GT(whole.out.size(), 4096u) << "the receipt must exceed a stdio buffer for this test to mean anything";

  int sv[2];
  // SOCK_SEQPACKET keeps message boundaries, so each write the child makes arrives as one recv
  // here and is never merged or split.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
  // A 1 MiB send buffer lets a receipt well over 4096 bytes be written as a single message.
  int sndbuf = 1 << 20;
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  // argStore owns the strings, and argv points into them; execv needs the null-terminated array of
  // char pointers.
  std::vector<std::string> argStore{zskillPath(), "receipt", id, "--skill", "many"};
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  // The child runs zskill from the workspace root, so "--skill many" resolves there. The exit
  // codes 126 and 127 tell a failed chdir or exec apart from zskill's own status.
  if (pid == 0) {
    setenv("PYTHONPATH", pythonSDKPath().c_str(), 1);
    if (chdir(w.dir.path().c_str()) != 0) _exit(126);
    // Only standard output goes to the socket; standard error stays inherited.
    dup2(sv[1], 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent drops its copy of the child's end. Once the child exits, recv then returns 0 and
  // the loop below ends instead of blocking.
  close(sv[1]);
  int status = 0;
  // Waiting before reading works only because the send buffer can hold the whole receipt until it
  // is read.
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<std::string> messages;
  // A seqpacket recv truncates any message longer than its buffer, so the buffer matches the 1 MiB
  // send size.
  std::string buf(1 << 20, '\0');
  for (ssize_t n; (n = recv(sv[0], buf.data(), buf.size(), 0)) > 0;) messages.emplace_back(buf.data(), n);
  close(sv[0]);
  // More than one message means the receipt left in several writes.
  ASSERT_EQ(messages.size(), 1u) << "written in " << messages.size() << " writes";
  EXPECT_EQ(messages[0], whole.out);
}

TEST(StoreVerbs, OutboxEnqueueDeliverRetryAndStatus) {
  Workspace w;
  const std::string done = w.ended("complete");
  const std::string open = w.open();
  const Outcome rec = w.zskill({"receipt", done, "--skill", "outcomes"});
  ASSERT_EQ(rec.status, 0) << rec.err;
  // This digest is the one enqueue, deliver, retry and status must report for the completed run.
  const std::string digest = digestIn(rec.out.substr(rec.out.find("\"receipt_digest\"")));

  // No outbox yet: no lines.
  Outcome r = w.zskill({"outbox", "status", "--skill", "outcomes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");

  // --all-terminal enqueues only the ended run but stores both receipts.
  fs::remove_all(w.dir.path("outcomes/.zelvo/receipts"));
  r = w.zskill({"outbox", "enqueue", "--all-terminal", "--sink", "archive", "--skill", "outcomes"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "outbox: enqueued " + digest + " for archive\n");
  EXPECT_TRUE(w.dir.exists("outcomes/.zelvo/receipts/runs/" + open + ".ref"));

  r = w.zskill({"outbox", "status", "--skill", "outcomes"});
  // Sink id and state are padded into columns, followed by the digest and the attempt count.
  EXPECT_EQ(r.out, "archive              pending            " + digest + " attempts=0\n");

  // A failing sink: the line is printed, the error follows, the state is failed with its code.
  r = w.zskill({"outbox", "deliver", "--sink", "archive", "--skill", "outcomes", "--", "sh", "-c", "exit 3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "outbox: " + digest + " failed\n");
  EXPECT_TRUE(r.err.starts_with("zskill: ")) << r.err;
  r = w.zskill({"outbox", "status", "--sink", "archive", "--skill", "outcomes"});
  EXPECT_EQ(r.out, "archive              failed             " + digest + " attempts=1 code=nonzero_exit\n");

  // A failed receipt waits for retry: deliver lists it and does not start the sink.
  r = w.zskill({"outbox", "deliver", "--sink", "archive", "--skill", "outcomes", "--", "sh", "-c",
                "touch \"$0/started\"", w.dir.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "outbox: " + digest + " failed\n");
  // A failed receipt is only listed and is not delivered again until a retry is requested.
  EXPECT_FALSE(w.dir.exists("started"));

  // No receipt is delivery-unknown, so --unknown finds nothing, prints nothing and still exits 0.
  r = w.zskill({"outbox", "retry", "--sink", "archive", "--unknown", "--skill", "outcomes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  r = w.zskill({"outbox", "retry", "--failed", "--sink", "archive", "--skill", "outcomes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "outbox: retry requested for " + digest + "\n");

  // The sink reads the receipt on standard input; a second "--" is one of its arguments.
  const std::string sink = R"(cat > "$0/$ZELVO_SINK_ID-$ZELVO_RECEIPT_DIGEST"; printf %s "$1" > "$0/arg")";
  r = w.zskill({"outbox", "deliver", "--skill", "outcomes", "--sink", "archive", "--timeout", "30s", "--", "sh",
                "-c", sink, w.dir.path(), "--"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "outbox: " + digest + " accepted\n");
  // The sink receives the canonical bytes without the trailing line feed that the receipt verb
  // adds.
  EXPECT_EQ(w.dir.read("archive-" + digest) + "\n", rec.out);
  EXPECT_EQ(w.dir.read("arg"), "--");
  r = w.zskill({"outbox", "status", "--skill", "outcomes"});
  // Only the prefix is checked; the attempt count after "attempts=" is left open.
  EXPECT_TRUE(r.out.starts_with("archive              accepted           " + digest + " attempts=")) << r.out;

  // A digest without a pending copy is still asked for, as given.
  const std::string other = "sha256:" + std::string(64, 'a');
  r = w.zskill({"outbox", "retry", other.substr(7), "--sink", "other", "--skill", "outcomes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "outbox: retry requested for " + other.substr(7) + "\n");
}

TEST(StoreVerbs, OutboxEnqueueStoresTheReceiptBeforeTestingTheSinkID) {
  Workspace w;
  const std::string done = w.ended("refused");
  fs::remove_all(w.dir.path("outcomes/.zelvo/receipts"));
  // "two words" fails the sink id rule because of its space, after the receipt has already been
  // stored.
  Outcome r = w.zskill({"outbox", "enqueue", done, "--sink", "two words", "--skill", "outcomes"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "zskill: outbox: sink id must be a portable identifier of at most 64 characters\n");
  EXPECT_TRUE(w.dir.exists("outcomes/.zelvo/receipts/runs/" + done + ".ref"));
  // A refused sink id creates no outbox directory under that name.
  EXPECT_FALSE(w.dir.exists("outcomes/.zelvo/outbox/two words"));

  // A long sink id pushes the state column out by the whole id.
  const std::string longID = "sink-with-25-characters-x";
  r = w.zskill({"outbox", "enqueue", done, "--sink", longID, "--skill", "outcomes"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = w.zskill({"outbox", "status", "--skill", "outcomes"});
  // When the id is wider than the column, the state follows it after a single space.
  EXPECT_TRUE(r.out.starts_with(longID + " pending            sha256:")) << r.out;
}

// The JSON form of an empty report: two-space indentation, zero counts and an empty list for every
// group.
const std::string kEmptyReportJSON =
    "{\n"
    "  \"receipt_count\": 0,\n"
    "  \"lifecycle\": [],\n"
    "  \"terminal\": [],\n"
    "  \"operations\": [],\n"
    "  \"response_rejections\": [],\n"
    "  \"requirements\": [],\n"
    "  \"divergence_count\": 0,\n"
    "  \"runtime_groups\": [],\n"
    "  \"source_groups\": [],\n"
    "  \"experiment_groups\": []\n"
    "}\n";

TEST(StoreVerbs, ReportOfAnEmptyStoreAndItsTimeBounds) {
  Workspace w;
  w.dir.mkdir("empty");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"report", "empty"}, "receipts: 0\ndivergences: 0\n"},
      {{"report", "empty", "--open-age-threshold", "1h"},
       "receipts: 0\ndivergences: 0\nopen older than supplied threshold: 0\n"},
      {{"report", "--format", "json", "--open-age-threshold", "1h", "empty"}, kEmptyReportJSON},
      {{"report", "empty", "--from", "2026-01-01T00:00:00.5+02:00", "--to", "2025-12-31T22:00:00.5Z"},
       "receipts: 0\ndivergences: 0\n"},
  };
  for (const auto& c : cases) {
    const Outcome r = w.zskill(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }

  // A date without a time is rejected, and the error starts with the flag's name.
  Outcome r = w.zskill({"report", "empty", "--from", "2026-01-01"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("zskill: --from: ")) << r.err;
  r = w.zskill({"report", "empty", "--to", "yesterday"});
  EXPECT_TRUE(r.err.starts_with("zskill: --to: ")) << r.err;
  // --to one second before --from is refused with a sentence of its own and no output.
  r = w.zskill({"report", "empty", "--from", "2026-01-01T00:00:00Z", "--to", "2025-12-31T23:59:59Z"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "zskill: report --to must not precede --from\n");
}

TEST(StoreVerbs, ReportCountsStoredReceipts) {
  Workspace w;
  w.ended("complete");
  w.ended("refused");
  const std::string open = w.open();
  // A 1ns threshold makes the waiting run surely old enough to be counted as open.
  Outcome r = w.zskill({"report", "outcomes", "--open-age-threshold", "1ns"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Each of the three runs asked once, and only the two answered runs completed their ask_user.
  EXPECT_TRUE(r.out.starts_with("receipts: 3\nlifecycle awaiting_response: 1\nlifecycle terminal: 2\n"
                                "terminal completed: 1\nterminal refused: 1\n"
                                "operation ask_user     requested=3 completed=2 total_elapsed_ms="))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("open older than supplied threshold: 1\n")) << r.out;

  // With --to before the runs started, nothing is selected and ages are measured up to --to.
  r = w.zskill({"report", "outcomes", "--to", "2020-01-01T00:00:00Z", "--open-age-threshold", "1ns"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "receipts: 0\ndivergences: 0\nopen older than supplied threshold: 0\n");

  // Ages are measured up to --to when it is given: far ahead, the open run is old enough to count.
  r = w.zskill({"report", "outcomes", "--to", "2100-01-01T00:00:00Z", "--open-age-threshold", "8760h"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("open older than supplied threshold: 1\n")) << r.out;
  r = w.zskill({"report", "outcomes", "--open-age-threshold", "8760h"});
  EXPECT_TRUE(r.out.ends_with("open older than supplied threshold: 0\n")) << r.out;

  // A referenced receipt that does not load: an error and no output.
  const std::string ref = w.dir.read("outcomes/.zelvo/receipts/runs/" + open + ".ref");
  const std::string named = digestIn(ref).substr(7);
  w.dir.write("outcomes/.zelvo/receipts/objects/sha256/" + named.substr(0, 2) + "/" + named + ".json", "{}");
  r = w.zskill({"report", "outcomes", "--format", "json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
}

TEST(StoreVerbs, PruneSelectsOldTerminalRunsAndKeepsTheirReceipts) {
  Workspace w;
  const std::string oldest = w.ended("complete");
  const std::string older = w.ended("refused");
  const std::string old = w.ended("blocked");
  const std::string fresh = w.ended("complete");
  const std::string open = w.open();
  // Ages: oldest 30h, older 20h, old 10h; fresh stays at the current time, and the open run is
  // made 100h old so that age alone cannot get it selected.
  w.age(oldest, 30);
  w.age(older, 20);
  w.age(old, 10);
  w.age(open, 100);

  // Dry run: the same selection, no file touched.
  Outcome r = w.zskill({"prune", "outcomes", "--older-than", "5h", "--keep-last", "2", "--dry-run"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "prune: " + older + "\nprune: " + oldest + "\nprune: 2 terminal run(s) selected\n");
  EXPECT_TRUE(fs::exists(w.runs(oldest + ".jsonl")) && fs::exists(w.runs(older + ".jsonl")));

  ASSERT_TRUE(fs::exists(w.runs(oldest + ".lock")));
  // At 25h only the 30h run qualifies. Its log and its lock are both deleted.
  r = w.zskill({"prune", "--older-than", "25h", "outcomes"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "prune: " + oldest + "\nprune: 1 terminal run(s) selected\n");
  EXPECT_FALSE(fs::exists(w.runs(oldest + ".jsonl")));
  EXPECT_FALSE(fs::exists(w.runs(oldest + ".lock")));
  for (const std::string& id : {older, old, fresh, open}) EXPECT_TRUE(fs::exists(w.runs(id + ".jsonl"))) << id;

  // The run is gone from the runs but its receipt still counts.
  r = w.zskill({"receipt", oldest, "--skill", "outcomes"});
  EXPECT_EQ(r.status, 1);
  r = w.zskill({"report", "outcomes"});
  EXPECT_TRUE(r.out.starts_with("receipts: 5\n")) << r.out;

  // --keep-last counts the newest terminal runs whatever their age; open runs are never selected.
  r = w.zskill({"prune", "outcomes", "--older-than", "1h", "--keep-last", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "prune: " + old + "\nprune: " + older + "\nprune: 2 terminal run(s) selected\n");
  EXPECT_TRUE(fs::exists(w.runs(fresh + ".jsonl")));
  EXPECT_TRUE(fs::exists(w.runs(open + ".jsonl")));
}

TEST(StoreVerbs, PruneStopsBeforeDeletingWhenALogDoesNotParse) {
  Workspace w;
  const std::string done = w.ended("complete");
  w.age(done, 48);
  // A log whose content is not JSON. It makes prune fail before anything is deleted, even the
  // valid 48h run.
  w.dir.write("outcomes/.zelvo/runs/run_9_ffffffffff.jsonl", "not json\n");
  const Outcome r = w.zskill({"prune", "outcomes", "--older-than", "1h"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("zskill: ")) << r.err;
  // The aged, completed run survives because the failure stops prune before deletion.
  EXPECT_TRUE(fs::exists(w.runs(done + ".jsonl")));
}

}  // namespace
}  // namespace zskill::clitest
