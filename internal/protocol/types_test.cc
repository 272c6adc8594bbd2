/*
 * Tests of the strict program-output reader and of the records' written forms. Each refusal case
 * checks three things: the error kind, the full message with its "invalid program output: "
 * prefix, and the bare reason that invalidProgramOutputReason recovers. Acceptance cases check
 * that raw members keep their text byte for byte, that names match regardless of case, and how
 * repeated or null members are read. validDigest is checked at its length, prefix and digit
 * limits. The round trips decode written text strictly and encode it again, which pins member
 * order, omission rules and escaping of every record.
 */
#include "internal/protocol/types.h"

#include <gtest/gtest.h>

#include <string>

namespace zskill::protocol {
namespace {

// "sha256:" followed by 64 'a' digits, a well-formed digest, so any test that builds on it fails
// only for the fault that test means to probe.
const std::string kDigest = "sha256:" + std::string(64, 'a');

// Sequence 1 and a skill without a version pass the envelope checks; extra is spliced after the
// request body but inside the envelope object, which lets a case put an unknown member at envelope
// level.
std::string envelope(const std::string& requestBody, const std::string& extra = "") {
  return R"({"protocol":"zelvo.v1","run_id":"run_1_abc","skill":{"name":"demo","digest":")" + kDigest +
         R"("},"sequence":1,"request":)" + requestBody + extra + "}";
}

// Wraps an envelope in a request output that holds no other variant, so each case isolates a fault
// inside the request body.
std::string requestOutput(const std::string& requestBody) {
  return R"({"type":"request","envelope":)" + envelope(requestBody) + "}";
}

const std::string kAsk = R"({"id":"q1","kind":"ask_user","payload":{"question":"a < b"}})";
// The smallest accepted terminal output, 53 bytes long; the refusal cases append text to it to
// probe what may follow the first value.
const std::string kTerminal = R"({"type":"terminal","terminal":{"status":"completed"}})";

// The trailing cases show that text after the first value is itself read against the output
// record: a malformed or mismatched value reports its own fault, and only a well-formed one gives
// "multiple JSON values". Offsets are zero-based: kTerminal fills bytes 0 to 52 and the space is
// byte 53, so 'x' is at offset 54. Case and spelling of type and status are exact: "Request" and
// "Completed" are refused.
TEST(DecodeProgramOutput, Refusals) {
  struct Case {
    std::string in, reason;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t ", "unexpected end of JSON input"},
      {kTerminal + " {}", "multiple JSON values"},
      {kTerminal + "\nnull", "multiple JSON values"},
      {kTerminal + " {\"a\":1}", "unknown field \"a\""},
      {kTerminal + " []", "cannot read array into value of type object"},
      {kTerminal + " x", "invalid character 'x' looking for beginning of value at offset 54"},
      {kTerminal + " {", "unexpected end of JSON input"},
      {R"({"type":"terminal","terminal":{"status":"completed","extra":1}})", "unknown field \"extra\" in terminal"},
      {requestOutput(R"({"id":"q1","kind":"ask_user","payload":{},"next":1})"),
       "unknown field \"next\" in envelope.request"},
      {R"({"type":"request","envelope":)" + envelope(kAsk, R"(,"x":1)") + "}", "unknown field \"x\" in envelope"},
      {R"({"type":"terminal","terminal":{"status":"completed"},"requirements":[{"claim":"c","passed":true,"y":0}]})",
       "unknown field \"y\" in requirements[0]"},
      {R"({"type":"diverged","divergence":{"sequence":"1"}})",
       "cannot read string into field divergence.sequence of type integer"},
      {R"({"type":"diverged","divergence":{"sequence":1.5}})",
       "cannot read number 1.5 into field divergence.sequence of type integer"},
      {R"({"type":"request"})", "expected exactly one variant payload, got 0"},
      {R"({"type":"request","envelope":)" + envelope(kAsk) + R"(,"terminal":{"status":"completed"}})",
       "expected exactly one variant payload, got 2"},
      {R"({"type":"request","terminal":{"status":"completed"}})", "request output requires envelope"},
      {R"({"type":"terminal","divergence":{}})", "terminal output requires terminal"},
      {R"({"type":"terminal","terminal":{"status":"failed"}})", "unknown terminal status \"failed\""},
      {R"({"type":"terminal","terminal":{"status":"Completed"}})", "unknown terminal status \"Completed\""},
      {R"({"type":"diverged","terminal":{"status":"completed"}})", "diverged output requires divergence"},
      {R"({"type":"diverged","divergence":{"sequence":0,"expected_digest":")" + kDigest + R"(","got_digest":")" +
           kDigest + R"("}})",
       "divergence sequence must be positive"},
      {R"({"type":"diverged","divergence":{"sequence":2,"expected_digest":")" + kDigest + R"(","got_digest":"x"}})",
       "divergence digests must be sha256 digests"},
      {R"({"type":"","terminal":{"status":"completed"}})", "unknown output type \"\""},
      {R"({"type":"Request","terminal":{"status":"completed"}})", "unknown output type \"Request\""},
      {R"({"type":"request","envelope":{"protocol":"zelvo.v2"}})", "request protocol must be \"zelvo.v1\""},
      {R"({"type":"request","envelope":{"protocol":"zelvo.v1","run_id":"r","skill":{"name":"s","digest":"sha256:1"}}})",
       "request run and skill identity are incomplete"},
      {requestOutput(R"({"kind":"ask_user","payload":{}})"), "request sequence and id are required"},
      {requestOutput(R"({"id":"q","kind":"shell","payload":{}})"), "unknown operation kind \"shell\""},
      {requestOutput(R"({"id":"q","kind":"ask_user"})"), "request payload must be valid JSON"},
      {R"({"type":"terminal","terminal":{"status":"blocked"},"requirements":[{"claim":"","passed":true}]})",
       "requirement claim must not be empty"},
      {R"({"type":"terminal","terminal":{"status":"blocked"},"requirements":[{"claim":"c","evidence_digest":"md5:x"}]})",
       "requirement evidence must be a sha256 digest"},
  };
  for (const auto& c : cases) {
    auto out = DecodeProgramOutput(c.in);
    // ASSERT inside the loop returns from the whole test, so if one input is wrongly accepted, the
    // cases after it are not run.
    ASSERT_FALSE(out) << c.in;
    EXPECT_EQ(out.error().kind(), ErrorKind::InvalidProgramOutput) << c.in;
    EXPECT_EQ(out.error().message(), "invalid program output: " + c.reason) << c.in;
    // The recovered reason is the bare text without the message prefix; it must be found whenever
    // the kind is InvalidProgramOutput.
    const std::string* reason = invalidProgramOutputReason(out.error());
    ASSERT_NE(reason, nullptr);
    EXPECT_EQ(*reason, c.reason);
  }
}

