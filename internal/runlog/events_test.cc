/*
 * Pins the run-log event catalogue with whole-string comparisons. These fix the exact JSON each
 * data record encodes to, the order and membership of kEventTypes, and the set of terminal types.
 * The tests also cover lenient reading of event data, and check that reading a request envelope
 * again from the same data gives the same envelope, while a merge or a failed read is never
 * remembered. Because expected strings are compared whole, member order, escaping and which empty
 * members are written are all fixed here.
 */
#include "internal/runlog/events.h"

#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "internal/runlog/log.h"

namespace zskill::runlog {
namespace {

// Made of "sha256:" followed by 64 'a' characters, so a digest of the expected length can be used
// without computing one.
const std::string kDigest = "sha256:" + std::string(64, 'a');
const std::string kEmptyDigest = "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(Events, DataWrittenInCatalogueForm) {
  // Three members are left empty; the expected JSON for this context shows only experiment_id,
  // variant_id and role, so empty members of this record are left out.
  receipt::ExperimentContext exp{"exp", "", "v1", "candidate", "", ""};
  protocol::RequestEnvelope env{"zelvo.v1", "run_1", {"s", "", kDigest}, 1,
                                {"q1", "ask_user", json::Raw{"{ \"q\" : \"a<b\" }"}, json::Raw{}}};
  // Each got string is encoded when the array is built; name labels a failing comparison.
  struct Case {
    std::string name, got, want;
  } cases[] = {
      {"run.opened without experiment",
       json::encode(RunOpenedData{std::nullopt, kEmptyDigest, "run_1", "s", "0.6.0"}),
       R"({"experiment":null,"input_digest":")" + kEmptyDigest +
           R"(","run_id":"run_1","skill_name":"s","supervisor_version":"0.6.0"})"},
      {"run.opened with experiment", json::encode(RunOpenedData{exp, kEmptyDigest, "run_1", "s", "0.6.0"}),
       R"({"experiment":{"experiment_id":"exp","variant_id":"v1","role":"candidate"},"input_digest":")" +
           kEmptyDigest + R"(","run_id":"run_1","skill_name":"s","supervisor_version":"0.6.0"})"},
      {"run.initialization_failed", json::encode(RunInitializationFailedData{"runner_missing", PhaseInitialize}),
       R"({"code":"runner_missing","phase":"initialize"})"},
      {"run.started without skill version or required version",
       json::encode(RunStartedData{std::nullopt, kEmptyDigest, "", "run_1", {"s", "", kDigest}, kDigest,
                                   "zelvo.skill-source.v1", "dev"}),
       R"({"experiment":null,"input_digest":")" + kEmptyDigest +
           R"(","required_zelvo_version":"","run_id":"run_1","skill":{"name":"s","digest":")" + kDigest +
           R"("},"source_digest":")" + kDigest +
           R"(","source_digest_profile":"zelvo.skill-source.v1","supervisor_version":"dev"})"},
      {"run.started with skill version",
       json::encode(RunStartedData{exp, "d", "1.0.0", "r", {"s", "2.0.0", "g"}, "g", "p", "v"}),
       R"({"experiment":{"experiment_id":"exp","variant_id":"v1","role":"candidate"},"input_digest":"d",)"
       R"("required_zelvo_version":"1.0.0","run_id":"r","skill":{"name":"s","version":"2.0.0","digest":"g"},)"
       R"("source_digest":"g","source_digest_profile":"p","supervisor_version":"v"})"},
      {"operation.requested", json::encode(OperationRequestedData(env)),
       R"({"protocol":"zelvo.v1","run_id":"run_1","skill":{"name":"s","digest":")" + kDigest +
           R"("},"sequence":1,"request":{"id":"q1","kind":"ask_user","payload":{"q":"a\u003cb"}}})"},
      {"operation.completed",
       json::encode(OperationCompletedData{"q1", json::Raw{"{ \"v\": \"<&>\" }"}, kDigest, 3}),
       R"({"request_id":"q1","result":{"v":"\u003c\u0026\u003e"},"result_digest":")" + kDigest +
           R"(","sequence":3})"},
      {"execution.failed", json::encode(ExecutionFailedData{"execution_timeout"}), R"({"code":"execution_timeout"})"},
      {"replay.diverged without detail", json::encode(ReplayDivergedData{2, kDigest, kDigest, ""}),
       R"({"sequence":2,"expected_digest":")" + kDigest + R"(","got_digest":")" + kDigest + R"("})"},
      {"requirement without evidence", json::encode(RequirementData{"tests pass", false, ""}),
       R"({"claim":"tests pass","passed":false})"},
      {"run.completed without result", json::encode(RunCompletedData{0, json::Raw{}}),
       R"({"requirements":0,"result":null})"},
      {"run.completed with result", json::encode(RunCompletedData{2, json::Raw{"[\"<\"]"}}),
       R"({"requirements":2,"result":["\u003c"]})"},
      {"run.blocked without reason", json::encode(RunBlockedData{CauseBlocked, ""}),
       R"({"cause":"blocked","reason":""})"},
      {"run.refused", json::encode(RunRefusedData{"no"}), R"({"reason":"no"})"},
      {"response.rejected", json::encode(ResponseRejectedData{"d", "stale-response"}),
       R"({"detail":"d","reason":"stale-response"})"},
      {"digest.migrated", json::encode(DigestMigratedData{"a", "b"}), R"({"from":"a","to":"b"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Events, CatalogueAndTerminalTypes) {
  // The catalogue, in its order.
  const std::vector<std::string_view> catalogue{
      "run.opened",         "run.initialization_failed", "run.started",   "operation.requested",
      "operation.completed", "execution.failed",         "replay.diverged", "requirement.passed",
      "requirement.failed", "run.completed",             "run.blocked",   "run.refused",
      "response.rejected",  "digest.migrated"};
  // Order matters as well as membership, since kEventTypes is documented as being in catalogue
  // order.
  EXPECT_EQ(std::vector<std::string_view>(kEventTypes.begin(), kEventTypes.end()), catalogue);
  for (auto t : catalogue) EXPECT_TRUE(knownEventType(t)) << t;
  // Matching is exact: a name that differs only in letter case is unknown.
  EXPECT_FALSE(knownEventType("run.Started"));
  EXPECT_FALSE(knownEventType(""));

  std::set<std::string_view> terminal;
  // The terminal set is collected by running the predicate over the whole catalogue, so a fifth
  // type that wrongly counts as terminal would fail the comparison below.
  for (auto t : catalogue)
    if (terminalEventType(t)) terminal.insert(t);
  EXPECT_EQ(terminal, (std::set<std::string_view>{EventRunCompleted, EventRunBlocked, EventRunRefused,
                                                  EventRunInitializationFailed}));
}

