/*
 * Checks Reconstruct against logs built in memory, in three ways: a table of logs with the state
 * each should fold to, a series of different logs folded one after another, and event data the
 * reader cannot read. logOf gives each event a log sequence. The opened, started, requested and
 * completed helpers encode typed event data through json::encode. Expected states start from
 * startedState, the fold of base, and state only their differences through with and plus. They are
 * compared whole through RunState's defaulted ==.
 */
#include "internal/guard/state.h"

#include <gtest/gtest.h>

#include "internal/runlog/events.h"

namespace zskill::guard {
namespace {

using namespace runlog;

const std::string kA = "sha256:" + std::string(64, 'a');
const std::string kB = "sha256:" + std::string(64, 'b');

// A log held in memory: (type, data JSON) pairs numbered from 1; an empty data text means no data member.
Log logOf(std::vector<std::pair<std::string, std::string>> events) {
  std::vector<Event> evs;
  for (auto& [type, data] : events) {
    Event e;
    // Seq is only the 1-based position in the log. The sequences inside requested and completed
    // data are separate numbers, so a test can complete sequence 2 as the fourth event.
    e.Seq = static_cast<std::int64_t>(evs.size()) + 1;
    e.Type = type;
    e.Data.text = data;
    evs.push_back(std::move(e));
  }
  return Log("mem.jsonl", std::move(evs));
}

// Only the run id varies; the other members are fixed texts that the fold's expected states never
// inspect.
std::string opened(const std::string& id) { return json::encode(RunOpenedData{std::nullopt, "d", id, "s", "v"}); }
// The same digest goes into the skill reference and the bound digest, with version 2.0.0 and the
// zelvo.skill-source.v1 profile. started("run_1", kA) therefore folds to exactly the members set
// in startedState.
std::string started(const std::string& id, const std::string& digest) {
  return json::encode(
      RunStartedData{std::nullopt, "d", "1.0.0", id, {"s", "2.0.0", digest}, digest, "zelvo.skill-source.v1", "v"});
}
// Builds the same envelope as env below. Pending is compared whole, so the two must agree member
// for member.
std::string requested(std::int64_t seq, const std::string& id) {
  return json::encode(
      protocol::RequestEnvelope{"zelvo.v1", "run_1", {"s", "", kA}, seq, {id, "ask_user", json::Raw{"{}"}, {}}});
}
// Folding this sets Completed[seq] to digest and CompletedRequest[seq] to id. It clears Pending
// only when seq is the pending sequence.
std::string completed(std::int64_t seq, const std::string& id, const std::string& digest) {
  return json::encode(OperationCompletedData{id, json::Raw{"1"}, digest, seq});
}

TEST(Reconstruct, FoldTable) {
  // Opened then started: the prefix that plus extends. Folding it alone gives startedState.
  auto base = std::vector<std::pair<std::string, std::string>>{{EventRunOpened, opened("run_1")},
                                                               {EventRunStarted, started("run_1", kA)}};
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> events;
    RunState want;
  };
  RunState startedState;
  startedState.RunID = "run_1";
  startedState.Skill = {"s", "2.0.0", kA};
  startedState.BoundDigest = kA;
  startedState.SourceDigestProfile = "zelvo.skill-source.v1";