// "TYPE" is matched against type, and run_command is accepted here with a null payload.
TEST(DecodeProgramOutput, AcceptsAndKeepsRawText) {
  // Trailing white space, case-insensitive names, null payload, undeclared members inside raw values.
  std::string in = R"({"TYPE":"request","envelope":)" +
                   envelope(R"({"id":"q1","kind":"run_command","payload":null,"output_schema":{ "type" : "object" }})") +
                   "}\n   ";
  auto out = DecodeProgramOutput(in);
  ASSERT_TRUE(out) << out.error().message();
  // A JSON null payload is kept as the text "null", not treated as missing, so the "payload must
  // be valid JSON" check passes.
  EXPECT_EQ(out->Envelope->Request.Payload.text, "null");
  // The white space inside the schema survives, so raw members keep their text byte for byte
  // rather than re-writing it.
  EXPECT_EQ(out->Envelope->Request.OutputSchema.text, R"({ "type" : "object" })");

  // An undeclared "next" inside the payload is accepted because the payload is raw, whereas the
  // same name inside the request object is refused in Refusals.
  auto kept = DecodeProgramOutput(requestOutput(R"({"id":"q1","kind":"ask_user","payload":{"next":{"deep":[1.0]}}})"));
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->Envelope->Request.Payload.text, R"({"next":{"deep":[1.0]}})");

  // A member given twice: objects merge, the later value wins.
  auto merged = DecodeProgramOutput(
      R"({"type":"terminal","terminal":{"status":"blocked","reason":"r1"},"terminal":{"reason":"r2"},)"
      R"("requirements":null})");
  ASSERT_TRUE(merged) << merged.error().message();
  // Status comes from the first terminal object and reason from the second, so a repeated member
  // is read into the same record rather than replacing it.
  EXPECT_EQ(merged->Terminal->Status, "blocked");
  EXPECT_EQ(merged->Terminal->Reason, "r2");

  // A null variant is absent.
  auto nulled = DecodeProgramOutput(R"({"type":"terminal","terminal":{"status":"refused"},"envelope":null})");
  // A null envelope counts as absent, so this output holds exactly one variant and passes.
  ASSERT_TRUE(nulled) << nulled.error().message();
  EXPECT_FALSE(nulled->Envelope);
}

TEST(ValidDigest, Forms) {
  EXPECT_TRUE(validDigest(kDigest));
  // Hex digits may be of either case, but the "sha256:" prefix must be lower case, as the SHA256
  // case shows.
  EXPECT_TRUE(validDigest("sha256:" + std::string(32, 'A') + std::string(32, '9')));
  EXPECT_FALSE(validDigest("sha256:" + std::string(63, 'a')));
  EXPECT_FALSE(validDigest("sha256:" + std::string(65, 'a')));
  EXPECT_FALSE(validDigest("sha512:" + std::string(64, 'a')));
  EXPECT_FALSE(validDigest("SHA256:" + std::string(64, 'a')));
  EXPECT_FALSE(validDigest("sha256:" + std::string(63, 'a') + "g"));
}

