/*
 * Checks report building and both printed forms. Aggregation cases are compared as compact JSON
 * and rerun on the reversed receipt order. Further tests cover byte-order sorting of named counts,
 * selection by start time and experiment, the open-run age count, failure on an unparsable start,
 * and saturation. A fixture seals receipts into a store under a fresh temporary directory, loads
 * them back and reports on them. The helpers bare and with build receipts that carry only the
 * fields the report reads, changed inline per case.
 */
#include "internal/receipt/report.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Filters below are written with designated initializers naming only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "internal/receipt/canonical.h"
#include "internal/receipt/testdata.h"

namespace zskill::receipt {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// A parse failure is recorded as a test failure and yields a zero Time, so a mistyped test time
// shows up instead of silently meaning "no bound".
base::Time at(std::string_view text) {
  auto t = base::parseRFC3339(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : base::Time{};
}

// A bare receipt: only what the report reads, nothing optional present.
RunReceipt bare(std::string id, std::string startedAt, std::string phase = "terminal",
                std::string disposition = "completed") {
  RunReceipt r;
  r.Run.ID = std::move(id);
  r.Timing.StartedAt = std::move(startedAt);
  r.Outcome.Phase = std::move(phase);
  r.Outcome.TerminalDisposition = std::move(disposition);
  return r;
}

// The receipt is taken by value, so the base is copied and only the copy is changed, which lets a
// case build variants inline as expressions.
RunReceipt with(RunReceipt r, const std::function<void(RunReceipt&)>& change) {
  change(r);
  return r;
}

// Only the id, variant and role are set, since those three make up the experiment group key; the
// other fields stay empty.
ExperimentContext arm(std::string id, std::string variant, std::string role) {
  return ExperimentContext{std::move(id), "", std::move(variant), std::move(role), "", ""};
}

// open_older_than_threshold is absent because a zero value is omitted from the JSON.
constexpr std::string_view kEmptyCompact =
    R"({"receipt_count":0,"lifecycle":[],"terminal":[],"operations":[],"response_rejections":[],)"
    R"("requirements":[],"divergence_count":0,"runtime_groups":[],"source_groups":[],"experiment_groups":[]})";

TEST(ReportTest, AggregatesReceiptSets) {
  const std::string t0 = "2026-08-20T08:00:00Z";
  struct Case {
    std::string name;
    std::vector<RunReceipt> receipts;
    // The expected report is compared as compact JSON text, so field order and list order are
    // checked as well as values.
    std::string want;  // compact JSON of the report
  };
  std::vector<Case> cases = {
      {"no receipts", {}, std::string(kEmptyCompact)},
      {"phases and dispositions",
       {bare("r1", t0), bare("r2", t0, "terminal", "blocked"), bare("r3", t0, "awaiting_response", ""),
        bare("r4", t0, "initialization_failed", ""), bare("r5", t0)},
       R"({"receipt_count":5,"lifecycle":[{"name":"awaiting_response","count":1},)"
       R"({"name":"initialization_failed","count":1},{"name":"terminal","count":3}],)"
       R"("terminal":[{"name":"blocked","count":1},{"name":"completed","count":2}],"operations":[],)"
       R"("response_rejections":[],"requirements":[],"divergence_count":0,"runtime_groups":[],"source_groups":[],)"
       R"("experiment_groups":[]})"},
      {"operations summed per kind in fixed order, other kinds left out",
       {with(bare("r1", t0),
             [](RunReceipt& r) {
               // "shell" is not a reported kind and is dropped; agent_task appears with zeros
               // because r2 has it; the output order is ask_user, agent_task, run_command whatever
               // the input order, and run_command sums to 2+3, 2+1, 40+7.
               r.OperationSummaries = {{"run_command", 2, 2, 40}, {"ask_user", 1, 1, 1000}, {"shell", 9, 9, 9}};
             }),
        with(bare("r2", t0),
             [](RunReceipt& r) { r.OperationSummaries = {{"agent_task", 0, 0, 0}, {"run_command", 3, 1, 7}}; })},
       R"({"receipt_count":2,"lifecycle":[{"name":"terminal","count":2}],"terminal":[{"name":"completed","count":2}],)"
       R"("operations":[{"kind":"ask_user","requested":1,"completed":1,"total_elapsed_ms":1000},)"
       R"({"kind":"agent_task","requested":0,"completed":0,"total_elapsed_ms":0},)"
       R"({"kind":"run_command","requested":5,"completed":3,"total_elapsed_ms":47}],)"
       R"("response_rejections":[],"requirements":[],"divergence_count":0,"runtime_groups":[],"source_groups":[],)"
       R"("experiment_groups":[]})"},
      {"only run_command operations",
       {with(bare("r1", t0), [](RunReceipt& r) { r.OperationSummaries = {{"run_command", 1, 1, 5}}; })},
       R"({"receipt_count":1,"lifecycle":[{"name":"terminal","count":1}],"terminal":[{"name":"completed","count":1}],)"
       R"("operations":[{"kind":"run_command","requested":1,"completed":1,"total_elapsed_ms":5}],)"
       R"("response_rejections":[],"requirements":[],"divergence_count":0,"runtime_groups":[],"source_groups":[],)"
       R"("experiment_groups":[]})"},
      {"rejections summed by count, requirements and divergences counted by entry",
       {with(bare("r1", t0, "diverged", ""),
             [&](RunReceipt& r) {
               // Rejections add their counts (stale-response 2+3=5), requirements add one per
               // entry (passed 3, failed 1), and divergences add one per entry regardless of their
               // contents (2+1=3).
               r.ResponseRejections = {{"stale-response", 2}, {"schema-invalid", 1}};
               r.Requirements = {{"passed", "", ""}, {"failed", "", ""}, {"passed", "", ""}};
               r.Divergences = {{1, "", ""}, {2, "", ""}};
             }),
        with(bare("r2", t0), [&](RunReceipt& r) {
          r.ResponseRejections = {{"stale-response", 3}};
          r.Requirements = {{"passed", "", ""}};
          r.Divergences = {{4, "", ""}};
        })},
       R"({"receipt_count":2,"lifecycle":[{"name":"diverged","count":1},{"name":"terminal","count":1}],)"
       R"("terminal":[{"name":"completed","count":1}],"operations":[],)"
       R"("response_rejections":[{"name":"schema-invalid","count":1},{"name":"stale-response","count":5}],)"
       R"("requirements":[{"name":"failed","count":1},{"name":"passed","count":3}],"divergence_count":3,)"
       R"("runtime_groups":[],"source_groups":[],"experiment_groups":[]})"},
      {"grouping keys",
       {with(bare("r1", t0),
             [](RunReceipt& r) {
               // r1 and r2 differ only in the third runtime field, yet share the group
               // "0.6.0|0.5.0" with count 2; r3's empty supervisor version gives "|0.5.0", which
               // sorts after because '0' (0x30) is below '|' (0x7C); r4 adds to no group.
               r.Runtime = RuntimeIdentity{"0.6.0", "0.5.0", true};
               r.Skill.SourceDigest = ProfileDigest{"zelvo.skill-source.v1", "sha256:ab"};
               r.Experiment = arm("exp-1", "v1", "candidate");
             }),
        with(bare("r2", t0),
             [](RunReceipt& r) {
               r.Runtime = RuntimeIdentity{"0.6.0", "0.5.0", std::nullopt};
               r.Skill.SourceDigest = ProfileDigest{"zelvo.skill-source.v1", "sha256:ab"};
               r.Experiment = arm("exp-1", "v0", "baseline");
             }),
        with(bare("r3", t0), [](RunReceipt& r) { r.Runtime = RuntimeIdentity{"", "0.5.0", std::nullopt}; }),
        bare("r4", t0)},
       R"({"receipt_count":4,"lifecycle":[{"name":"terminal","count":4}],"terminal":[{"name":"completed","count":4}],)"
       R"("operations":[],"response_rejections":[],"requirements":[],"divergence_count":0,)"
       R"("runtime_groups":[{"name":"0.6.0|0.5.0","count":2},{"name":"|0.5.0","count":1}],)"
       R"("source_groups":[{"name":"zelvo.skill-source.v1|sha256:ab","count":2}],)"
       R"("experiment_groups":[{"name":"exp-1|v0|baseline","count":1},{"name":"exp-1|v1|candidate","count":1}]})"},
  };
  for (const Case& c : cases) {
    auto got = BuildReport(c.receipts, ReportFilter{});
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(json::encode(*got), c.want) << c.name;

    // The result does not depend on the order of the receipts.
    std::vector<RunReceipt> reversed(c.receipts.rbegin(), c.receipts.rend());
    auto again = BuildReport(reversed, ReportFilter{});
    ASSERT_TRUE(again) << c.name;
    EXPECT_EQ(*again, *got) << c.name;
  }
}

TEST(ReportTest, NamedCountsSortByBytes) {
  EXPECT_TRUE(namedCounts({}).empty());
  // Digits sort before uppercase letters, which sort before lowercase ones; '|' (0x7C) sorts after
  // 'z' (0x7A), so "az" comes before "a|"; a key whose first byte is above 0x7F sorts after every
  // ASCII key.
  std::vector<NamedCount> want = {{"0.6.0|", 1}, {"9z", 2}, {"Az", 3}, {"az", 4}, {"a|", 5}, {"\xc3\xa9", 6}};
  EXPECT_EQ(namedCounts({{"a|", 5}, {"\xc3\xa9", 6}, {"az", 4}, {"Az", 3}, {"9z", 2}, {"0.6.0|", 1}}), want);
}

TEST(ReportTest, SelectsByStartTimeAndExperiment) {
  const base::Time from = at("2026-08-20T08:00:00Z");
  const base::Time to = at("2026-08-20T09:00:00Z");
  // The receipts sit one nanosecond on either side of each bound, and at-from is written with an
  // offset but is the same instant as from.
  std::vector<RunReceipt> receipts = {
      bare("before", "2026-08-20T07:59:59.999999999Z"),
      bare("at-from", "2026-08-20T10:00:00+02:00"),  // the same instant as from
      bare("inside", "2026-08-20T08:30:00.5Z"),
      bare("at-to", "2026-08-20T09:00:00.000000000Z"),
      bare("after", "2026-08-20T09:00:00.000000001Z"),
  };
  struct Case {
    std::string name;
    ReportFilter filter;
    std::int64_t want;
  };
  // The expected counts are as follows: both bounds keep at-from, inside and at-to (3); one bound
  // drops only before or only after (4); From equal to To keeps just at-to (1).
  std::vector<Case> cases = {
      {"no bounds", ReportFilter{}, 5},
      {"both bounds inclusive", ReportFilter{.From = from, .To = to}, 3},
      {"lower bound only", ReportFilter{.From = from}, 4},
      {"upper bound only", ReportFilter{.To = to}, 4},
      {"one instant", ReportFilter{.From = to, .To = to}, 1},
  };
  for (const Case& c : cases) {
    auto got = BuildReport(receipts, c.filter);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->ReceiptCount, c.want) << c.name;
  }

  // With an experiment set, receipts outside it are left out of every figure.
  std::vector<RunReceipt> mixed = {
      with(bare("plain", "2026-08-20T08:00:00Z", "awaiting_response", ""),
           [](RunReceipt& r) { r.Divergences = {{1, "", ""}}; }),
      with(bare("other", "2026-08-20T08:00:00Z", "diverged", ""),
           [](RunReceipt& r) { r.Experiment = arm("EXP-1", "v1", "candidate"); }),
      with(bare("mine", "2026-08-20T08:00:00Z"), [](RunReceipt& r) { r.Experiment = arm("exp-1", "v1", "candidate"); }),
  };
  // "EXP-1" differs only by case and is excluded, and "plain" has no experiment, so its divergence
  // is not counted either: every figure comes from "mine" alone.
  auto got = BuildReport(mixed, ReportFilter{.Experiment = "exp-1"});
  ASSERT_TRUE(got);
  EXPECT_EQ(json::encode(*got),
            R"({"receipt_count":1,"lifecycle":[{"name":"terminal","count":1}],"terminal":[{"name":"completed","count":1}],)"
            R"("operations":[],"response_rejections":[],"requirements":[],"divergence_count":0,"runtime_groups":[],)"
            R"("source_groups":[],"experiment_groups":[{"name":"exp-1|v1|candidate","count":1}]})");
  // A prefix of an experiment id does not match, so nothing is selected and the report equals the
  // empty one.
  auto none = BuildReport(mixed, ReportFilter{.Experiment = "exp"});
  ASSERT_TRUE(none);
  EXPECT_EQ(json::encode(*none), kEmptyCompact);
}

TEST(ReportTest, CountsOpenRunsOlderThanThreshold) {
  // With a reference of 10:00 and a threshold of 1h, the following happens: exactly-1h has an age
  // of exactly 1h and is not counted; older, older-recoverable and older-diverged (06:00 in UTC)
  // are counted; terminal and init-failed are never counted; future has a negative age. That gives
  // 3, and lowering the threshold by 1ns adds exactly-1h for 4.
  std::vector<RunReceipt> receipts = {
      bare("exactly-1h", "2026-08-20T09:00:00Z", "awaiting_response", ""),
      bare("older", "2026-08-20T08:59:59Z", "advancing", ""),
      bare("older-recoverable", "2026-08-20T07:00:00Z", "recoverable_error", ""),
      bare("older-diverged", "2026-08-20T07:00:00+01:00", "diverged", ""),
      bare("terminal", "2026-08-20T01:00:00Z"),
      bare("init-failed", "2026-08-20T01:00:00Z", "initialization_failed", ""),
      bare("future", "2026-08-20T11:00:00Z", "awaiting_response", ""),
  };
  const base::Time ten = at("2026-08-20T10:00:00Z");
  struct Case {
    std::string name;
    ReportFilter filter;
    std::int64_t want;
  };
  // With To as the reference, To also filters, but future (11:00) was not counted anyway; with Now
  // given, a later To only widens selection and the reference stays 10:00.
  std::vector<Case> cases = {
      {"now as reference", ReportFilter{.OpenAgeThreshold = hours(1), .Now = ten}, 3},
      {"to as reference when now is zero", ReportFilter{.To = ten, .OpenAgeThreshold = hours(1)}, 3},
      {"now wins over to", ReportFilter{.To = at("2026-08-20T12:00:00Z"), .OpenAgeThreshold = hours(1), .Now = ten}, 3},
      {"one nanosecond less", ReportFilter{.OpenAgeThreshold = hours(1) - nanoseconds(1), .Now = ten}, 4},
      {"no reference", ReportFilter{.OpenAgeThreshold = hours(1)}, 0},
      {"threshold off", ReportFilter{.Now = ten}, 0},
      {"negative threshold", ReportFilter{.OpenAgeThreshold = -seconds(1), .Now = ten}, 0},
  };
  for (const Case& c : cases) {
    auto got = BuildReport(receipts, c.filter);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->OpenOlderThanThreshold, c.want) << c.name;
  }
}