  // Copies startedState and applies one edit, so each case lists only what its extra events
  // change.
  auto with = [&](auto f) {
    RunState s = startedState;
    f(s);
    return s;
  };
  auto plus = [&](std::vector<std::pair<std::string, std::string>> more) {
    auto all = base;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  auto env = [](std::int64_t seq, const std::string& id) {
    return protocol::RequestEnvelope{"zelvo.v1", "run_1", {"s", "", kA}, seq, {id, "ask_user", json::Raw{"{}"}, {}}};
  };

  // Empty data is accepted for event types whose data the fold does not need, such as
  // run.completed and requirement.passed. Null data for run.started resets every member it sets,
  // giving the default state. Null data for operation.requested gives a default envelope rather
  // than no pending operation.
  std::vector<Case> cases = {
      {"empty log", {}, RunState{}},
      {"opened only", {{EventRunOpened, opened("run_x")}}, [] {
         RunState s;
         s.RunID = "run_x";
         return s;
       }()},
      {"initialization failed",
       {{EventRunOpened, opened("run_x")}, {EventRunInitializationFailed, R"({"code":"runner_missing"})"}},
       [] {
         RunState s;
         s.RunID = "run_x";
         // An initialization failure also counts as terminal, so Closed is set along with
         // InitializationFailed.
         s.InitializationFailed = true;
         s.Closed = true;
         return s;
       }()},
      {"started replaces the run id", {{EventRunOpened, opened("run_x")}, {EventRunStarted, started("run_1", kA)}},
       startedState},
      {"later request replaces the pending one",
       plus({{EventOperationRequested, requested(1, "q1")}, {EventOperationRequested, requested(2, "q2")}}),
       with([&](RunState& s) { s.Pending = env(2, "q2"); })},
      {"completion of another sequence keeps the pending one",
       plus({{EventOperationRequested, requested(3, "q3")}, {EventOperationCompleted, completed(2, "q2", kB)}}),
       with([&](RunState& s) {
         // Completing sequence 2 leaves the pending request at sequence 3 in place, because only a
         // matching sequence clears it.
         s.Pending = env(3, "q3");
         s.Completed[2] = kB;
         s.CompletedRequest[2] = "q2";
       })},
      {"completion of the pending sequence clears it; a repeat overwrites",
       plus({{EventOperationRequested, requested(1, "q1")},
             {EventOperationCompleted, completed(1, "q1", kA)},
             {EventOperationCompleted, completed(1, "q1b", kB)}}),
       with([&](RunState& s) {
         // The first completion cleared Pending. The repeat for sequence 1 overwrites both maps'
         // entries instead of being refused or kept apart.
         s.Completed[1] = kB;
         s.CompletedRequest[1] = "q1b";
       })},
      {"blocked then rejected stays closed",
       plus({{EventRunBlocked, R"({"cause":"blocked","reason":""})"},
             {EventResponseRejected, R"({"detail":"d","reason":"run-closed"})"}}),
       with([](RunState& s) { s.Closed = true; })},
      {"completed and refused close", plus({{EventRunCompleted, ""}}), with([](RunState& s) { s.Closed = true; })},
      {"refused closes", plus({{EventRunRefused, "null"}}), with([](RunState& s) { s.Closed = true; })},
      {"requirement failed", plus({{EventRequirementPassed, ""}, {EventRequirementFailed, ""}}),
       with([](RunState& s) { s.ReqFailed = true; })},
      {"digest migrated keeps the profile", plus({{EventDigestMigrated, json::encode(DigestMigratedData{kA, kB})}}),
       with([](RunState& s) {
         // The migration to kB replaces both the bound digest and the skill's digest;
         // SourceDigestProfile stays as run.started set it.
         s.BoundDigest = kB;
         s.Skill.Digest = kB;
       })},
      {"ignored types", plus({{EventExecutionFailed, ""}, {EventReplayDiverged, "[]"}, {"custom.thing", "{}"}}),
       startedState},
      {"started without profile",
       {{EventRunStarted, R"({"run_id":"r","skill":{"name":"s","digest":"d"},"extra":[1]})"}}, [] {
         // No run.opened came first. The unknown extra member is skipped, and the missing version
         // and profile stay empty.
         RunState s;
         s.RunID = "r";
         s.Skill = {"s", "", "d"};
         s.BoundDigest = "d";
         return s;
       }()},
      {"started with null data empties the fields", plus({{EventRunStarted, "null"}}), RunState{}},
      {"requested with null data is an empty pending envelope", plus({{EventOperationRequested, "null"}}),
       with([](RunState& s) { s.Pending = protocol::RequestEnvelope{}; })},
  };
  // A failed fold stops the test with the case name and the reader's message.
  for (const auto& c : cases) {
    auto st = Reconstruct(logOf(c.events));
    ASSERT_TRUE(st) << c.name << ": " << st.error().message();
    EXPECT_EQ(*st, c.want) << c.name;
  }
}

// Folds of different logs one after another: each state is that of its own events, also when a log shares only
// its first events with the one folded before, is shorter, or fails part way.
TEST(Reconstruct, EachLogFoldsItsOwnEvents) {
  const std::vector<std::pair<std::string, std::string>> base{{EventRunOpened, opened("run_1")},
                                                              {EventRunStarted, started("run_1", kA)}};
  auto plus = [&](std::vector<std::pair<std::string, std::string>> more) {
    auto all = base;
    all.insert(all.end(), more.begin(), more.end());
    return logOf(all);
  };
  // Returns "-" when nothing is pending, so an absent request is not mistaken for one with an
  // empty id.
  auto pending = [](const Result<RunState>& st) { return st->Pending ? st->Pending->Request.ID : std::string("-"); };

  auto first = Reconstruct(plus({{EventOperationRequested, requested(1, "a")}}));
  ASSERT_TRUE(first);
  EXPECT_EQ(pending(first), "a");

  // Shares its first three events with the previous log. Completing sequence 1 clears the pending
  // request.
  auto grown = Reconstruct(plus({{EventOperationRequested, requested(1, "a")}, {EventOperationCompleted, completed(1, "a", kA)}}));
  ASSERT_TRUE(grown);
  EXPECT_EQ(pending(grown), "-");
  EXPECT_EQ(grown->Completed, (std::map<std::int64_t, std::string>{{1, kA}}));

  // Same shape as grown but with request id b and digest kB. Only this log's values appear in both
  // maps.
  auto changed = Reconstruct(plus({{EventOperationRequested, requested(1, "b")}, {EventOperationCompleted, completed(1, "b", kB)}}));
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->Completed, (std::map<std::int64_t, std::string>{{1, kB}}));
  EXPECT_EQ(changed->CompletedRequest, (std::map<std::int64_t, std::string>{{1, "b"}}));