TEST(Records, WrittenFormsAndRoundTrips) {
  auto out = DecodeProgramOutput(R"({"type":"request","envelope":)" + envelope(kAsk) +
                                 R"(,"requirements":[{"claim":"c","passed":false}]})");
  ASSERT_TRUE(out) << out.error().message();
  std::string compact = json::encode(*out);
  EXPECT_EQ(compact, R"({"type":"request","envelope":{"protocol":"zelvo.v1","run_id":"run_1_abc","skill":{"name":"demo",)"
                     R"("digest":")" + kDigest + R"("},"sequence":1,"request":{"id":"q1","kind":"ask_user",)"
                     R"("payload":{"question":"a \u003c b"}}},"requirements":[{"claim":"c","passed":false}]})");
  // Decoding the compact text and encoding it again gives the same bytes, so the written form is a
  // fixed point.
  auto again = DecodeProgramOutput(compact);
  ASSERT_TRUE(again);
  EXPECT_EQ(json::encode(*again), compact);

  // The indented form uses two spaces per level and ": " between name and value, with no trailing
  // newline.
  EXPECT_EQ(json::encodeIndent(*out->Envelope),
            "{\n"
            "  \"protocol\": \"zelvo.v1\",\n"
            "  \"run_id\": \"run_1_abc\",\n"
            "  \"skill\": {\n"
            "    \"name\": \"demo\",\n"
            "    \"digest\": \"" + kDigest + "\"\n"
            "  },\n"
            "  \"sequence\": 1,\n"
            "  \"request\": {\n"
            "    \"id\": \"q1\",\n"
            "    \"kind\": \"ask_user\",\n"
            "    \"payload\": {\n"
            "      \"question\": \"a \\u003c b\"\n"
            "    }\n"
            "  }\n"
            "}");

  // Each text is written in the encoder's own member order and omission, so a strict decode
  // followed by an encode must give back the same bytes. The pairs show which members are dropped
  // when empty: timeout_seconds at 0, timed_out when false, detail and reason when empty. A
  // default ResponseEnvelope still writes every member, with result null, and Journal writes
  // entries as [].
  struct Case {
    std::string written;
  } cases[] = {
      {R"({"run_id":"","sequence":0,"request_id":"","status":"","result":null})"},
      {R"({"run_id":"r","sequence":2,"request_id":"q","status":"completed","result":{"value":"x"}})"},
      {R"({"command":"ls"})"},
      {R"({"command":"ls","timeout_seconds":5})"},
      {R"({"exit_code":0,"stdout":"","stderr":""})"},
      {R"({"exit_code":-1,"stdout":"o","stderr":"e","timed_out":true})"},
      {R"({"run_id":"r","skill":{"name":"s","version":"1.0.0","digest":"d"},"entries":[]})"},
      {R"({"status":"completed","result":[1],"reason":"done"})"},
      {R"({"sequence":3,"expected_digest":"a","got_digest":"b","detail":"changed"})"},
      {R"({"sequence":3,"expected_digest":"a","got_digest":"b"})"},
      {R"({"claim":"c","passed":true,"evidence_digest":"e"})"},
  };
  // The record is taken by value, so each call decodes into a fresh default record of the type
  // given.
  auto roundTrip = [](const std::string& text, auto record) {
    auto st = json::decode(text, record, json::Mode::Strict);
    EXPECT_TRUE(st) << text;
    EXPECT_EQ(json::encode(record), text);
  };
  roundTrip(cases[0].written, ResponseEnvelope{});
  roundTrip(cases[1].written, ResponseEnvelope{});
  roundTrip(cases[2].written, RunCommandPayload{});
  roundTrip(cases[3].written, RunCommandPayload{});
  roundTrip(cases[4].written, CommandResult{});
  roundTrip(cases[5].written, CommandResult{});
  roundTrip(cases[6].written, Journal{});
  roundTrip(cases[7].written, TerminalOutcome{});
  roundTrip(cases[8].written, Divergence{});
  roundTrip(cases[9].written, Divergence{});
  roundTrip(cases[10].written, Requirement{});

  Journal j;
  j.RunID = "r";
  j.Entries.push_back(JournalEntry{Request{"q", OpAskUser, json::Raw{"{ }"}, {}},
                                   ResponseEnvelope{"r", 1, "q", StatusCompleted, json::Raw{"\"&\""}}});
  EXPECT_EQ(json::encode(j),
            R"({"run_id":"r","skill":{"name":"","digest":""},"entries":[{"request":{"id":"q","kind":"ask_user",)"
            R"("payload":{}},"response":{"run_id":"r","sequence":1,"request_id":"q","status":"completed",)"
            R"("result":"\u0026"}}]})");
}

}  // namespace
}  // namespace zskill::protocol
