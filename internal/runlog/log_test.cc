/*
 * Tests for the run log: creating and reopening logs, the strict line and sequence rules of
 * parseEvents, the 16 MiB line limit, how appends behave when the file system fails, the checks
 * that refuse lines the reader would refuse, the modes of the runs directory, and how event data
 * decodes. Fixture tests each get a fresh temporary directory. Failures are injected with
 * sys::testing::ScopedFault, whose hook gets each operation's name and path and returns an errno
 * (or kShortWrite) to make that operation fail. The hook applies only while the fault object
 * lives, so each failing case is wrapped in its own block.
 */
#include "internal/runlog/log.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/sys/file.h"

namespace zskill::runlog {
namespace {

namespace fs = std::filesystem;

// Members are declared zeta before alpha so the expected bytes show that written data keeps
// declaration order. n is left out of the line when it is zero (Omit::Empty): seq 2 in
// CreateAppendAndReopen has no "n", while the 7 in FailedAppendLeavesLogUnchanged is written.
struct Sample {
  std::string Zeta;
  std::string Alpha;
  std::int64_t N = 0;
  static const json::Fields<Sample>& jsonFields() {
    static const json::Fields<Sample> f{json::field("zeta", &Sample::Zeta), json::field("alpha", &Sample::Alpha),
                                        json::field("n", &Sample::N, json::Omit::Empty)};
    return f;
  }
};

// Binary mode keeps carriage returns, so the bytes compare exactly with what was written.
std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates and writes the bytes as given, so a test can put any content, torn or broken, in place
// of a log.
void spit(const std::string& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

// Masks to the permission bits, setuid, setgid and sticky included. A failed stat marks the test
// failed but does not stop it.
mode_t modeOf(const std::string& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The line with its "at" member replaced by a marker, for byte comparison.
std::string withoutTime(const std::string& line) {
  // Every "at":"..." member becomes "at":T (unquoted), so expected lines can be written without
  // knowing the clock. The result is only compared, never parsed.
  return std::regex_replace(line, std::regex(R"re("at":"[^"]*")re"), R"("at":T)");
}

class RunLogTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX, so tests running side by side never share a directory.
  void SetUp() override {
    char tmpl[] = "/tmp/zskill-runlog-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(RunLogTest, CreateAppendAndReopen) {
  auto log = Create(dir_, "run_1");
  ASSERT_TRUE(log) << log.error().message();
  EXPECT_EQ(log->Path, dir_ + "/run_1.jsonl");
  EXPECT_TRUE(log->Events().empty());
  EXPECT_EQ(modeOf(log->Path), 0600u);
  EXPECT_EQ(slurp(log->Path), "");
  // An empty file is a valid log with no events.
  auto empty = Open(dir_, "run_1");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Events().empty());

  ASSERT_TRUE(log->Append("run.opened"));
  ASSERT_TRUE(log->Append("operation.completed", Sample{"<z>", "a&b", 0}));
  // Raw data is rewritten without its white space, but numbers keep their spelling: 2.0 stays 2.0.
  auto third = log->Append("x", json::Raw{"{ \"k\" : [1, 2.0] }"});
  ASSERT_TRUE(third);
  EXPECT_EQ(third->Seq, 3);
  EXPECT_EQ(third->Data.text, R"({"k":[1,2.0]})");

  std::string bytes = slurp(log->Path);
  EXPECT_EQ(withoutTime(bytes),
            "{\"seq\":1,\"type\":\"run.opened\",\"at\":T,\"data\":null}\n"
            "{\"seq\":2,\"type\":\"operation.completed\",\"at\":T,\"data\":{\"zeta\":\"\\u003cz\\u003e\","
            "\"alpha\":\"a\\u0026b\"}}\n"
            "{\"seq\":3,\"type\":\"x\",\"at\":T,\"data\":{\"k\":[1,2.0]}}\n");
  // The time is UTC RFC 3339 with a fraction only when it is not zero and no trailing zeros: the
  // last fraction digit must be 1 to 9, so .5 rather than .500.
  EXPECT_TRUE(std::regex_search(bytes, std::regex(R"re("at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?Z")re")));

  auto snap = OpenSnapshot(dir_, "run_1");
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->bytes, bytes);
  const auto& events = snap->log.Events();
  ASSERT_EQ(events.size(), 3u);
  // Equality covers At too, so the written time reads back to the same value.
  EXPECT_TRUE(events == log->Events());
  EXPECT_EQ(events[2].Seq, 3);
  Sample s;
  ASSERT_TRUE(events[1].Decode(s));
  EXPECT_EQ(s.Zeta, "<z>");
  EXPECT_EQ(s.Alpha, "a&b");

  // A reopened log continues the sequence.
  auto again = Open(dir_, "run_1");
  ASSERT_TRUE(again);
  auto fourth = again->Append("y");
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->Seq, 4);
}

// Create never overwrites, Open names the missing run and keeps the NotExist kind, and Create
// fails when the directory cannot be flushed.
TEST_F(RunLogTest, CreateRefusesExistingLogAndOpenNamesMissingRun) {
  ASSERT_TRUE(Create(dir_, "r"));
  // New bytes in the file show that the refused Create leaves the existing file untouched.
  spit(dir_ + "/r.jsonl", "keep");
  auto dup = Create(dir_, "r");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "run log already exists: " + dir_ + "/r.jsonl");
  EXPECT_EQ(slurp(dir_ + "/r.jsonl"), "keep");

  auto missing = Open(dir_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no such run: nope: open " + dir_ + "/nope.jsonl: no such file or directory");
  EXPECT_TRUE(missing.error().is(ErrorKind::NotExist));
  EXPECT_FALSE(OpenSnapshot(dir_, "nope"));

  // Create does not make a missing runs directory.
  auto noDir = Create(dir_ + "/absent", "r");
  ASSERT_FALSE(noDir);
  EXPECT_TRUE(noDir.error().is(ErrorKind::NotExist));

  // The new name is flushed with its directory before the log is handed out.
  sys::testing::ScopedFault fault([&](std::string_view op, std::string_view path) {
    return op == "sync" && path == dir_ ? EIO : 0;
  });
  // Only the sync of dir_ fails, so the file is made but Create still reports the sync error and
  // hands out no Log.
  auto unflushed = Create(dir_, "s");
  ASSERT_FALSE(unflushed);
  EXPECT_EQ(unflushed.error().message(), "sync " + dir_ + ": input/output error");
}

TEST(ParseEvents, LinesAndSequence) {
  // e2 has no at or data and an extra member, and still parses. e3 has a null at, which reads as
  // the zero time.
  const std::string e1 = R"({"seq":1,"type":"a","at":"2026-08-20T08:43:57.5Z","data":null})";
  const std::string e2 = R"({"seq":2,"type":"b","extra":true})";
  const std::string e3 = R"({"seq":3,"type":"c","at":null,"data":[1]})";
  // In "two values on a line", e1 is 62 bytes, so the space is at offset 62 and the second '{' at
  // offset 63.
  struct Case {
    std::string name, bytes;
    std::size_t events;
    std::string error;  // empty when the parse succeeds
  } cases[] = {
      {"empty file", "", 0, ""},
      {"empty lines only", "\n\n\r\n", 0, ""},
      {"final line without line feed", e1 + "\n" + e2, 2, ""},
      {"empty line between events", e1 + "\n\n" + e2 + "\n", 2, ""},
      {"carriage returns", e1 + "\r\n" + e2 + "\r\n" + e3 + "\r\n", 3, ""},
      {"line of one blank", e1 + "\n \n" + e2 + "\n", 0, "corrupt run log at line 2: unexpected end of JSON input"},
      {"gap in sequence", e1 + "\n" + e2 + "\n" + R"({"seq":4,"type":"d"})" + "\n", 0,
       "run log sequence broken at line 3: got seq 4, want 3"},
      {"empty lines are counted", "\n" + e1 + "\n\n" + R"({"seq":3})", 0,
       "run log sequence broken at line 4: got seq 3, want 2"},
      {"first event not seq 1", e2 + "\n", 0, "run log sequence broken at line 1: got seq 2, want 1"},
      {"torn last line", e1 + "\n" + R"({"seq":2,"ty)", 0, "corrupt run log at line 2: unexpected end of JSON input"},
      {"not an object", "[1]\n", 0, "corrupt run log at line 1: cannot read array into value of type object"},
      {"null line", "null\n", 0, "corrupt run log at line 1: cannot read null into value of type object"},
      {"null after an event", e1 + "\nnull\n", 0, "corrupt run log at line 2: cannot read null into value of type object"},
      {"two values on a line", e1 + " {}\n", 0,
       "corrupt run log at line 1: invalid character '{' after top-level value at offset 63"},
      {"seq as text", R"({"seq":"1"})", 0, "corrupt run log at line 1: cannot read string into field seq of type integer"},
      {"bad time", R"({"seq":1,"at":"2026-13-01T00:00:00Z"})", 0, "corrupt run log at line 1: cannot read time"},
  };
  for (const auto& c : cases) {
    auto r = parseEvents(c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->size(), c.events) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      // Only a prefix is compared, since some messages carry more text after it.
      EXPECT_EQ(r.error().message().substr(0, c.error.size()), c.error) << c.name << ": " << r.error().message();
    }
  }

  auto r = parseEvents(e1 + "\n" + e2 + "\n" + e3);
  ASSERT_TRUE(r);
  // The fraction .5 survives parsing and formatting unchanged.
  EXPECT_EQ(base::formatRFC3339Nano((*r)[0].At), "2026-08-20T08:43:57.5Z");
  // A missing at gives the zero time, and missing data gives empty text, not "null".
  EXPECT_TRUE((*r)[1].At.isZero());
  EXPECT_TRUE((*r)[1].Data.empty());
  EXPECT_TRUE((*r)[2].At.isZero());
  EXPECT_EQ((*r)[2].Data.text, "[1]");
  // Empty data decodes to the reader's end-of-input error.
  std::vector<std::int64_t> out;
  // Empty data cannot be decoded even into a vector; the reader fails at once with end of input.
  auto st = (*r)[1].Decode(out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unexpected end of JSON input");
}

// Reopening a log reads what the file holds now, exactly as a parse of its bytes would, whether it grew by whole
// lines, by a torn line, or was changed, cut or broken since the last read.
TEST_F(RunLogTest, ReopenReadsTheFileAsItIsNow) {
  // Builds one whole line, line feed included, whose data repeats its seq.
  auto line = [](std::int64_t seq, const std::string& type) {
    return R"({"seq":)" + std::to_string(seq) + R"(,"type":")" + type + R"(","data":{"n":)" + std::to_string(seq) +
           "}}\n";
  };
  const std::string two = line(1, "a") + line(2, "b");
  // The same file is rewritten in turn. Each Open must equal a fresh parse of the current bytes,
  // so nothing read earlier may carry over. The same-length change leaves the file size unchanged,
  // so a size alone does not show it.
  const std::string contents[] = {
      two,
      two + line(3, "c"),                                   // grown by a line
      two + line(3, "c") + R"({"seq":4,"ty)",               // a torn last line
      two + line(3, "c") + line(4, "d"),                    // the torn line completed
      line(1, "x") + line(2, "b") + line(3, "c") + line(4, "d"),  // an earlier line changed, same length
      line(1, "x"),                                         // cut short
      line(1, "x") + "\r\n\n" + line(2, "y"),               // empty lines and a carriage return
      line(1, "x") + "\r\n\n" + line(2, "y") + line(4, "z"),  // broken sequence after the lines read before
      two + line(3, "c") + line(4, "d"),
      "",
  };
  const std::string path = logPath(dir_, "r");
  for (const auto& bytes : contents) {
    spit(path, bytes);
    auto want = parseEvents(bytes);
    auto got = Open(dir_, "r");
    // Success must match, and then either the events or the error message.
    ASSERT_EQ(got.has_value(), want.has_value()) << bytes;
    if (want) EXPECT_EQ(got->Events(), *want) << bytes;
    else EXPECT_EQ(got.error().message(), want.error().message()) << bytes;
  }
}

// One event line of exactly n bytes (its line feed not counted).
std::string lineOfSize(std::int64_t seq, std::size_t n) {
  // For seq 1 the head is 30 bytes and the tail 2, so n must be at least 32 or the padding count
  // underflows.
  std::string head = R"({"seq":)" + std::to_string(seq) + R"(,"type":"big","data":")";
  std::string tail = "\"}";
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

TEST(ParseEvents, LinesUpToSixteenMebibytes) {
  const std::size_t max = kMaxLineBuffer;
  std::string biggest = lineOfSize(1, max - 1);  // with its line feed it fills the buffer exactly
  auto ok = parseEvents(biggest + "\n" + lineOfSize(2, max - 2) + "\r\n" + lineOfSize(3, max - 1));
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_EQ((*ok)[2].Seq, 3);
  // The data text is the quoted x run: the line minus the 30 bytes of framing around it, so max -
  // 31.
  EXPECT_EQ((*ok)[0].Data.text.size(), max - 1 - std::string(R"({"seq":1,"type":"big","data":})").size());

  // Each input fails: max plus its line feed is max + 1, and a final line of max bytes without a
  // line feed is also refused. max - 1 plus "\r\n" is max + 1. A too-long line after a good one
  // fails the whole read. The message names no line.
  for (const std::string& bytes : {lineOfSize(1, max) + "\n", lineOfSize(1, max), lineOfSize(1, max - 1) + "\r\n",
                                   biggest + "\n" + lineOfSize(2, max + 5) + "\n"}) {
    auto r = parseEvents(bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "token too long");
  }
  // An earlier corrupt line is reported first.
  auto first = parseEvents("{\n" + lineOfSize(1, max));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message().rfind("corrupt run log at line 1: ", 0), 0u);
}

// Shows which failures leave the Log usable and what each leaves in the file.
TEST_F(RunLogTest, FailedAppendLeavesLogUnchanged) {
  auto log = Create(dir_, "r");
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->Append("one"));
  std::string path = log->Path;