TEST(ReportTest, UnparsableStartTimeFailsTheWholeReport) {
  std::vector<RunReceipt> receipts = {
      bare("good", "2026-08-20T08:00:00Z"),
      bare("date-only", "2026-08-20"),
      bare("empty", ""),
  };
  // Also when the bad receipts would not be selected; the first in the given order is named.
  for (const ReportFilter& f : {ReportFilter{}, ReportFilter{.From = at("2030-01-01T00:00:00Z")},
                                ReportFilter{.Experiment = "nothing-has-this"}}) {
    auto got = BuildReport(receipts, f);
    ASSERT_FALSE(got);
    // The expected text is the wrapping prefix plus the parser's own message, so the case does not
    // depend on the parser's wording.
    EXPECT_EQ(got.error().message(),
              "report: receipt date-only has invalid start time: " + base::parseRFC3339("2026-08-20").error().message());
  }
  // Swapping puts the empty start first, and the error must now name that receipt.
  std::swap(receipts[1], receipts[2]);
  auto got = BuildReport(receipts, ReportFilter{});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("report: receipt empty has invalid start time: "))
      << got.error().message();
}

TEST(ReportTest, SumsSaturateInsteadOfWrapping) {
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  std::vector<RunReceipt> receipts(2, with(bare("r", "2026-08-20T08:00:00Z"), [&](RunReceipt& r) {
    // Two copies give an elapsed time of (max-1)+(max-1) and a rejection count of max+max, both of
    // which must clamp to max.
    r.OperationSummaries = {{"ask_user", 1, 1, max - 1}};
    r.ResponseRejections = {{"stale-response", max}};
  }));
  auto got = BuildReport(receipts, ReportFilter{});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Operations.at(0).TotalElapsedMS, max);
  EXPECT_EQ(got->ResponseRejections.at(0).Count, max);
}

