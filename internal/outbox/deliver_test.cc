/*
 * Exercises the outbox Manager end to end against real sink processes: enqueueing, delivery in
 * digest order, failure classification, retries, status listing, corrupt journals, a crashed
 * supervisor, concurrent deliverers and lock waiting. DeliverTest seals three receipts and builds
 * a shell fragment that appends each sink run's digest, sink id and standard input to a log, so
 * logLines shows which receipts reached a sink and in what order. Assertions compare the returned
 * EntryStatus entries with what readAttempts and statusOne fold from each journal. A
 * zskill::Status that converts to true means success throughout, so EXPECT_TRUE(res.error) asserts
 * that no error came back.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/outbox/test_fixture.h"
#include "internal/sys/lock.h"

namespace zskill::outbox {
namespace {

using namespace testing;
using std::chrono::seconds;

class DeliverTest : public OutboxTest {
 protected:
  void SetUp() override {
    OutboxTest::SetUp();
    // Three receipts enqueued for sink "s", in ascending digest order.
    for (const char* id : {"run-a", "run-b", "run-c"}) rs.push_back(sealed(id));
    // Deliver walks pending receipts in ascending digest order, so sorting here makes rs[i] line
    // up with res.entries[i] and with the i-th log line.
    std::sort(rs.begin(), rs.end(), [](const Sealed& a, const Sealed& b) { return a.digest < b.digest; });
    // Every sink start appends its digest, sink id and input to the log.
    log = dir + "/sink.log";
    // printf writes "<digest> <sink> " with no line feed, cat appends the bytes from standard
    // input, and echo ends the line, so each sink run leaves exactly one line such as "<digest> s
    // <bytes>".
    record = "printf '%s %s ' \"$ZELVO_RECEIPT_DIGEST\" \"$ZELVO_SINK_ID\" >>" + log + "; cat >>" + log +
             "; echo >>" + log;
  }
  void enqueueAll(const std::string& sink = "s") {
    // An ASSERT inside a helper returns only from the helper, so a failed enqueue here records a
    // failure but the calling test keeps running.
    for (const auto& r : rs) ASSERT_TRUE(m.Enqueue(sink, r.receipt, r.bytes));
  }
  DeliverResult deliver(const std::string& body, std::chrono::nanoseconds timeout = seconds(30),
                        const std::string& sink = "s") {
    return m.Deliver(Context{}, sink, {script("sink.sh", body)}, timeout);
  }
  std::vector<std::string> logLines() {
    std::vector<std::string> lines;
    // A missing log means no sink has run yet, which reads as no lines.
    std::string text = fs::exists(log) ? read(log) : "";
    // Only text ended by a line feed becomes a line; for "a\nb" the result is just {"a"}.
    for (std::size_t p = 0, nl; (nl = text.find('\n', p)) != std::string::npos; p = nl + 1)
      lines.push_back(text.substr(p, nl - p));
    return lines;
  }
  std::vector<AttemptEvent> attempts(const Sealed& r, const std::string& sink = "s") {
    auto a = m.readAttempts(sink, r.digest);
    // EXPECT rather than ASSERT lets the helper still return a value; a failed read yields an
    // empty vector, so callers' size checks fail visibly.
    EXPECT_TRUE(a) << message(a);
    return a ? *a : std::vector<AttemptEvent>{};
  }
  // Builds an expected entry for sink "s" only; the parameter named attempts hides the member
  // function of the same name inside this body.
  EntryStatus entry(const Sealed& r, std::string state, std::int64_t attempts, std::string code = "") {
    return EntryStatus{"s", r.digest, std::move(state), attempts, std::move(code)};
  }

  std::vector<Sealed> rs;
  std::string log, record;
};

TEST_F(DeliverTest, EnqueueValidatesAndWritesOnce) {
  Sealed& r = rs[0];
  // The path is derived before any write; pendingPath only computes it.
  std::string pending = *m.pendingPath("s", r.digest);
  ASSERT_TRUE(m.Enqueue("s", r.receipt, r.bytes));
  // A second enqueue with identical bytes succeeds and leaves the file as it was, the same-bytes
  // case of the create-once write.
  ASSERT_TRUE(m.Enqueue("s", r.receipt, r.bytes));
  EXPECT_EQ(read(pending), r.bytes);
  EXPECT_EQ(modeOf(pending), 0600u);

  receipt::RunReceipt unsealed = r.receipt;
  // Clearing the digest makes the receipt count as unsealed, which Enqueue rejects before looking
  // at the bytes.
  unsealed.ReceiptDigest.clear();
  receipt::RunReceipt invalid = rs[1].receipt;
  invalid.Schema = "other";
  struct Case {
    std::string name, sink;
    const receipt::RunReceipt* receipt;
    std::string bytes, want;
  } cases[] = {
      {"bad sink", "a b", &rs[1].receipt, rs[1].bytes,
       "outbox: sink id must be a portable identifier of at most 64 characters"},
      {"no receipt", "s", nullptr, "", "outbox: incomplete receipt"},
      {"unsealed", "s", &unsealed, r.bytes, "outbox: incomplete receipt"},
      {"invalid", "s", &invalid, rs[1].bytes, "receipt: "},
      {"not canonical", "s", &rs[1].receipt, rs[1].bytes + "\n", "receipt: "},
      {"other bytes", "s", &rs[1].receipt, rs[2].bytes, "receipt: "},
  };
  // Receipt validation messages carry details after "receipt: ", so only the prefix is compared.
  for (const auto& c : cases) {
    std::string got = message(m.Enqueue(c.sink, c.receipt, c.bytes));
    EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
  }
  auto listed = m.pendingDigests("s");
  // None of the rejected cases may leave a pending copy behind, so only rs[0] is listed.
  EXPECT_EQ(*listed, std::vector<std::string>{r.digest});  // nothing else was written

  // An enqueued receipt is not replaced, whatever its state.
  std::string other = *m.pendingPath("t", r.digest);
  // Planting other bytes at sink "t"'s pending path forces the collision branch of the create-once
  // write, whose message names the path.
  write(other, "different");
  EXPECT_EQ(message(m.Enqueue("t", r.receipt, r.bytes)), "outbox: content collision at " + other);
}

TEST_F(DeliverTest, NothingPendingStartsNoSink) {
  // With nothing pending Deliver succeeds with no entries and starts no sink.
  auto res = deliver(record);
  EXPECT_TRUE(res.error);
  EXPECT_TRUE(res.entries.empty());
  EXPECT_TRUE(logLines().empty());

  // The empty-command and empty-sink-id checks fail before anything else is done.
  EXPECT_EQ(message(m.Deliver(Context{}, "s", {}, seconds(1)).error), "outbox: sink command is empty");
  EXPECT_EQ(message(m.Deliver(Context{}, "", {"true"}, seconds(1)).error),
            "outbox: sink id must be a portable identifier of at most 64 characters");
}

TEST_F(DeliverTest, EachPendingReceiptOnceInDigestOrderAFailureStopsNothing) {
  enqueueAll();
  // The second receipt's sink run exits with 2 after writing to standard error.
  std::string body = record + "\nif [ \"$ZELVO_RECEIPT_DIGEST\" = \"" + rs[1].digest + "\" ]; then echo no >&2; exit 2; fi";
  auto res = deliver(body);
  EXPECT_EQ(res.entries, (std::vector<EntryStatus>{entry(rs[0], "accepted", 1), entry(rs[1], "failed", 1, "nonzero_exit"),
                                                   entry(rs[2], "accepted", 1)}));
  // A failed receipt contributes "deliver <digest>: <code>" to the joined error, while the other
  // receipts still succeed.
  EXPECT_EQ(message(res.error), "deliver " + rs[1].digest + ": nonzero_exit");
  // The sink saw each receipt's digest, the sink id and the canonical bytes on standard input.
  EXPECT_EQ(logLines(), (std::vector<std::string>{rs[0].digest + " s " + rs[0].bytes, rs[1].digest + " s " + rs[1].bytes,
                                                  rs[2].digest + " s " + rs[2].bytes}));

  auto failed = attempts(rs[1]);
  // Each delivery journals a delivery_started record first, then exactly one outcome record.
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].Type, "delivery_started");
  EXPECT_EQ(failed[1].Type, "delivery_failed");
  EXPECT_EQ(failed[1].Code, "nonzero_exit");
  EXPECT_EQ(failed[1].ExitCode, 2);
  // The sink wrote "no" to standard error, so the failure carries a diagnostic digest.
  EXPECT_TRUE(failed[1].DiagnosticDigest.starts_with("sha256:"));
  auto accepted = attempts(rs[0]);
  ASSERT_EQ(accepted.size(), 2u);
  EXPECT_EQ(accepted[1].Type, "delivery_accepted");
  EXPECT_EQ(read(*m.acceptedPath("s", rs[0].digest)), R"({"receipt_digest":")" + rs[0].digest + "\"}");
  EXPECT_FALSE(fs::exists(*m.acceptedPath("s", rs[1].digest)));

  // A second delivery sends nothing: accepted is final and failed waits for a retry.
  auto again = deliver(record);
  EXPECT_TRUE(again.error) << message(again.error);
  EXPECT_EQ(again.entries, res.entries);
  EXPECT_EQ(logLines().size(), 3u);

  // After a retry only the failed receipt goes out again; its attempts keep counting.
  ASSERT_TRUE(m.Retry("s", rs[1].name));
  // retry_requested folds back to pending, but the count stays 1 because only delivery_started
  // records are counted.
  EXPECT_EQ(m.statusOne("s", rs[1].digest).first, entry(rs[1], "pending", 1));
  auto third = deliver(record);
  EXPECT_TRUE(third.error);
  // The re-sent receipt now has two delivery_started records, so its attempt count is 2.
  EXPECT_EQ(third.entries[1], entry(rs[1], "accepted", 2));
  EXPECT_EQ(logLines().size(), 4u);
}

TEST_F(DeliverTest, FailureClassification) {
  struct Case {
    std::string name;
    std::vector<std::string> command;  // empty: the script body below
    std::string body;
    std::chrono::nanoseconds timeout;
    std::string code;
    std::optional<std::int64_t> exitCode;
    bool diagnostic;
  } cases[] = {
      {"exit 3 silently", {}, "exit 3", seconds(30), "nonzero_exit", 3, false},
      {"one byte on stderr", {}, "printf x >&2; exit 1", seconds(30), "nonzero_exit", 1, true},
      {"own signal", {}, "kill -9 $$", seconds(30), "nonzero_exit", -1, false},
      {"sleeps past the limit", {}, "echo started; exec sleep 30", seconds(1), "timeout", std::nullopt, true},
      {"missing program", {dir + "/no-such-sink"}, "", seconds(30), "process_failed", std::nullopt, false},
      {"not executable", {dir + "/sink.log"}, "", seconds(30), "process_failed", std::nullopt, false},
  };
  // Creates sink.log as an ordinary non-executable file for the "not executable" case.
  write(log, "");
  for (const auto& c : cases) {
    // Each case gets its own outbox root, named by its index in the table, so every journal starts
    // empty and holds exactly two records.
    m.root = dir + "/outbox-" + std::to_string(&c - cases);
    ASSERT_TRUE(m.Enqueue("s", rs[0].receipt, rs[0].bytes));
    std::vector<std::string> command = c.command.empty() ? std::vector<std::string>{script("sink.sh", c.body)} : c.command;
    auto begin = std::chrono::steady_clock::now();
    auto res = m.Deliver(Context{}, "s", command, c.timeout);
    // The 10-second bound shows that the timed-out sink is stopped near its 1-second limit instead
    // of finishing its 30-second sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, seconds(10)) << c.name;
    EXPECT_EQ(message(res.error), "deliver " + rs[0].digest + ": " + c.code) << c.name;
    EXPECT_EQ(res.entries, (std::vector<EntryStatus>{entry(rs[0], "failed", 1, c.code)})) << c.name;
    auto a = attempts(rs[0]);
    ASSERT_EQ(a.size(), 2u) << c.name;
    EXPECT_EQ(a[1].Code, c.code) << c.name;
    EXPECT_EQ(a[1].ExitCode, c.exitCode) << c.name;
    // The digest is present exactly when either output stream received at least one byte.
    EXPECT_EQ(!a[1].DiagnosticDigest.empty(), c.diagnostic) << c.name;
  }
}

TEST_F(DeliverTest, TimeoutOfZeroOrLessMeansTheDefault) {
  // With zero or a negative limit a sink that takes a moment is still accepted.
  for (auto timeout : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-seconds(5))}) {
    // Roots come out as "outbox-0" and "outbox--5000000000", one per timeout value.
    m.root = dir + "/outbox-" + std::to_string(timeout.count());
    ASSERT_TRUE(m.Enqueue("s", rs[0].receipt, rs[0].bytes));
    auto res = deliver("sleep 0.5", timeout);
    EXPECT_TRUE(res.error) << message(res.error);
    EXPECT_EQ(res.entries, (std::vector<EntryStatus>{entry(rs[0], "accepted", 1)}));
  }
}

TEST_F(DeliverTest, ContextDeadlineBoundsTheRun) {
  enqueueAll();
  // The deadline of one second is far shorter than the 60-second per-receipt limit; once it has
  // passed, every remaining receipt also ends as timeout.
  Context ctx{std::chrono::steady_clock::now() + seconds(1)};
  auto res = m.Deliver(ctx, "s", {script("sink.sh", "exec sleep 30")}, seconds(60));
  ASSERT_EQ(res.entries.size(), 3u);
  for (const auto& e : res.entries) EXPECT_EQ(e.LastCode, "timeout");
}

TEST_F(DeliverTest, SinkNeedNotReadItsInput) {
  // A receipt larger than a pipe's buffer, and a sink that exits at once.
  Sealed big = sealed("run-" + std::string(200000, 'x'));
  ASSERT_TRUE(m.Enqueue("s", big.receipt, big.bytes));
  auto res = deliver("exit 0");
  EXPECT_TRUE(res.error) << message(res.error);
  EXPECT_EQ(res.entries, (std::vector<EntryStatus>{EntryStatus{"s", big.digest, "accepted", 1, ""}}));
}

TEST_F(DeliverTest, EditedPendingCopyIsNeverSent) {
  enqueueAll();
  std::string pending = *m.pendingPath("s", rs[0].digest);
  fs::permissions(pending, fs::perms::owner_read | fs::perms::owner_write);
  // A trailing line feed breaks the canonical form, so verification rejects the copy before any
  // sink starts.
  write(pending, rs[0].bytes + "\n");
  auto res = deliver(record);
  ASSERT_EQ(res.entries.size(), 3u);
  // No delivery_started record is written for an invalid copy, so the attempt count is 0 and the
  // journal holds a single delivery_failed record.
  EXPECT_EQ(res.entries[0], entry(rs[0], "failed", 0, "invalid_pending_receipt"));
  EXPECT_TRUE(message(res.error).starts_with("receipt: ")) << message(res.error);
  // The error from the pending check stays on one line inside the joined error.
  EXPECT_EQ(message(res.error).find('\n'), std::string::npos);
  EXPECT_EQ(logLines().size(), 2u);  // only the two intact receipts reached the sink
  auto a = attempts(rs[0]);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].Type, "delivery_failed");
  EXPECT_FALSE(a[0].ExitCode);
}

TEST_F(DeliverTest, CorruptJournalIsReportedAndOthersContinue) {
  enqueueAll();
  // A journal whose first record is numbered 2 fails readAttempts' check that sequences run 1, 2,
  // 3.
  write(journal("s", rs[1]), "{\"sequence\":2}\n");
  // A pending copy whose stem is not hexadecimal cannot be delivered either.
  write(m.root + "/s/pending/" + std::string(64, 'z') + ".json", "{}");
  auto res = deliver(record);
  ASSERT_EQ(res.entries.size(), 4u);
  EXPECT_EQ(res.entries[0].State, "accepted");
  // An entry whose journal or digest could not be read comes back as a default EntryStatus.
  EXPECT_EQ(res.entries[1], EntryStatus{});
  EXPECT_EQ(res.entries[2].State, "accepted");
  EXPECT_EQ(res.entries[3], EntryStatus{});
  // The two errors are joined with a line feed in the order of the entries.
  EXPECT_EQ(message(res.error), "outbox: attempt sequence is not monotone\noutbox: invalid receipt digest");
  EXPECT_EQ(message(m.Retry("s", rs[1].digest)), "outbox: attempt sequence is not monotone");
  // Status stops at the first error rather than skipping the corrupt receipt.
  EXPECT_EQ(message(m.Status("")), "outbox: attempt sequence is not monotone");
}

TEST_F(DeliverTest, CrashAfterStartLeavesDeliveryUnknownUntilRetried) {
  enqueueAll();
  // The supervisor process dies while its sink runs: the sink kills its parent.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto res = m.Deliver(Context{}, "s", {script("crash.sh", "kill -9 $PPID; sleep 1")}, seconds(30));
    _exit(res.error ? 0 : 1);  // never reached
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The child must have died by a signal, not returned from Deliver.
  ASSERT_TRUE(WIFSIGNALED(status));

  EXPECT_EQ(m.statusOne("s", rs[0].digest).first, entry(rs[0], "delivery_unknown", 1));
  // An uncertain delivery is never sent again on its own; only rs[1] and rs[2] reach the sink,
  // leaving two log lines.
  auto res = deliver(record);
  EXPECT_TRUE(res.error) << message(res.error);
  EXPECT_EQ(res.entries[0], entry(rs[0], "delivery_unknown", 1));
  EXPECT_EQ(res.entries[1], entry(rs[1], "accepted", 1));
  EXPECT_EQ(logLines().size(), 2u);

  ASSERT_TRUE(m.Retry("s", rs[0].digest));
  res = deliver(record);
  EXPECT_EQ(res.entries[0], entry(rs[0], "accepted", 2));
  ASSERT_EQ(logLines().size(), 3u);
  EXPECT_EQ(logLines().back(), rs[0].digest + " s " + rs[0].bytes);
}

TEST_F(DeliverTest, RetryByState) {
  enqueueAll();
  EXPECT_EQ(message(m.Retry("bad/sink", rs[0].digest)),
            "outbox: sink id must be a portable identifier of at most 64 characters");
  // "123" is not 64 digits, so digestName rejects it before any file is touched.
  EXPECT_EQ(message(m.Retry("s", "sha256:123")), "outbox: invalid receipt digest");

  // Pending: one more record, still pending.
  ASSERT_TRUE(m.Retry("s", rs[0].digest));
  EXPECT_EQ(attempts(rs[0]).size(), 1u);
  EXPECT_EQ(m.statusOne("s", rs[0].digest).first, entry(rs[0], "pending", 0));

  // Accepted: refused with the digest as written.
  ASSERT_TRUE(deliver("exit 0").error);
  // After the accepted delivery rs[0]'s journal holds retry, started and accepted; the refused
  // retry adds nothing, so it stays at three.
  EXPECT_EQ(message(m.Retry("s", rs[0].name)), "outbox: receipt " + rs[0].name + " is already accepted");
  EXPECT_EQ(attempts(rs[0]).size(), 3u);

  // No pending copy: a journal and a lock file appear, but no status lists it.
  std::string absent(64, 'e');
  // Retry does not require a pending copy; it creates the journal and the lock file, but Status
  // lists only pending copies, so the count stays 3.
  ASSERT_TRUE(m.Retry("s", absent));
  EXPECT_TRUE(fs::exists(*m.lockPath("s", absent)));
  EXPECT_EQ(m.readAttempts("s", absent)->size(), 1u);
  EXPECT_EQ(m.Status("s")->size(), 3u);
}

TEST_F(DeliverTest, StatusListsEverySinkSorted) {
  // A missing outbox root is an empty listing, not an error.
  EXPECT_TRUE(m.Status("")->empty());  // no outbox yet
  for (const char* sink : {"zeta", "alpha"}) enqueueAll(sink);
  ASSERT_TRUE(m.Enqueue("mid", rs[2].receipt, rs[2].bytes));
  // The stray file and the empty directory must not add entries.
  write(m.root + "/stray-file", "");
  fs::create_directories(m.root + "/empty-sink");
  ASSERT_TRUE(m.Deliver(Context{}, "alpha", {script("sink.sh", "exit 0")}, seconds(30)).error);

  auto all = m.Status("");
  ASSERT_TRUE(all) << message(all);
  std::vector<EntryStatus> want;
  for (const auto& r : rs) want.push_back({"alpha", r.digest, "accepted", 1, ""});
  want.push_back({"mid", rs[2].digest, "pending", 0, ""});
  for (const auto& r : rs) want.push_back({"zeta", r.digest, "pending", 0, ""});
  // Sinks appear as alpha, mid, zeta, and each sink's receipts appear in digest order.
  EXPECT_EQ(*all, want);

  EXPECT_EQ(*m.Status("mid"), std::vector<EntryStatus>{want[3]});
  EXPECT_TRUE(m.Status("nobody")->empty());
  // "../x" fails the sink id pattern, so no path is ever built from it.
  EXPECT_EQ(message(m.Status("../x")), "outbox: sink id must be a portable identifier of at most 64 characters");
}

TEST_F(DeliverTest, ConcurrentDeliveriesSendAReceiptOnce) {
  ASSERT_TRUE(m.Enqueue("s", rs[0].receipt, rs[0].bytes));
  std::string sink = script("slow.sh", record + "; sleep 1");
  std::vector<DeliverResult> results(3);
  std::vector<std::thread> threads;
  for (auto& r : results)
    threads.emplace_back([&] {
      // Each thread builds its own Manager from the same runs directory, so the same outbox root
      // is shared and only the per-receipt file lock keeps the deliveries apart.
      Manager other = New(dir + "/skill/.zelvo/runs");
      r = other.Deliver(Context{}, "s", {sink}, seconds(30));
    });
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    EXPECT_TRUE(r.error) << message(r.error);
    // The two threads that wait on the lock find the receipt already accepted, so all three report
    // it accepted with one attempt.
    EXPECT_EQ(r.entries, std::vector<EntryStatus>{entry(rs[0], "accepted", 1)});
  }
  EXPECT_EQ(logLines().size(), 1u);
  EXPECT_EQ(attempts(rs[0]).size(), 2u);
}

TEST_F(DeliverTest, HeldLockMakesDeliveryWait) {
  ASSERT_TRUE(m.Enqueue("s", rs[0].receipt, rs[0].bytes));
  fs::create_directories(m.root + "/s/locks");
  auto lock = sys::FileLock::acquire(*m.lockPath("s", rs[0].digest));
  ASSERT_TRUE(lock);
  DeliverResult res;
  std::thread t([&] { res = m.Deliver(Context{}, "s", {script("sink.sh", record)}, seconds(30)); });
  // After 300 ms the sink still has not run, because Deliver is blocked on the lock held here.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(logLines().empty());
  // Meanwhile the holder marks the receipt as uncertain: the waiting delivery must see it.
  ASSERT_TRUE(m.appendAttempt("s", rs[0].digest, AttemptEvent{0, "", "delivery_started", "", std::nullopt, ""}));
  lock->release();
  t.join();
  EXPECT_EQ(res.entries, std::vector<EntryStatus>{entry(rs[0], "delivery_unknown", 1)});
  EXPECT_TRUE(logLines().empty());
}

TEST_F(DeliverTest, AcceptedWithoutMarkerGetsItOnTheNextDelivery) {
  ASSERT_TRUE(m.Enqueue("s", rs[0].receipt, rs[0].bytes));
  ASSERT_TRUE(deliver("exit 0").error);
  std::string marker = *m.acceptedPath("s", rs[0].digest);
  // With the marker gone but the journal still accepted, the next delivery rewrites the marker
  // without starting the sink.
  fs::remove(marker);
  auto res = deliver(record);
  EXPECT_TRUE(res.error);
  EXPECT_EQ(res.entries, std::vector<EntryStatus>{entry(rs[0], "accepted", 1)});
  EXPECT_EQ(read(marker), R"({"receipt_digest":")" + rs[0].digest + "\"}");
  EXPECT_TRUE(logLines().empty());
}

}  // namespace
}  // namespace zskill::outbox