  {  // The line is complete in the file but was not flushed: the Log does not count it, a fresh open reads it.
    // Every sync fails, so the line reaches the file but the append fails and this Log keeps one
    // event.
    sys::testing::ScopedFault fault([](std::string_view op, std::string_view) { return op == "sync" ? EIO : 0; });
    auto r = log->Append("two", Sample{"z", "a", 7});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "sync " + path + ": input/output error");
  }
  EXPECT_EQ(log->Events().size(), 1u);
  auto reread = Open(dir_, "r");
  ASSERT_TRUE(reread) << reread.error().message();
  ASSERT_EQ(reread->Events().size(), 2u);
  EXPECT_EQ(reread->Events()[1].Data.text, R"({"zeta":"z","alpha":"a","n":7})");
  // The failed Log would repeat seq 2 on its next append; it refuses instead of breaking the file.
  auto next = log->Append("three");
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(), "run log: an earlier append to " + path + " failed; open the log again");
  // The refused append wrote nothing; the file still holds two events.
  EXPECT_EQ(Open(dir_, "r")->Events().size(), 2u);

  {  // Nothing reaches the file when it cannot be opened.
    // Each append opens the file itself, so a failing open reaches nothing and does not stop later
    // appends.
    sys::testing::ScopedFault fault([](std::string_view op, std::string_view) { return op == "open" ? EIO : 0; });
    ASSERT_FALSE(reread->Append("three"));
  }
  EXPECT_EQ(reread->Events().size(), 2u);

  {  // A short write (a full disk) is undone: the file is as it was and the log goes on.
    const std::string before = slurp(path);
    // The short write is cut back, so the file is byte for byte as before and reread keeps
    // appending.
    sys::testing::ScopedFault fault(
        [](std::string_view op, std::string_view) { return op == "write" ? sys::testing::kShortWrite : 0; });
    auto r = reread->Append("three");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "write " + path + ": short write");
    EXPECT_EQ(slurp(path), before);
  }
  EXPECT_EQ(reread->Events().size(), 2u);
  reread = Open(dir_, "r");
  ASSERT_TRUE(reread) << reread.error().message();
  EXPECT_EQ(reread->Events().size(), 2u);

  {  // When it cannot be undone, the torn line stays and every later open fails at that line.
    sys::testing::ScopedFault fault([](std::string_view op, std::string_view) {
      return op == "write" ? sys::testing::kShortWrite : op == "truncate" ? EIO : 0;
    });
    auto r = reread->Append("three");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "write " + path + ": short write\ntruncate " + path + ": input/output error");
  }
  auto torn = Open(dir_, "r");
  ASSERT_FALSE(torn);
  EXPECT_EQ(torn.error().message().rfind("corrupt run log at line 3: ", 0), 0u) << torn.error().message();

  // Data that is not JSON is refused before anything is written.
  auto other = Create(dir_, "s");
  ASSERT_TRUE(other);
  // Raw data that is not JSON is refused before the file is touched.
  auto bad = other->Append("bad", json::Raw{"{nope"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "run log: data of bad event is not valid JSON");
  EXPECT_EQ(slurp(other->Path), "");

  // The log file must exist: appends never create it.
  fs::remove(other->Path);
  auto gone = other->Append("gone");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(ErrorKind::NotExist));
  EXPECT_FALSE(fs::exists(other->Path));
}