// Built by hand rather than by BuildReport, with every list non-empty and a non-zero open count so
// that the omitted-when-zero field appears; "exp<1>" exercises JSON escaping.
LocalReport populatedReport() {
  LocalReport r;
  r.ReceiptCount = 3;
  r.Lifecycle = {{"awaiting_response", 1}, {"terminal", 2}};
  r.Terminal = {{"completed", 2}};
  r.Operations = {{"ask_user", 2, 1, 1500}, {"run_command", 1, 1, 12}};
  r.ResponseRejections = {{"stale-response", 1}};
  r.Requirements = {{"passed", 2}};
  r.DivergenceCount = 1;
  r.RuntimeGroups = {{"0.6.0|0.6.0", 3}};
  r.SourceGroups = {{"zelvo.skill-source.v1|sha256:ab", 3}};
  r.ExperimentGroups = {{"exp<1>|v1|candidate", 1}};
  r.OpenOlderThanThreshold = 1;
  return r;
}

TEST(ReportTest, JSONForm) {
  EXPECT_EQ(FormatReportJSON(populatedReport()), R"({
  "receipt_count": 3,
  "lifecycle": [
    {
      "name": "awaiting_response",
      "count": 1
    },
    {
      "name": "terminal",
      "count": 2
    }
  ],
  "terminal": [
    {
      "name": "completed",
      "count": 2
    }
  ],
  "operations": [
    {
      "kind": "ask_user",
      "requested": 2,
      "completed": 1,
      "total_elapsed_ms": 1500
    },
    {
      "kind": "run_command",
      "requested": 1,
      "completed": 1,
      "total_elapsed_ms": 12
    }
  ],
  "response_rejections": [
    {
      "name": "stale-response",
      "count": 1
    }
  ],
  "requirements": [
    {
      "name": "passed",
      "count": 2
    }
  ],
  "divergence_count": 1,
  "runtime_groups": [
    {
      "name": "0.6.0|0.6.0",
      "count": 3
    }
  ],
  "source_groups": [
    {
      "name": "zelvo.skill-source.v1|sha256:ab",
      "count": 3
    }
  ],
  "experiment_groups": [
    {
      "name": "exp\u003c1\u003e|v1|candidate",
      "count": 1
    }
  ],
  "open_older_than_threshold": 1
}
)");
  // The empty report lists every array as [] and omits open_older_than_threshold because it is
  // zero.
  EXPECT_EQ(FormatReportJSON(LocalReport{}), R"({
  "receipt_count": 0,
  "lifecycle": [],
  "terminal": [],
  "operations": [],
  "response_rejections": [],
  "requirements": [],
  "divergence_count": 0,
  "runtime_groups": [],
  "source_groups": [],
  "experiment_groups": []
}
)");
}

