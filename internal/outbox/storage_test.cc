/*
 * Tests for the outbox storage layer. They cover the checks on sink ids, digest names and attempt
 * events, and the layout of files under each sink directory. They also cover reading and appending
 * the attempt journal, including torn-line repair and injected I/O faults, and the status derived
 * from the journal's last record. The rest covers pending listing, create-once writes,
 * verification of pending receipt copies and diagnostic digests. The OutboxTest fixture gives each
 * test a fresh temporary directory and a Manager whose clock is fixed, so appended lines can be
 * compared byte for byte.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/outbox/test_fixture.h"
#include "internal/protocol/digest.h"
#include "internal/sys/file.h"

namespace zskill::outbox {
namespace {

using namespace testing;

// Sixty-four lowercase hex digits, a valid digest name used both bare and behind the "sha256:"
// prefix.
const std::string kHex(64, 'a');

// Letters, digits, dots, underscores and hyphens up to 64 characters pass. Empty ids, a leading
// hyphen or dot, slashes, spaces, "..", 65 characters, control characters, non-ASCII bytes and an
// embedded NUL are refused, every refusal with the same message.
TEST(SinkID, AcceptsPortableIdentifiersOnly) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"a", true},           {"7", true},           {std::string(64, 'x'), true}, {"prod.sink_2-b", true},
      {"", false},           {"-sink", false},      {".sink", false},             {"a/b", false},
      {"a b", false},        {"..", false},         {std::string(65, 'x'), false}, {"sink\n", false},
      {"sinké", false},      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    auto st = validateSinkID(c.id);
    // has_value on the returned status is the pass or fail verdict; the id is streamed so a
    // failing case can be identified.
    EXPECT_EQ(st.has_value(), c.ok) << c.id;
    if (!c.ok) {
      EXPECT_EQ(message(st), "outbox: sink id must be a portable identifier of at most 64 characters");
    }
  }
}

// digestName accepts at most one lowercase "sha256:" prefix followed by exactly 64 hex digits and
// returns those digits with their case kept. A doubled or upper-case prefix, 63 or 65 digits, a
// non-hex digit, a path segment and the empty string are all refused.
TEST(DigestName, OptionalPrefixAnd64HexDigitsKeepingCase) {
  std::string upper(64, 'A');
  struct Case {
    std::string digest;
    std::string name;  // empty: refused
  } cases[] = {
      {"sha256:" + kHex, kHex},
      {kHex, kHex},
      {upper, upper},
      {"sha256:" + std::string(63, 'a'), ""},
      {std::string(65, 'a'), ""},
      {"sha256:" + std::string(63, 'a') + "g", ""},
      {"sha256:sha256:" + kHex, ""},
      {"SHA256:" + kHex, ""},
      {"sha256:../" + std::string(61, 'a'), ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto name = digestName(c.digest);
    // An empty expected name marks a case that must be refused.
    if (c.name.empty()) {
      EXPECT_EQ(message(name), "outbox: invalid receipt digest") << c.digest;
    } else {
      // ASSERT stops the case before the empty result would be dereferenced.
      ASSERT_TRUE(name) << c.digest;
      EXPECT_EQ(*name, c.name);
    }
  }
}

// The root is derived from the runs directory handed to New: dir/skill/.zelvo/runs gives its
// sibling dir/skill/.zelvo/outbox. Each file kind sits in its own subdirectory of root/<sink>/ and
// is named by the bare digest name. pendingPath is given a prefixed digest and the others a bare
// one, so both forms resolve, and a path-like digest is refused.
TEST_F(OutboxTest, RootAndPathsLieInsideTheSinkDirectories) {
  EXPECT_EQ(m.root, dir + "/skill/.zelvo/outbox");
  std::string sink = m.root + "/s/";
  EXPECT_EQ(*m.pendingPath("s", "sha256:" + kHex), sink + "pending/" + kHex + ".json");
  EXPECT_EQ(*m.attemptPath("s", kHex), sink + "attempts/" + kHex + ".jsonl");
  EXPECT_EQ(*m.acceptedPath("s", kHex), sink + "accepted/" + kHex + ".json");
  EXPECT_EQ(*m.lockPath("s", kHex), sink + "locks/" + kHex + ".lock");
  EXPECT_EQ(message(m.lockPath("s", "../../x")), "outbox: invalid receipt digest");
}

// Each event breaks one rule, and earlier checks win. Sequence 0 with a bad timestamp and a bogus
// type reports the sequence, and a bad timestamp with a bogus type reports the timestamp, so the
// type is judged last. Timestamps with Z or a numeric offset and fractional seconds pass; a space
// separator or month 13 does not.
TEST(ValidateAttempt, RulesInOrder) {
  const std::string at = "2026-08-20T08:43:57Z";
  // Builds an AttemptEvent in field order: sequence, timestamp, type, failure code, exit code,
  // diagnostic digest.
  auto ev = [&](std::int64_t seq, std::string at, std::string type, std::string code = "",
                std::optional<std::int64_t> exit = std::nullopt, std::string diag = "") {
    return AttemptEvent{seq, std::move(at), std::move(type), std::move(code), exit, std::move(diag)};
  };
  struct Case {
    AttemptEvent e;
    std::string want;
  } cases[] = {
      {ev(1, at, "delivery_started"), "ok"},
      {ev(1, "2026-08-20T10:43:57.5+02:00", "retry_requested"), "ok"},
      {ev(2, at, "delivery_failed", "nonzero_exit", -1, "sha256:" + std::string(64, 'F')), "ok"},
      {ev(2, at, "delivery_failed", "timeout", 7), "ok"},
      {ev(0, "bad", "bogus"), "outbox: invalid attempt sequence"},
      {ev(1, "2026-08-20 08:43:57Z", "bogus"), "outbox: invalid attempt timestamp"},
      {ev(1, "2026-13-20T08:43:57Z", "delivery_started"), "outbox: invalid attempt timestamp"},
      {ev(1, at, "delivery_failed"), "outbox: invalid delivery failure code"},
      {ev(1, at, "delivery_failed", "crashed"), "outbox: invalid delivery failure code"},
      {ev(1, at, "delivery_failed", "timeout", std::nullopt, "sha256:xyz"), "outbox: invalid diagnostic digest"},
      {ev(1, at, "delivery_started", "", 0), "outbox: unexpected attempt diagnostics"},
      {ev(1, at, "delivery_accepted", "timeout"), "outbox: unexpected attempt diagnostics"},
      {ev(1, at, "retry_requested", "", std::nullopt, "sha256:" + kHex), "outbox: unexpected attempt diagnostics"},
      {ev(1, at, "delivery\n"), "outbox: unknown attempt type \"delivery\\n\""},
  };
  // Type and timestamp are printed because several cases share a sequence.
  for (const auto& c : cases) EXPECT_EQ(message(validateAttempt(c.e)), c.want) << c.e.Type << " " << c.e.At;
}

// readAttempts returns an empty list for a missing journal and skips empty lines. It drops an
// unterminated last line as torn but treats a line of spaces as corrupt. The sequence is checked
// before the other fields, and the first record must be 1 with no repeats. Unknown members such as
// "extra" are tolerated, a wrongly typed field is reported with the decoder's text, and a record
// that decodes but breaks validateAttempt fails the whole read.
TEST_F(OutboxTest, ReadAttemptsKeepsCompleteValidRecordsOnly) {
  const std::string s1 = R"({"sequence":1,"at":"2026-08-20T08:43:57Z","type":"delivery_started"})";
  const std::string f2 =
      R"({"sequence":2,"at":"2026-08-20T08:43:58Z","type":"delivery_failed","code":"timeout","extra":[1]})";
  struct Case {
    std::string name, content, want;
    std::size_t records;
  } cases[] = {
      {"missing", "", "ok", 0},
      {"two", s1 + "\n" + f2 + "\n", "ok", 2},
      {"blank lines", "\n" + s1 + "\n\n\n" + f2 + "\n\n", "ok", 2},
      {"torn last line", s1 + "\n" + f2, "ok", 1},
      {"only torn", R"({"sequence":1,"at")", "ok", 0},
      {"line of blanks", s1 + "\n   \n", "outbox: corrupt attempt journal: unexpected end of JSON input", 0},
      {"first is 2", f2 + "\n", "outbox: attempt sequence is not monotone", 0},
      {"repeat", s1 + "\n" + s1 + "\n", "outbox: attempt sequence is not monotone", 0},
      {"sequence 0", R"({"sequence":0,"at":"x","type":"y"})" "\n", "outbox: attempt sequence is not monotone", 0},
      {"wrong kind", R"({"sequence":"1"})" "\n", "", 0},
      {"bad record", R"({"sequence":1,"at":"2026-08-20T08:43:57Z","type":"delivery_failed"})" "\n",
       "outbox: invalid delivery failure code", 0},
  };
  for (const auto& c : cases) {
    // The journal is removed each round so one case's content cannot leak into the next;
    // sealed("r") yields the same digest every time.
    std::string path = journal("s", sealed("r"));
    fs::remove(path);
    if (c.name != "missing") write(path, c.content);
    auto got = m.readAttempts("s", sealed("r").digest);
    // An empty wanted message means only the corrupt-journal prefix is checked, since the
    // decoder's wording follows it.
    if (c.want.empty()) {
      EXPECT_TRUE(message(got).starts_with("outbox: corrupt attempt journal: ")) << c.name << ": " << message(got);
      continue;
    }
    EXPECT_EQ(message(got), c.want) << c.name;
    // The record count is only meaningful when the read succeeded.
    if (got) {
      EXPECT_EQ(got->size(), c.records) << c.name;
    }
  }
}

// appendAttempt ignores the sequence and timestamp it is handed (0 and empty here). It numbers the
// record from the journal and stamps it with the fixed clock, 08:43:57.12Z. Empty code, absent
// exit code and empty diagnostics are left out of the written line.
TEST_F(OutboxTest, AppendNumbersAfterCompleteRecordsAndWritesTheExactLine) {
  Sealed r = sealed("r");
  std::string path = journal("s", r);
  AttemptEvent started{0, "", "delivery_started", "", std::nullopt, ""};
  auto first = m.appendAttempt("s", r.digest, started);
  ASSERT_TRUE(first) << message(first);
  AttemptEvent failed{0, "", "delivery_failed", "nonzero_exit", 3, ""};
  ASSERT_TRUE(m.appendAttempt("s", r.digest, failed));
  EXPECT_EQ(read(path),
            R"({"sequence":1,"at":"2026-08-20T08:43:57.12Z","type":"delivery_started"})"
            "\n"
            R"({"sequence":2,"at":"2026-08-20T08:43:57.12Z","type":"delivery_failed","code":"nonzero_exit","exit_code":3})"
            "\n");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(m.root + "/s/attempts"), 0700u);

  // A torn line is cut before the next record, which is numbered after the last complete one.
  std::string before = read(path);
  // Two complete records followed by the start of a third, as left by an interrupted write.
  write(path, before + R"({"sequence":3,"at":)");
  auto next = m.appendAttempt("s", r.digest, AttemptEvent{0, "", "retry_requested", "", std::nullopt, ""});
  ASSERT_TRUE(next);
  // Two complete records give sequence 3, and the torn bytes are replaced rather than kept in
  // front of the new line.
  EXPECT_EQ(next->Sequence, 3);
  EXPECT_EQ(read(path), before + R"({"sequence":3,"at":"2026-08-20T08:43:57.12Z","type":"retry_requested"})" "\n");

  // A journal holding only a torn line starts again at 1.
  write(path, "{\"seq");
  ASSERT_TRUE(m.appendAttempt("s", r.digest, started));
  EXPECT_EQ(read(path), R"({"sequence":1,"at":"2026-08-20T08:43:57.12Z","type":"delivery_started"})" "\n");

  // A corrupt journal blocks every further record.
  write(path, "garbage\n");
  // The corrupt journal must be left byte for byte as it was.
  EXPECT_TRUE(message(m.appendAttempt("s", r.digest, started)).starts_with("outbox: corrupt attempt journal: "));
  EXPECT_EQ(read(path), "garbage\n");
}

// ScopedFault's hook is called with each operation's name and returns the errno (or kShortWrite)
// that operation should fail with, 0 meaning success. A failed write is undone by truncating back
// to the prior length. When that truncation fails too, both errors are joined by a newline and the
// torn half line stays. A failed sync leaves a complete line that readers count even though the
// append reported failure.
TEST_F(OutboxTest, FailedAppendLeavesTheJournalReadable) {
  Sealed r = sealed("r");
  AttemptEvent started{0, "", "delivery_started", "", std::nullopt, ""};
  ASSERT_TRUE(m.appendAttempt("s", r.digest, started));
  const std::string path = *m.attemptPath("s", r.digest);
  const std::string before = read(path);
  const std::string line =
      R"({"sequence":2,"at":"2026-08-20T08:43:57.12Z","type":"delivery_accepted"})" "\n";
  struct Case {
    std::string name;
    std::string op;  // the operation that fails, with fault
    int fault;
    bool truncateFails;  // the truncation that undoes a short write fails too
    std::string message;
    std::string after;    // the journal afterwards
    std::size_t records;  // what a reader finds in it
  } cases[] = {
      {"short write", "write", sys::testing::kShortWrite, false, "write " + path + ": short write", before, 1},
      {"full disk", "write", ENOSPC, false, "write " + path + ": no space left on device", before, 1},
      // A torn line is left only when it cannot be cut off; readers ignore it.
      {"torn", "write", sys::testing::kShortWrite, true,
       "write " + path + ": short write\ntruncate " + path + ": input/output error",
       before + line.substr(0, line.size() / 2), 1},
      // The line is complete but not known to be durable: the append fails, and a reader counts the line.
      {"flush", "sync", EIO, false, "sync " + path + ": input/output error", before + line, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset before each case, since the flush case leaves a second record behind.
    write(path, before);
    {
      // The fault lives only inside this block, so the reads that follow run without injected
      // errors.
      sys::testing::ScopedFault fault([&](std::string_view op, std::string_view) {
        if (op == "truncate" && c.truncateFails) return EIO;
        return op == c.op ? c.fault : 0;
      });
      auto failed = m.appendAttempt("s", r.digest, AttemptEvent{0, "", "delivery_accepted", "", std::nullopt, ""});
      EXPECT_EQ(message(failed), c.message);
    }
    EXPECT_EQ(read(path), c.after);
    auto records = m.readAttempts("s", r.digest);
    ASSERT_TRUE(records) << message(records);
    EXPECT_EQ(records->size(), c.records);
  }
  // With faults gone, the append lands after the one complete record as sequence 2, and its
  // delivery_accepted type makes the status accepted.
  write(path, before);
  auto again = m.appendAttempt("s", r.digest, AttemptEvent{0, "", "delivery_accepted", "", std::nullopt, ""});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Sequence, 2);
  EXPECT_EQ(m.statusOne("s", r.digest).first.State, "accepted");
}

// repairTrailingPartial truncates a file just after its last line feed: "a\nb" becomes "a\n", and
// a file with no line feed becomes empty. A missing file counts as success and is not created.
TEST(RepairTrailingPartial, CutsBackToTheLastLineFeed) {
  std::string tmpl = (fs::temp_directory_path() / "outbox-repair-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  std::string p = tmpl + "/j";
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""}, {"a\n", "a\n"}, {"a\nb", "a\n"}, {"abc", ""}, {"a\n\nbc", "a\n\n"}};
  for (const auto& c : cases) {
    // The temporary stream is flushed and closed at the end of this statement, before the repair
    // reads the file.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << c.in;
    ASSERT_TRUE(repairTrailingPartial(p));
    EXPECT_EQ(*sys::readFile(p), c.out) << c.in;
  }
  EXPECT_TRUE(repairTrailingPartial(tmpl + "/missing"));
  EXPECT_FALSE(fs::exists(tmpl + "/missing"));
  fs::remove_all(tmpl);
}

// State follows the last record: none gives pending, delivery_started gives delivery_unknown,
// delivery_failed gives failed with its code, retry_requested returns to pending, and
// delivery_accepted gives accepted. attempts counts delivery_started records: two in the accepted
// case, and 0 for a failure recorded without a start.
TEST_F(OutboxTest, StatusFollowsTheLastRecord) {
  const std::string at = R"(,"at":"2026-08-20T08:43:57Z")";
  auto rec = [&](int seq, const std::string& rest) {
    return R"({"sequence":)" + std::to_string(seq) + at + rest + "}\n";
  };
  std::string started1 = rec(1, R"(,"type":"delivery_started")");
  std::string failed2 = rec(2, R"(,"type":"delivery_failed","code":"nonzero_exit","exit_code":2)");
  struct Case {
    std::string name, content, state, code;
    std::int64_t attempts;
  } cases[] = {
      {"none", "", "pending", "", 0},
      {"started", started1, "delivery_unknown", "", 1},
      {"failed", started1 + failed2, "failed", "nonzero_exit", 1},
      {"retried", started1 + failed2 + rec(3, R"(,"type":"retry_requested")"), "pending", "", 1},
      {"accepted", started1 + failed2 + rec(3, R"(,"type":"retry_requested")") +
                       rec(4, R"(,"type":"delivery_started")") + rec(5, R"(,"type":"delivery_accepted")"),
       "accepted", "", 2},
      {"invalid copy", rec(1, R"(,"type":"delivery_failed","code":"invalid_pending_receipt")"), "failed",
       "invalid_pending_receipt", 0},
  };
  Sealed r = sealed("r");
  for (const auto& c : cases) {
    fs::remove(journal("s", r));
    if (!c.content.empty()) write(journal("s", r), c.content);
    auto [entry, st] = m.statusOne("s", r.digest);
    ASSERT_TRUE(st) << c.name << ": " << message(st);
    EXPECT_EQ(entry, (EntryStatus{"s", r.digest, c.state, c.attempts, c.code})) << c.name;
  }
  // An invalid journal yields its error together with a zero pending entry rather than a partial
  // status.
  write(journal("s", r), "{}\n");
  auto [entry, st] = m.statusOne("s", r.digest);
  EXPECT_EQ(message(st), "outbox: attempt sequence is not monotone");
  EXPECT_EQ(entry, (EntryStatus{"s", r.digest, "pending", 0, ""}));
}

// pendingDigests lists regular .json files whose stem is 64 characters, even a non-hex stem of
// z's, sorted by name and returned with the "sha256:" prefix. Short stems, other extensions and
// directories are skipped.
TEST_F(OutboxTest, PendingDigestsListsJsonFilesWith64CharacterStems) {
  EXPECT_TRUE(m.pendingDigests("s")->empty());
  std::string pending = m.root + "/s/pending/";
  std::string odd(64, 'z');
  write(pending + std::string(64, 'b') + ".json", "x");
  write(pending + kHex + ".json", "x");
  write(pending + odd + ".json", "x");
  write(pending + std::string(63, 'c') + ".json", "x");
  write(pending + kHex + ".jsonl", "x");
  write(pending + kHex + ".tmp", "x");
  fs::create_directories(pending + std::string(64, 'd') + ".json");
  auto got = m.pendingDigests("s");
  ASSERT_TRUE(got) << message(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"sha256:" + kHex, "sha256:" + std::string(64, 'b'), "sha256:" + odd}));
  // A listed non-hex stem is still refused once it is turned back into a path.
  EXPECT_EQ(message(m.attemptPath("s", "sha256:" + odd)), "outbox: invalid receipt digest");
}

// writeImmutable succeeds again on identical content but refuses different content and keeps the
// first. It leaves a 0600 file in a 0700 directory and no temporary file. ensureAcceptedMarker is
// likewise repeatable, writing a JSON object naming the receipt digest.
TEST_F(OutboxTest, CreateOnceWriteNeverReplaces) {
  std::string target = m.root + "/s/accepted/x.json";
  ASSERT_TRUE(writeImmutable(target, "one"));
  ASSERT_TRUE(writeImmutable(target, "one"));
  EXPECT_EQ(message(writeImmutable(target, "two")), "outbox: content collision at " + target);
  EXPECT_EQ(read(target), "one");
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(modeOf(m.root + "/s/accepted"), 0700u);
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(m.root + "/s/accepted")) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);  // no temporary file left behind

  Sealed r = sealed("r");
  ASSERT_TRUE(m.ensureAcceptedMarker("s", r.digest));
  ASSERT_TRUE(m.ensureAcceptedMarker("s", r.digest));
  EXPECT_EQ(read(*m.acceptedPath("s", r.digest)), R"({"receipt_digest":")" + r.digest + "\"}");
}

// A pending copy must decode with no undeclared members and no trailing content, and its digest
// must equal its file name exactly. An upper-case name is refused here even though digestName
// keeps the case.
TEST(VerifyReceipt, PendingCopyMustBeTheCanonicalReceiptOfItsName) {
  Sealed r = sealed("r");
  Sealed other = sealed("other");
  // Dropping the leading brace lets a member be spliced in at the front of the object.
  std::string body = r.bytes.substr(1);
  struct Case {
    std::string name, bytes, digest, want;
  } cases[] = {
      {"good", r.bytes, r.digest, "ok"},
      {"not json", "nope", r.digest, ""},
      {"undeclared member", "{\"zz\":1," + body, r.digest, ""},
      {"second value", r.bytes + " {}", r.digest, "outbox: pending receipt has trailing content"},
      {"stray", r.bytes + "x", r.digest, "outbox: pending receipt has trailing content"},
      {"other name", r.bytes, other.digest, "outbox: pending receipt digest does not match its name"},
      {"upper-case name", r.bytes, "sha256:" + [&] {
         // Upper-cases the bare name so it differs from the real digest only in case.
         std::string u = r.name;
         for (auto& ch : u) ch = static_cast<char>(toupper(ch));
         return u;
       }(), "outbox: pending receipt digest does not match its name"},
  };
  for (const auto& c : cases) {
    std::string got = message(verifyReceipt(c.bytes, c.digest));
    if (c.want.empty()) {
      EXPECT_TRUE(got.starts_with("outbox: pending receipt does not decode: ")) << c.name << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
  // White space after the value passes the trailing check and then breaks the canonical form.
  std::string got = message(verifyReceipt(r.bytes + "\n", r.digest));
  EXPECT_TRUE(got.starts_with("receipt: ")) << got;
}

// With nothing written to either writer the digest is empty. Once any byte is written, the result
// is the SHA-256 of the two streams' raw 32-byte digests, stdout first, even when stdout stayed
// empty.
TEST(DiagnosticDigest, HashesOfBothStreamsOnlyWhenOutputWasWritten) {
  digestWriter out, err;
  EXPECT_EQ(diagnosticDigest(out, err), "");
  digestWriter out2, err2;
  // Write reports the number of bytes it took.
  EXPECT_EQ(err2.Write("!"), 1u);
  auto raw = [](const std::string& text) {
    // substr(7) drops "sha256:", and each pair of hex digits is turned back into one byte.
    std::string hex = protocol::DigestBytes(text).substr(7), bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
  };
  EXPECT_EQ(diagnosticDigest(out2, err2), protocol::DigestBytes(raw("") + raw("!")));
  // digestBytes is checked against protocol::DigestBytes, prefixed lowercase hex included.
  EXPECT_EQ(digestBytes("abc"), protocol::DigestBytes("abc"));
}

}  // namespace
}  // namespace zskill::outbox