// checkLine must accept and refuse exactly as the reader does at max - 2, max - 1, max and max +
// 1.
TEST(CheckLine, AgreesWithTheReader) {
  const std::size_t max = kMaxLineBuffer;
  for (std::size_t n : {max - 2, max - 1, max, max + 1}) {
    SCOPED_TRACE(n);
    std::string line = lineOfSize(1, n);
    EXPECT_EQ(checkLine("big", line).has_value(), parseEvents(line + "\n").has_value());
  }
  // A line of 16777216 bytes plus its line feed is one byte over the buffer, so it fails.
  EXPECT_EQ(checkLine("big", lineOfSize(1, max)).error().message(),
            "run log: big line of 16777216 bytes is too long; the reader takes lines of less than 16777216 bytes");
  // Room kept for later growth counts against the limit.
  EXPECT_TRUE(checkLine("big", lineOfSize(1, max - 11), 10));
  EXPECT_EQ(checkLine("big", lineOfSize(1, max - 11), 11).error().message(),
            "run log: big line of 16777205 bytes and room for 11 more is too long; the reader takes lines of less "
            "than 16777216 bytes");
}

// Each case runs Check and then Append on the same data. The two must agree, except in the last
// case.
TEST_F(RunLogTest, AppendRefusesLinesTheReaderWouldRefuse) {
  // Nested arrays depth deep, such as "[[]]" for 2.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string name;
    json::Raw data;
    std::string error;  // empty: appended
    bool appends = false;  // refused by the check ahead of appending, yet appended now
  } cases[] = {
      {"line of 16 MiB", json::Raw{"\"" + std::string(kMaxLineBuffer, 'x') + "\""},
       "run log: big line of N bytes is too long; the reader takes lines of less than 16777216 bytes"},
      {"escaping makes the line too long", json::Raw{"\"" + std::string(3 << 20, '<') + "\""},
       "run log: big line of N bytes is too long; the reader takes lines of less than 16777216 bytes"},
      {"data as deep as the reader goes, one level more in the line", json::Raw{nested(json::kMaxDepth)},
       "run log: big data is nested too deep; the reader takes at most 10000 levels in a line"},
      {"data one level shallower", json::Raw{nested(json::kMaxDepth - 1)}, ""},
      {"bytes that are not UTF-8", json::Raw{"{\"a\":\"x\xff\"}"},
       "run log: big data holds bytes that are not valid UTF-8"},
      {"a lone low surrogate escape", json::Raw{R"({"a":"x\udc00"})"},
       "run log: big data holds an unpaired surrogate escape"},
      {"a high surrogate escape without its low one", json::Raw{R"(["\ud800\u0041"])"},
       "run log: big data holds an unpaired surrogate escape"},
      {"a surrogate pair", json::Raw{R"("\ud83d\ude00")"}, ""},
      // Appended now, but refused ahead: later events have longer sequence numbers and times.
      {"a line within 48 bytes of the limit", json::Raw{"\"" + std::string(kMaxLineBuffer - 90, 'x') + "\""},
       "run log: big line of N bytes is too long; the reader takes lines of less than 16777216 bytes", true},
  };
  auto log = Create(dir_, "r");
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->Append("one"));
  // The log is shared by all cases, so a refused case must leave the file bytes and the event
  // count as they were for the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Three MiB of '<' become 18 MiB once each is escaped as six bytes, over the 16 MiB limit.
    const std::string before = slurp(log->Path);
    const std::size_t count = log->Events().size();
    auto checked = log->Check("big", c.data);
    auto r = log->Append("big", c.data);
    // The size depends on the length of the event's time.
    auto sized = [](const Error& e) {
      return std::regex_replace(e.message(), std::regex("line of [0-9]+ bytes"), "line of N bytes");
    };
    // The line fits now, but Check reserves room for longer seq numbers and times and so refuses
    // it.
    if (c.appends) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(sized(checked.error()), c.error);
      ASSERT_TRUE(r) << r.error().message();
      continue;
    }
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().message();
      ASSERT_TRUE(r) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(sized(r.error()), c.error);
    EXPECT_FALSE(checked);
    EXPECT_EQ(slurp(log->Path), before);
    EXPECT_EQ(log->Events().size(), count);
  }
  // The log stays appendable and readable.
  ASSERT_TRUE(log->Append("last"));
  auto reread = Open(dir_, "r");
  ASSERT_TRUE(reread) << reread.error().message();
  EXPECT_EQ(reread->Events().size(), log->Events().size());
  EXPECT_EQ(reread->Events().back().Type, "last");
}