TEST(ReportTest, TableForm) {
  EXPECT_EQ(FormatReportTable(populatedReport(), hours(1)),
            "receipts: 3\n"
            "lifecycle awaiting_response: 1\n"
            "lifecycle terminal: 2\n"
            "terminal completed: 2\n"
            "operation ask_user     requested=2 completed=1 total_elapsed_ms=1500\n"
            "operation run_command  requested=1 completed=1 total_elapsed_ms=12\n"
            "response rejection stale-response: 1\n"
            "requirement passed: 2\n"
            "divergences: 1\n"
            "runtime group 0.6.0|0.6.0: 3\n"
            "source group zelvo.skill-source.v1|sha256:ab: 3\n"
            "experiment group exp<1>|v1|candidate: 1\n"
            "open older than supplied threshold: 1\n");
  // A zero threshold drops the open-age line, while 1ns prints it even with a count of 0; empty
  // sections print nothing.
  EXPECT_EQ(FormatReportTable(LocalReport{}, base::Duration(0)), "receipts: 0\ndivergences: 0\n");
  EXPECT_EQ(FormatReportTable(LocalReport{}, nanoseconds(1)),
            "receipts: 0\ndivergences: 0\nopen older than supplied threshold: 0\n");
}

class ReportStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, giving each test its own directory.
    std::string tmpl = (fs::temp_directory_path() / "receipt-report-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    // The runs path is only used to derive the store root, the sibling receipts directory under
    // the same .zelvo directory.
    store = StoreForRunsDir(dir + "/.zelvo/runs");
  }
  void TearDown() override { fs::remove_all(dir); }

  // The receipt is sealed first and stored with its canonical bytes, because Put checks those
  // bytes against the receipt before writing.
  void put(RunReceipt r) {
    ASSERT_TRUE(Seal(r));
    auto bytes = CanonicalBytes(r);
    ASSERT_TRUE(bytes);
    auto st = store.Put(r, *bytes);
    ASSERT_TRUE(st) << st.error().message();
  }

  std::string dir;
  Store store;
};