  // Only base, so no pending request or completion survives from the longer logs folded before.
  auto shorter = Reconstruct(logOf(base));
  ASSERT_TRUE(shorter);
  EXPECT_EQ(pending(shorter), "-");
  EXPECT_TRUE(shorter->Completed.empty());

  // The third event's sequence is a string, so the whole fold fails with the reader's message
  // rather than returning a partial state.
  auto broken = Reconstruct(plus({{EventOperationRequested, requested(1, "b")}, {EventOperationCompleted, completed(1, "b", kB)},
                                  {EventOperationCompleted, R"({"sequence":"2"})"}}));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "cannot read string into field sequence of type integer");

  // Folds normally after the failure. run.completed closes the run but leaves the pending request
  // in place.
  auto again = Reconstruct(plus({{EventOperationRequested, requested(1, "b")}, {EventRunCompleted, "{}"}}));
  ASSERT_TRUE(again);
  EXPECT_EQ(pending(again), "b");
  EXPECT_TRUE(again->Closed);
  EXPECT_TRUE(again->Completed.empty());
}

TEST(Reconstruct, UnreadableDataEndsTheFold) {
  struct Case {
    std::string type, data, error;
  } cases[] = {
      {EventOperationCompleted, R"({"sequence":"2"})", "cannot read string into field sequence of type integer"},
      {EventRunStarted, "", "unexpected end of JSON input"},
      {EventRunOpened, "[1]", "cannot read array into value of type object"},
      {EventDigestMigrated, R"({"to":5})", "cannot read number into field to of type string"},
  };
  for (const auto& c : cases) {
    // Each failing event follows a readable run.opened, so the error comes from the second event's
    // data. An empty data text fails here for run.started, unlike the types the fold does not
    // read.
    auto st = Reconstruct(logOf({{EventRunOpened, opened("r")}, {c.type, c.data}}));
    ASSERT_FALSE(st) << c.type;
    EXPECT_EQ(st.error().message(), c.error) << c.type;
  }
}

}  // namespace
}  // namespace zskill::guard