// With umask 077, RunsDir makes runs 0700 and leaves the existing .zelvo at its 0751. A runs
// directory at 0755 is set back to 0700, a trailing slash is accepted, and missing parents are
// made 0700.
TEST_F(RunLogTest, RunsDirModes) {
  mode_t old = ::umask(077);
  std::string skill = dir_ + "/skill";
  ASSERT_TRUE(sys::mkdirAll(skill + "/.zelvo", 0755));
  ASSERT_TRUE(sys::chmod(skill + "/.zelvo", 0751));
  auto runs = RunsDir(skill);
  ASSERT_TRUE(runs) << runs.error().message();
  EXPECT_EQ(*runs, skill + "/.zelvo/runs");
  EXPECT_EQ(modeOf(*runs), 0700u);
  EXPECT_EQ(modeOf(skill + "/.zelvo"), 0751u);

  ASSERT_TRUE(sys::chmod(*runs, 0755));
  ASSERT_TRUE(RunsDir(skill + "/"));
  EXPECT_EQ(modeOf(*runs), 0700u);

  auto fresh = RunsDir(dir_ + "/new/skill");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(modeOf(dir_ + "/new/skill/.zelvo"), 0700u);
  ::umask(old);

  // When the skill path is a regular file, the mkdir error names that path.
  spit(dir_ + "/file", "");
  auto blocked = RunsDir(dir_ + "/file");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "mkdir " + dir_ + "/file: not a directory");
}


