/*
 * Tests call the admission checks on RunState values built by pendingState and compare the
 * Rejection that asRejection recovers with the expected reason and detail. CheckResponse cases are
 * arranged so that each input meets several refusal conditions where possible, which proves the
 * order of the tests. The digest tests pin the 19-byte cut of shortDigest. The last test checks
 * that the rejection survives wrapping and that kRejectReasons holds exactly the nine kebab-case
 * reasons.
 */
#include "internal/guard/admission.h"

#include <set>
#include <string_view>

#include <gtest/gtest.h>

#include "internal/protocol/digest.h"

namespace zskill::guard {
namespace {

// Each is 7 + 12 + 52 = 71 bytes. The two differ within the first 19 bytes, so their shortened
// forms in the mismatch detail still differ.
const std::string kA = "sha256:aaaaaaaaaaaa" + std::string(52, '1');
const std::string kB = "sha256:bbbbbbbbbbbb" + std::string(52, '2');

// Run "run_1" with sequence 2 completed (result {"v":1} as written) and sequence 3 pending.
RunState pendingState(std::string schema = "") {
  // Completed[2] holds the digest of the spaced text "{\"v\": 1}", so only a response with exactly
  // those bytes counts as identical content.
  RunState s;
  s.RunID = "run_1";
  s.BoundDigest = kA;
  s.Skill = {"s", "", kA};
  s.Pending = protocol::RequestEnvelope{
      "zelvo.v1", "run_1", {"s", "", kA}, 3, {"q3", "ask_user", json::Raw{"{}"}, json::Raw{std::move(schema)}}};
  s.Completed[2] = protocol::DigestBytes("{\"v\": 1}");
  s.CompletedRequest[2] = "q2";
  return s;
}

protocol::ResponseEnvelope response(std::string runID, std::int64_t seq, std::string requestID, std::string status,
                                    std::string result) {
  return {std::move(runID), seq, std::move(requestID), std::move(status), json::Raw{std::move(result)}};
}

TEST(CheckResponse, RefusalsInOrder) {
  const std::string schema = R"({"type":"object","required":["value"]})";
  RunState closed = pendingState();
  closed.Closed = true;
  RunState idle = pendingState();
  idle.Pending.reset();

  // An empty reason marks an accepted case. Several refused cases would also meet later
  // conditions, so each one proves which check runs first. For example, the idle state refuses
  // even a byte-identical duplicate of sequence 2, because the pending check comes before the
  // sequence check.
  struct Case {
    std::string name;
    RunState state;
    protocol::ResponseEnvelope resp;
    std::string reason, detail;  // empty reason: accepted; detail compared as a prefix
  } cases[] = {
      {"closed run first", closed, response("other", 9, "x", "completed", "{}"), RejectRunClosed,
       "run run_1 already reached a terminal state"},
      {"wrong run", pendingState(), response("run_2", 3, "q3", "completed", "{}"), RejectWrongRun,
       "response is for run run_2, this run is run_1"},
      {"nothing pending, even for a completed sequence", idle, response("run_1", 2, "q2", "completed", "{\"v\": 1}"),
       RejectNoPendingOperation, "run run_1 has no pending operation"},
      {"duplicate with identical bytes", pendingState(), response("run_1", 2, "q2", "completed", "{\"v\": 1}"),
       RejectDuplicateResponse, "sequence 2 already completed with identical content"},
      {"duplicate with other bytes", pendingState(), response("run_1", 2, "q2", "completed", "{\"v\":1}"),
       RejectDuplicateResponse, "sequence 2 already completed with DIFFERENT content; refusing to rewrite history"},
      {"stale", pendingState(), response("run_1", 5, "q3", "completed", "{}"), RejectStaleResponse,
       "response targets sequence 5 but the pending operation is sequence 3"},
      {"wrong request", pendingState(), response("run_1", 3, "q\"9", "completed", "{}"), RejectWrongRequest,
       R"(response is for request "q\"9" but the pending request is "q3")"},
      {"schema-invalid result", pendingState(schema), response("run_1", 3, "q3", "completed", "{}"),
       RejectSchemaInvalid, "schema-invalid result: "},
      {"result that is not JSON under a schema", pendingState(schema), response("run_1", 3, "q3", "completed", "{"),
       RejectSchemaInvalid, "result is not valid JSON: "},
      {"valid result", pendingState(schema), response("run_1", 3, "q3", "completed", R"({"value":"x"})"), "", ""},
      {"other status skips the schema", pendingState(schema), response("run_1", 3, "q3", "failed", "{}"), "", ""},
      {"empty status skips the schema", pendingState(schema), response("run_1", 3, "q3", "", "nope"), "", ""},
      {"no schema accepts anything", pendingState(), response("run_1", 3, "q3", "completed", "not json"), "", ""},
  };
  // Details are compared as prefixes because the schema-invalid text after the colon comes from
  // ValidateResult. The case with no schema shows that an empty schema accepts even text that is
  // not JSON.
  for (const auto& c : cases) {
    auto st = CheckResponse(c.state, c.resp);
    if (c.reason.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().kind(), ErrorKind::Rejection) << c.name;
    const Rejection* r = asRejection(st.error());
    ASSERT_NE(r, nullptr) << c.name;
    EXPECT_EQ(r->Reason, c.reason) << c.name;
    EXPECT_EQ(r->Detail.substr(0, c.detail.size()), c.detail) << c.name << ": " << r->Detail;
    // The full message must equal "rejected (reason): detail" built from the recovered fields.
    EXPECT_EQ(st.error().message(), "rejected (" + c.reason + "): " + r->Detail) << c.name;
  }
}

TEST(CheckDigest, ShortensBothDigests) {
  RunState s = pendingState();
  EXPECT_TRUE(CheckDigest(s, kA, false));
  EXPECT_TRUE(CheckDigest(s, kB, true));
  auto st = CheckDigest(s, kB, false);
  ASSERT_FALSE(st);
  const Rejection* r = asRejection(st.error());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Reason, RejectDigestMismatch);
  EXPECT_EQ(r->Detail,
            "skill source changed since the run was bound (bound sha256:aaaaaaaaaaaa\u2026, current "
            "sha256:bbbbbbbbbbbb\u2026); re-run with --accept-new-digest to migrate explicitly");

