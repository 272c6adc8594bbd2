/*
 * Tests the model's time formatting, duration computation, domain digests and JSON presence rules,
 * then Validate's rules one change at a time, then the sealing and verification round trip. Each
 * validation case starts from a fresh full receipt with a single change, so the expected message
 * is the first rule that change breaks.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/time.h"
#include "internal/json/record.h"
#include "internal/receipt/canonical.h"
#include "internal/receipt/model.h"
#include "internal/receipt/testdata.h"

namespace zskill::receipt {
namespace {

using testdata::fullReceipt;
using testdata::hexDigest;

// Builds a time from Unix seconds and nanoseconds.
base::Time at(std::int64_t sec, std::int64_t nsec = 0) { return base::Time::fromUnix(sec, nsec); }

TEST(Model, FormatTime) {
  const std::int64_t t0 = 1787215437;  // 2026-08-20T08:43:57Z
  EXPECT_EQ(formatTime(at(t0)), "2026-08-20T08:43:57Z");
  // Fractional seconds are written without trailing zeros: 500,000,000 nanoseconds become ".5".
  EXPECT_EQ(formatTime(at(t0, 500'000'000)), "2026-08-20T08:43:57.5Z");
  EXPECT_EQ(formatTime(at(t0, 123'456'789)), "2026-08-20T08:43:57.123456789Z");
  // The zero time formats as the empty string, which the receipt uses for an absent timestamp.
  EXPECT_EQ(formatTime(base::Time{}), "");
  auto offset = base::parseRFC3339("2026-08-20T10:43:57.25+02:00");
  ASSERT_TRUE(offset);
  // An offset time is normalized to UTC with a Z suffix; the two-hour offset is subtracted.
  EXPECT_EQ(formatTime(*offset), "2026-08-20T08:43:57.25Z");
}

TEST(Model, SetDuration) {
  struct Case {
    std::string name;
    base::Time start, end;
    std::optional<std::int64_t> elapsed;
    bool anomaly;
  };
  const std::int64_t t0 = 1787215437;
  const std::vector<Case> cases = {
      {"below a millisecond is a present zero", at(t0), at(t0, 400'000), 0, false},
      {"truncated", at(t0), at(t0 + 1, 999'999), 1000, false},
      {"equal instants", at(t0), at(t0), 0, false},
      {"end before start", at(t0, 1'000'000), at(t0), std::nullopt, true},
      {"zero start", base::Time{}, at(t0), std::nullopt, false},
      {"zero end", at(t0), base::Time{}, std::nullopt, false},
      {"nanoseconds borrowed from the seconds", at(t0, 900'000'000), at(t0 + 2, 100'000'000), 1200, false},
      {"beyond a nanosecond count's range", *base::parseRFC3339("1900-01-01T00:00:00Z"),
       *base::parseRFC3339("9999-12-31T23:59:59.999999999Z"), 255611289599999, false},
  };
  for (const auto& c : cases) {
    std::optional<std::int64_t> elapsed;
    bool anomaly = false;
    // Both outputs start absent and false, so each case shows exactly what setDuration writes.
    setDuration(elapsed, anomaly, c.start, c.end);
    EXPECT_EQ(elapsed, c.elapsed) << c.name;
    EXPECT_EQ(anomaly, c.anomaly) << c.name;
  }
}

TEST(Model, DomainDigests) {
  // Empty domain: the plain SHA-256 of the data.
  EXPECT_EQ(digest("", ""), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::string key = std::string("ask_user") + '\0' + "q1";
  // A domain is prefixed with a zero byte separator, so digest(domain, data) equals the plain
  // digest of domain, zero byte, then data.
  EXPECT_EQ(digest("zelvo.operation.v1", key), digest("", std::string("zelvo.operation.v1") + '\0' + key));
  // Changing either part of the key, on either side of its zero byte, changes the digest.
  EXPECT_NE(digest("zelvo.operation.v1", key), digest("zelvo.operation.v1", std::string("ask_user") + '\0' + "q2"));
  EXPECT_NE(digest("zelvo.operation.v1", key), digest("zelvo.operation.v1", std::string("agent_task") + '\0' + "q1"));
}

TEST(Model, JSONPresence) {
  RunReceipt r = fullReceipt();
  r.Runtime = RuntimeIdentity{"1.2.0", "1.3.0", false};
  r.Operations.clear();
  r.OperationSummaries.clear();
  r.Requirements.clear();
  r.ResponseRejections.clear();
  r.Divergences.clear();
  // Timing.ElapsedMS is optional, so a present zero must still be written.
  r.Timing.ElapsedMS = 0;
  r.Experiment->CohortID.clear();
  std::string s = json::encode(r);
  EXPECT_NE(s.find(R"("runtime":{"supervisor_version":"1.2.0","required_version":"1.3.0","compatible":false})"),
            std::string::npos) << s;
  EXPECT_NE(s.find(R"("elapsed_ms":0)"), std::string::npos);  // optional: present zero written
  // Empty lists are written as [] rather than omitted.
  for (const char* list : {"operations", "operation_summaries", "requirements", "response_rejections", "divergences"})
    EXPECT_NE(s.find(std::string("\"") + list + "\":[]"), std::string::npos) << list;
  EXPECT_EQ(s.find("receipt_digest"), std::string::npos);  // omitted when empty
  EXPECT_EQ(s.find("clock_anomaly"), std::string::npos);   // omitted when false
  EXPECT_EQ(s.find("cohort_id"), std::string::npos);

  // Compatible is optional, so reset removes the member entirely; the required version is omitted
  // when empty.
  r.Runtime->Compatible.reset();
  r.Runtime->RequiredVersion.clear();
  EXPECT_NE(json::encode(r).find(R"("runtime":{"supervisor_version":"1.2.0"})"), std::string::npos);
  r.Runtime.reset();
  r.Experiment.reset();
  s = json::encode(r);
  EXPECT_EQ(s.find("runtime"), std::string::npos);
  EXPECT_EQ(s.find("experiment"), std::string::npos);

  // A list read as null is written as null again; one read as [] as [].
  RunReceipt back;
  // A list distinguishes null from empty: decoding records which one it read, and encoding writes
  // the same back.
  ASSERT_TRUE(json::decode(R"({"operations":null,"divergences":[]})", back));
  std::string again = json::encode(back);
  EXPECT_NE(again.find(R"("operations":null)"), std::string::npos) << again;
  EXPECT_NE(again.find(R"("divergences":[])"), std::string::npos) << again;
}

TEST(Validate, RulesInOrder) {
  struct Case {
    std::string name;
    std::function<void(RunReceipt&)> change;
    std::string want;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"full receipt", [](RunReceipt&) {}, ""},
      {"wrong kind", [](RunReceipt& r) { r.Kind = "receipt"; }, "receipt: invalid schema or kind"},
      {"wrong schema beats everything", [](RunReceipt& r) { r.Schema = ""; r.Journal.RunID = ""; },
       "receipt: invalid schema or kind"},
      {"journal run id differs", [](RunReceipt& r) { r.Journal.RunID = "run-2"; },
       "receipt: incomplete journal, run, or skill identity"},
      {"zero head", [](RunReceipt& r) { r.Journal.HeadSequence = 0; }, "receipt: incomplete journal, run, or skill identity"},
      {"bad head digest", [](RunReceipt& r) { r.Journal.HeadDigest = "sha256:abc"; },
       "receipt: incomplete journal, run, or skill identity"},
      {"no skill name", [](RunReceipt& r) { r.Skill.Name = ""; }, "receipt: incomplete journal, run, or skill identity"},
      {"upper-case receipt digest is a digest", [](RunReceipt& r) { r.ReceiptDigest = "sha256:" + std::string(64, 'A'); }, ""},
      {"bad input digest", [](RunReceipt& r) { r.Run.InputDigest = "md5:00"; }, "receipt: invalid digest"},
      {"bad outcome digest", [](RunReceipt& r) { r.Outcome.ResultDigest = hexDigest('g'); }, "receipt: invalid digest"},
      {"bad profile", [](RunReceipt& r) { r.Skill.SourceDigest->Profile = "zelvo.skill-source.vx"; },
       "receipt: invalid source digest"},
      {"bad skill version", [](RunReceipt& r) { r.Skill.Version = "v1.0.0"; }, "receipt: invalid skill version"},
      {"empty runtime", [](RunReceipt& r) { r.Runtime = RuntimeIdentity{}; }, "receipt: empty runtime identity"},
      {"two-part runtime version", [](RunReceipt& r) { r.Runtime->SupervisorVersion = "0.6"; },
       "receipt: invalid runtime version"},
      {"compatible alone", [](RunReceipt& r) { r.Runtime = RuntimeIdentity{"", "", false}; },
       "receipt: runtime compatibility lacks authoritative versions"},
      {"compatible true with differing versions", [](RunReceipt& r) { r.Runtime->RequiredVersion = "9.9.9"; }, ""},
      {"no last observation", [](RunReceipt& r) { r.Timing.LastObservedAt = ""; }, "receipt: timing identity is incomplete"},
      {"negative elapsed", [](RunReceipt& r) { r.Timing.ElapsedMS = -1; }, "receipt: negative elapsed time"},
      {"unknown phase", [](RunReceipt& r) { r.Outcome.Phase = "open"; }, "receipt: invalid lifecycle phase \"open\""},
      {"initializing is accepted", [](RunReceipt& r) { r.Outcome = {"initializing", "", "", "", ""}; }, ""},
      {"any pairing of disposition and cause", [](RunReceipt& r) { r.Outcome.TerminalCause = "refused"; }, ""},
      {"unknown cause", [](RunReceipt& r) { r.Outcome.TerminalCause = "done"; }, "receipt: invalid terminal outcome"},
      {"terminal without end", [](RunReceipt& r) { r.Timing.EndedAt = ""; }, "receipt: terminal timing has no end"},
      {"nonterminal with disposition", [](RunReceipt& r) { r.Outcome.Phase = "advancing"; },
       "receipt: nonterminal receipt has a terminal outcome"},
      {"unknown failure code", [](RunReceipt& r) { r.Outcome.FailureCode = "oops"; }, "receipt: invalid failure code"},
      {"failure phase without code", [](RunReceipt& r) { r.Outcome = {"recoverable_error", "", "", "", ""}; },
       "receipt: failure phase has no code"},
      {"failure code in another phase", [](RunReceipt& r) { r.Outcome.FailureCode = "execution_timeout"; }, ""},
      {"operation of another kind", [](RunReceipt& r) { r.Operations[0].Kind = "shell"; },
       "receipt: invalid operation observation"},
      {"operation negative elapsed", [](RunReceipt& r) { r.Operations[0].ElapsedMS = -5; },
       "receipt: invalid operation observation"},
      {"operation timestamp", [](RunReceipt& r) { r.Operations[0].CompletedAt = "yesterday"; },
       "receipt: invalid operation timestamp"},
      {"summary completes more than requested", [](RunReceipt& r) { r.OperationSummaries[0] = {"ask_user", 1, 2, 0}; },
       "receipt: invalid operation summary"},
      {"requirement outcome", [](RunReceipt& r) { r.Requirements[0].Outcome = "skipped"; },
       "receipt: invalid requirement outcome"},
      {"zero rejection count", [](RunReceipt& r) { r.ResponseRejections[0].Count = 0; },
       "receipt: invalid response rejection"},
      {"unknown rejection reason", [](RunReceipt& r) { r.ResponseRejections[0].Reason = "stale"; },
       "receipt: invalid response rejection"},
      {"divergence sequence", [](RunReceipt& r) { r.Divergences[0].Sequence = 0; }, "receipt: invalid divergence outcome"},
      {"experiment role passed on unchanged", [](RunReceipt& r) { r.Experiment->Role = "Baseline"; },
       "experiment role must be baseline or candidate"},
      {"repeated sequences and null lists pass", [](RunReceipt& r) {
         // A duplicate operation with the same sequence passes, since Validate does not check
         // uniqueness.
         r.Operations.push_back(r.Operations[0]);
         r.Requirements.clear();
         // A null list is valid, as is an empty one.
         r.Requirements.null = true;
       }, ""},
  };
  for (const auto& c : cases) {
    RunReceipt r = fullReceipt();
    c.change(r);
    auto st = r.Validate();
    std::string got = st ? "" : st.error().message();
    EXPECT_EQ(got, c.want) << c.name;
  }

  RunReceipt r = fullReceipt();
  // Month 13 fails parsing, and the message keeps the parser's text after the wrapper.
  r.Timing.EndedAt = "2026-13-01T00:00:00Z";
  auto st = r.Validate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("receipt: invalid timestamp: ", 0), 0u) << st.error().message();
}

TEST(Seal, DigestIsStableAndVerified) {
  RunReceipt r = fullReceipt();
  ASSERT_TRUE(Seal(r));
  ASSERT_TRUE(validDigest(r.ReceiptDigest));
  std::string first = r.ReceiptDigest;
  // Seal clears the digest before hashing, so a previous value cannot change the result.
  r.ReceiptDigest = hexDigest('0');  // a previous digest does not matter
  ASSERT_TRUE(Seal(r));
  EXPECT_EQ(r.ReceiptDigest, first);

  auto bytes = CanonicalBytes(r);
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(VerifyCanonical(r, *bytes));
  RunReceipt unsealed = r;
  unsealed.ReceiptDigest.clear();
  // The digest is the plain SHA-256 of the canonical bytes without the digest member.
  EXPECT_EQ(digest("", *CanonicalBytes(unsealed)), r.ReceiptDigest);

  auto verifyMessage = [&](const RunReceipt& x, const std::string& b) {
    auto st = VerifyCanonical(x, b);
    return st ? std::string("ok") : st.error().message();
  };
  // A receipt without a digest fails before anything is compared.
  EXPECT_EQ(verifyMessage(unsealed, *bytes), "receipt: missing receipt digest");
  EXPECT_EQ(VerifyCanonical(nullptr, *bytes).error().message(), "receipt: missing receipt digest");
  EXPECT_EQ(verifyMessage(r, *bytes + "\n"), "receipt: bytes are not canonical JSON");
  // json::encode writes declaration order, which is not the canonical order.
  EXPECT_EQ(verifyMessage(r, json::encode(r)), "receipt: bytes are not canonical JSON");  // declaration order

  RunReceipt changed = r;
  changed.Outcome.TerminalCause = "blocked";
  // A valid change to the receipt alters the recomputed digest, so it no longer matches the one
  // carried.
  EXPECT_EQ(verifyMessage(changed, *bytes), "receipt: digest verification failed");
  RunReceipt upper = r;
  for (std::size_t i = 7; i < upper.ReceiptDigest.size(); ++i) upper.ReceiptDigest[i] = static_cast<char>(std::toupper(upper.ReceiptDigest[i]));
  ASSERT_TRUE(upper.Validate());
  // The upper-case digest validates but differs as text from the computed lower-case one.
  EXPECT_EQ(verifyMessage(upper, *bytes), "receipt: digest verification failed");
  RunReceipt invalid = r;
  invalid.Kind = "x";
  // Validation runs before hashing, so a broken kind reports its own message rather than a digest
  // mismatch.
  EXPECT_EQ(verifyMessage(invalid, *bytes), "receipt: invalid schema or kind");
  EXPECT_EQ(r.ReceiptDigest, first);  // verification never changes its receipt

  RunReceipt bad = fullReceipt();
  bad.ReceiptDigest = first;
  bad.Outcome.Phase = "open";
  EXPECT_FALSE(Seal(bad));
  // A failed seal leaves the digest cleared, not the old value.
  EXPECT_EQ(bad.ReceiptDigest, "");
}

// SealCanonical seals as Seal does and gives the bytes CanonicalBytes gives; verifying the receipt it sealed
// against its bytes passes, and any change to either is still found.
TEST(Seal, SealCanonicalGivesTheVerifiedBytes) {
  RunReceipt sealed = fullReceipt();
  ASSERT_TRUE(Seal(sealed));
  RunReceipt r = fullReceipt();
  // A stale digest is ignored: SealCanonical clears it first, as Seal does.
  r.ReceiptDigest = hexDigest('0');
  auto bytes = SealCanonical(r);
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(r.ReceiptDigest, sealed.ReceiptDigest);
  EXPECT_EQ(*bytes, *CanonicalBytes(sealed));
  // This pair is exactly what SealCanonical recorded, so verification passes without recomputing.
  EXPECT_TRUE(VerifyCanonical(r, *bytes));

  auto verifyMessage = [&](const RunReceipt& x, const std::string& b) {
    auto st = VerifyCanonical(x, b);
    return st ? std::string("ok") : st.error().message();
  };
  RunReceipt changed = r;
  changed.Timing.LastObservedAt = "2026-08-20T10:00:09Z";
  // The changed receipt is not the recorded one, so the full path recomputes and finds a different
  // digest.
  EXPECT_EQ(verifyMessage(changed, *bytes), "receipt: digest verification failed");
  RunReceipt invalid = r;
  invalid.Outcome.Phase = "open";
  EXPECT_EQ(verifyMessage(invalid, *bytes), "receipt: invalid lifecycle phase \"open\"");
  RunReceipt notADigest = r;
  notADigest.ReceiptDigest = "sha256:x";
  // A malformed digest is stripped for validation, so the failure surfaces as a digest mismatch.
  EXPECT_EQ(verifyMessage(notADigest, *bytes), "receipt: digest verification failed");
  std::string reordered = *bytes;
  // One space after the opening brace is enough to break the byte comparison.
  reordered.insert(1, " ");
  EXPECT_EQ(verifyMessage(r, reordered), "receipt: bytes are not canonical JSON");
  // Only SealCanonical writes the recorded pair, so the failed verifications above leave it alone
  // and the original pair still passes.
  EXPECT_EQ(verifyMessage(r, *bytes), "ok");

  // Texts that the writers escape differently, and bytes that are not UTF-8, seal to the same digest and bytes.
  RunReceipt odd = fullReceipt();
  // Invalid UTF-8, control characters, quote, backslash and multibyte text must serialize
  // identically through both sealing paths.
  odd.Skill.Name = "bad\xff \xe2\x80\xa8 <>& \x01 \"\\ \xf0\x9f\x98\x80";
  // Journal and run ids are set together to keep Validate's equality rule.
  odd.Run.ID = odd.Journal.RunID = "run\nbreak\ttab";
  RunReceipt oddSealed = odd;
  ASSERT_TRUE(Seal(oddSealed));
  auto oddBytes = SealCanonical(odd);
  ASSERT_TRUE(oddBytes) << oddBytes.error().message();
  EXPECT_EQ(odd.ReceiptDigest, oddSealed.ReceiptDigest);
  EXPECT_EQ(*oddBytes, *CanonicalBytes(oddSealed));

  RunReceipt bad = fullReceipt();
  bad.ReceiptDigest = hexDigest('1');
  bad.Outcome.Phase = "open";
  EXPECT_FALSE(SealCanonical(bad));
  // A failed SealCanonical leaves the digest cleared, not the stale value set above.
  EXPECT_EQ(bad.ReceiptDigest, "");
}

}  // namespace
}  // namespace zskill::receipt