// Data read from the events of a parsed log reads exactly as a fresh reading of its text: raw members byte for byte
// (inner white space and nesting kept), whichever spelling of the data member the line used and wherever it stood.
TEST(RunLogData, ReadsAsItsTextReads) {
  // Raw members keep the exact text of their part of the data.
  struct Held {
    json::Raw Payload;
    std::vector<json::Raw> Items;
    std::string Name;
    static const json::Fields<Held>& jsonFields() {
      static const json::Fields<Held> f{json::field("payload", &Held::Payload), json::field("items", &Held::Items),
                                        json::field("name", &Held::Name)};
      return f;
    }
  };
  const std::string lines =
      R"({"seq":1,"type":"t","data": { "payload" : {"a" : [1, {"b":"\u00e9 \" x"}]}, "items":[ 2 , "s", null ], "name":"n" } })"
      "\n"
      R"({"data":{"payload":"x"},"seq":2,"type":"t","DATA":  {"name":"second wins","payload":  [ ] }  })"
      "\n"
      R"({"seq":3,"type":"t","data":null})"
      "\n"
      R"({"seq":4,"type":"t","data":[{"payload":1}]})"
      "\n";
  auto events = parseEvents(lines);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 4u);
  // Decode goes through the value parsed with the line; it must give the same result, or the same
  // error, as decoding the data text afresh.
  for (const auto& ev : *events) {
    Held got, want;
    auto gotSt = ev.Decode(got);
    auto wantSt = json::decode(ev.Data.text, want);
    ASSERT_EQ(bool(gotSt), bool(wantSt)) << ev.Seq;
    if (!wantSt) {
      EXPECT_EQ(gotSt.error().message(), wantSt.error().message()) << ev.Seq;
      continue;
    }
    EXPECT_EQ(got.Payload, want.Payload) << ev.Seq;
    EXPECT_EQ(got.Items, want.Items) << ev.Seq;
    EXPECT_EQ(got.Name, want.Name) << ev.Seq;
  }
  Held first;
  ASSERT_TRUE((*events)[0].Decode(first));
  // White space, nesting and escapes inside a raw member are kept as the line had them.
  EXPECT_EQ(first.Payload.text, R"({"a" : [1, {"b":"\u00e9 \" x"}]})");
  EXPECT_EQ(first.Items, (std::vector<json::Raw>{{"2"}, {"\"s\""}, {"null"}}));
  Held second;
  ASSERT_TRUE((*events)[1].Decode(second));
  // Only the later data member is read: its name and its "[ ]" payload, not the earlier "x".
  EXPECT_EQ(second.Name, "second wins");
  EXPECT_EQ(second.Payload.text, "[ ]");
}

}  // namespace
}  // namespace zskill::runlog