TEST(Events, DataReadBackLeniently) {
  Event ev;
  // Holds an unknown top-level member and an unknown skill member; the lenient read ignores both,
  // and members absent from the text keep their defaults.
  ev.Data.text = R"({"experiment":null,"run_id":"r","skill":{"name":"s","digest":"d","x":1},"future":true})";
  RunStartedData d;
  ASSERT_TRUE(ev.Decode(d));
  EXPECT_FALSE(d.Experiment);
  EXPECT_EQ(d.RunID, "r");
  // The version is absent from the data, so it stays empty.
  EXPECT_EQ(d.Skill, (protocol::SkillRef{"s", "", "d"}));
  EXPECT_EQ(d.SourceDigestProfile, "");

  ev.Data.text = R"({"experiment":{"experiment_id":"e","variant_id":"v","role":"baseline"},"run_id":"r"})";
  RunOpenedData o;
  ASSERT_TRUE(ev.Decode(o));
  ASSERT_TRUE(o.Experiment);
  EXPECT_EQ(o.Experiment->ExperimentID, "e");

  // Leniency does not convert kinds: a string where an integer is wanted fails, with a message
  // that names the field.
  ev.Data.text = R"({"sequence":"2"})";
  OperationCompletedData c;
  auto st = ev.Decode(c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "cannot read string into field sequence of type integer");
}


// A request envelope read again from the same data is the same envelope; reading into a target that holds values
// still merges into it, and data that does not read fails every time.
TEST(Events, RequestEnvelopeReadAgain) {
  Event ev;
  ev.Type = EventOperationRequested;
  // The key is spelled "Request" and still fills Request, as the check on ID q2 below shows. The
  // payload has a space before its colon so the test can see whether the text is kept verbatim.
  ev.Data.text = R"({"protocol":"zelvo.v1","run_id":"run_1","skill":{"name":"s","digest":")" + kDigest +
                 R"("},"sequence":2,"Request":{"id":"q2","kind":"ask_user","payload":{"n" : 1}}})";
  protocol::RequestEnvelope first, again;
  ASSERT_TRUE(ev.Decode(first));
  EXPECT_EQ(first.Sequence, 2);
  // The payload is kept byte for byte as read, unlike encoding, which compacts it.
  EXPECT_EQ(first.Request.Payload.text, R"({"n" : 1})");
  ASSERT_TRUE(ev.Decode(again));
  EXPECT_EQ(again, first);

  // A non-empty OutputSchema makes this target unequal to an empty envelope, so the read merges
  // into it instead of copying a stored envelope.
  protocol::RequestEnvelope filled;
  filled.Request.OutputSchema.text = "{}";
  ASSERT_TRUE(ev.Decode(filled));
  EXPECT_EQ(filled.Request.OutputSchema.text, "{}");  // not in the data: kept
  EXPECT_EQ(filled.Request.ID, "q2");

  Event bad = ev;
  bad.Data.text = R"({"sequence":"2"})";
  // The read is run twice, to show that the first failure was not stored and the second parse
  // fails with the same message.
  for (int i = 0; i < 2; ++i) {
    protocol::RequestEnvelope env;
    auto st = bad.Decode(env);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "cannot read string into field sequence of type integer");
  }
}

}  // namespace
}  // namespace zskill::runlog