TEST_F(ReportStoreTest, ReportsStoredReceipts) {
  // Before any Put, the runs directory does not exist, and listing it must still succeed with no
  // receipts.
  auto empty = LoadStoredReceipts(store);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());

  RunReceipt done = testdata::fullReceipt();
  RunReceipt open = testdata::fullReceipt();
  open.Run.ID = open.Journal.RunID = "run-2";
  open.Outcome = {std::string(kPhaseAwaitingResponse), "", "", "", ""};
  open.Timing.EndedAt.clear();
  open.Timing.ElapsedMS.reset();
  // run-2 is stored first, yet loading returns run-1 then run-2, because ListRuns sorts the ids.
  put(open);
  put(done);

  auto loaded = LoadStoredReceipts(store);
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0].Run.ID, "run-1");
  EXPECT_EQ((*loaded)[1].Run.ID, "run-2");

  auto report = BuildReport(*loaded, ReportFilter{.OpenAgeThreshold = hours(1), .Now = at("2026-08-21T00:00:00Z")});
  ASSERT_TRUE(report) << report.error().message();
  // Of the two runs, only run-2 is open, so the open-age line shows 1; the shared runtime, source
  // and experiment fields make each group count 2.
  EXPECT_EQ(FormatReportTable(*report, hours(1)),
            "receipts: 2\n"
            "lifecycle awaiting_response: 1\n"
            "lifecycle terminal: 1\n"
            "terminal completed: 1\n"
            "operation ask_user     requested=2 completed=2 total_elapsed_ms=2000\n"
            "response rejection stale-response: 4\n"
            "requirement passed: 2\n"
            "divergences: 2\n"
            "runtime group 0.6.0|0.6.0: 2\n"
            "source group zelvo.skill-source.v1|" + testdata::hexDigest('c') + ": 2\n"
            "experiment group exp-1|v1|candidate: 2\n"
            "open older than supplied threshold: 1\n");

  // The loaded form gives the same report.
  std::vector<LoadedReceipt> withBytes;
  // LoadRun yields the LoadedReceipt form, which must give a report equal to the plain form's.
  for (const std::string id : {"run-1", "run-2"}) withBytes.push_back(*store.LoadRun(id));
  auto same = BuildReport(withBytes, ReportFilter{.OpenAgeThreshold = hours(1), .Now = at("2026-08-21T00:00:00Z")});
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *report);

  // A reference to a missing object fails the loading, unchanged.
  std::ofstream(store.refPath("run-3")) << testdata::hexDigest('9') << "\n";
  auto broken = LoadStoredReceipts(store);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), store.LoadRun("run-3").error().message());
}

}  // namespace
}  // namespace zskill::receipt