  // An empty bound digest leaves nothing between "bound" and the comma. A 19-byte digest is kept
  // whole, while the 20-byte one below is cut to 19 bytes plus the ellipsis.
  s.BoundDigest = "";
  auto empty = CheckDigest(s, "sha256:1234567890ab", false);  // 19 bytes: kept whole
  ASSERT_FALSE(empty);
  EXPECT_EQ(asRejection(empty.error())->Detail,
            "skill source changed since the run was bound (bound , current sha256:1234567890ab); re-run with "
            "--accept-new-digest to migrate explicitly");
  EXPECT_EQ(shortDigest("sha256:1234567890abc"), "sha256:1234567890ab\u2026");
}

TEST(CheckCompletion, FailedRequirements) {
  RunState s = pendingState();
  EXPECT_TRUE(CheckCompletion(s, {}));
  EXPECT_TRUE(CheckCompletion(s, {{"a", true, ""}}));
  // "first" passes and "second" fails, so "third" is never reported. quote escapes the inner
  // quotes in the detail.
  auto st = CheckCompletion(s, {{"first", true, ""}, {"second \"one\"", false, ""}, {"third", false, ""}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            R"(rejected (completion-unproven): requirement "second \"one\"" failed; completion is refused)");

  // With ReqFailed set, both an empty list and a failing list give the earlier-failure detail,
  // because that test runs before the list is read.
  s.ReqFailed = true;
  for (const auto& reqs : {std::vector<protocol::Requirement>{}, {{"x", false, ""}}}) {
    auto earlier = CheckCompletion(s, reqs);
    ASSERT_FALSE(earlier);
    EXPECT_EQ(asRejection(earlier.error())->Detail, "a requirement already failed in this run; completion is refused");
  }
}

TEST(Rejection, KindSurvivesWrapping) {
  // Wrapping with wrapf keeps the Rejection kind and keeps the fields reachable through
  // asRejection.
  Error e = wrapf(rejectionError(RejectStaleResponse, "d"), "respond");
  EXPECT_TRUE(e.is(ErrorKind::Rejection));
  ASSERT_NE(asRejection(e), nullptr);
  EXPECT_EQ(*asRejection(e), (Rejection{"stale-response", "d"}));
  EXPECT_EQ(asRejection(Error("plain")), nullptr);
  // The reasons, as receipts and their validation name them.
  const std::set<std::string_view> reasons{"wrong-run",       "stale-response",      "duplicate-response",
                                           "wrong-request",   "schema-invalid",      "digest-mismatch",
                                           "completion-unproven", "run-closed",       "no-pending-operation"};
  // Comparing as sets pins the exact nine reasons without depending on the order of the array.
  EXPECT_EQ(std::set<std::string_view>(kRejectReasons.begin(), kRejectReasons.end()), reasons);
  for (std::string_view reason : reasons) EXPECT_TRUE(knownRejectReason(reason)) << reason;
  EXPECT_FALSE(knownRejectReason("schema_invalid"));
  EXPECT_FALSE(knownRejectReason(""));
}

}  // namespace
}  // namespace zskill::guard
