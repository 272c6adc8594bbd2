/*
 * Gives each run-log event record its JSON field table and answers which type names are in the
 * catalogue and which ones close a run. Event::decodeRequest reads operation.requested data into a
 * RequestEnvelope through readData, which keeps parsed values by their data text. It then keeps
 * the decoded envelope by the same text in a second process-wide memory with its own mutex. Each
 * memory starts over when a new text would take it past 8 MiB, so a later read may parse again but
 * gives the same envelope.
 */
#include "internal/runlog/events.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "internal/runlog/log.h"

namespace zskill::runlog {

namespace {

// Request envelopes read in this process, by the data text they were read from. Reading is a function of the text
// alone, so an envelope read into an empty target is the same whenever the same text is read again.
struct ReadRequests {
  // Keyed by the exact data text, so two texts that differ only in whitespace are kept as separate
  // entries.
  std::unordered_map<std::string, protocol::RequestEnvelope> byData;
  // Sum of the key sizes only, added once per new key; the envelopes themselves are not counted.
  std::size_t bytes = 0;
};
std::mutex readRequestsMu;
ReadRequests& readRequests = *new ReadRequests;  // never destroyed: the process ends without freeing it
// Past this much data text the memory starts over.
constexpr std::size_t kReadRequestsMaxBytes = 8 << 20;

}  // namespace

// An empty target is filled from memory when its text was read before. Otherwise the data is read
// leniently and stored only if the target started empty and the read succeeded. A failed read is
// never stored, so it fails again on every call.
Status Event::decodeRequest(protocol::RequestEnvelope& target) const {
  // Reading into a target that already holds values merges into them: only an empty target is taken from memory.
  const bool empty = target == protocol::RequestEnvelope{};
  if (empty) {
    // The lock is released before readData runs, so two threads may both read the same new text;
    // the emplace below keeps the first envelope and counts its bytes once.
    std::lock_guard lock(readRequestsMu);
    if (auto it = readRequests.byData.find(Data.text); it != readRequests.byData.end()) {
      target = it->second;
      return {};
    }
  }
  auto read = [&](std::string_view src, const json::Value& v) {
    return json::decodeValue(src, v, target, json::Mode::Lenient);
  };
  if (auto st = readData(read); !st) return st;
  if (empty) {
    std::lock_guard lock(readRequestsMu);
    // The memory is reset before adding. With 8,388,000 bytes held and a 1,000-byte text, the
    // total of 8,389,000 exceeds 8,388,608, so the map is emptied and bytes becomes 1,000. A
    // single text over the limit is still kept after the reset.
    if (readRequests.bytes + Data.text.size() > kReadRequestsMaxBytes) readRequests = ReadRequests{};
    if (readRequests.byData.emplace(Data.text, target).second) readRequests.bytes += Data.text.size();
  }
  return {};
}

using json::field;

bool knownEventType(std::string_view type) {
  // A linear, case-sensitive search over the fourteen names.
  return std::find(kEventTypes.begin(), kEventTypes.end(), type) != kEventTypes.end();
}

bool terminalEventType(std::string_view type) {
  return type == EventRunCompleted || type == EventRunBlocked || type == EventRunRefused ||
         type == EventRunInitializationFailed;
}

// Each table is built once, on first use. Its members are listed in ascending byte order of their
// JSON names, which is the order the tests expect in encoded output.
const json::Fields<RunOpenedData>& RunOpenedData::jsonFields() {
  static const json::Fields<RunOpenedData> f{
      field("experiment", &RunOpenedData::Experiment), field("input_digest", &RunOpenedData::InputDigest),
      field("run_id", &RunOpenedData::RunID), field("skill_name", &RunOpenedData::SkillName),
      field("supervisor_version", &RunOpenedData::SupervisorVersion)};
  return f;
}

const json::Fields<RunInitializationFailedData>& RunInitializationFailedData::jsonFields() {
  static const json::Fields<RunInitializationFailedData> f{field("code", &RunInitializationFailedData::Code),
                                                          field("phase", &RunInitializationFailedData::Phase)};
  return f;
}

const json::Fields<RunStartedData>& RunStartedData::jsonFields() {
  static const json::Fields<RunStartedData> f{
      field("experiment", &RunStartedData::Experiment),
      field("input_digest", &RunStartedData::InputDigest),
      field("required_zelvo_version", &RunStartedData::RequiredZelvoVersion),
      field("run_id", &RunStartedData::RunID),
      field("skill", &RunStartedData::Skill),
      field("source_digest", &RunStartedData::SourceDigest),
      field("source_digest_profile", &RunStartedData::SourceDigestProfile),
      field("supervisor_version", &RunStartedData::SupervisorVersion)};
  return f;
}

const json::Fields<OperationCompletedData>& OperationCompletedData::jsonFields() {
  static const json::Fields<OperationCompletedData> f{
      field("request_id", &OperationCompletedData::RequestID), field("result", &OperationCompletedData::Result),
      field("result_digest", &OperationCompletedData::ResultDigest),
      field("sequence", &OperationCompletedData::Sequence)};
  return f;
}

const json::Fields<ExecutionFailedData>& ExecutionFailedData::jsonFields() {
  static const json::Fields<ExecutionFailedData> f{field("code", &ExecutionFailedData::Code)};
  return f;
}

const json::Fields<RunCompletedData>& RunCompletedData::jsonFields() {
  static const json::Fields<RunCompletedData> f{field("requirements", &RunCompletedData::Requirements),
                                               field("result", &RunCompletedData::Result)};
  return f;
}

const json::Fields<RunBlockedData>& RunBlockedData::jsonFields() {
  static const json::Fields<RunBlockedData> f{field("cause", &RunBlockedData::Cause),
                                             field("reason", &RunBlockedData::Reason)};
  return f;
}

const json::Fields<RunRefusedData>& RunRefusedData::jsonFields() {
  static const json::Fields<RunRefusedData> f{field("reason", &RunRefusedData::Reason)};
  return f;
}

const json::Fields<ResponseRejectedData>& ResponseRejectedData::jsonFields() {
  static const json::Fields<ResponseRejectedData> f{field("detail", &ResponseRejectedData::Detail),
                                                   field("reason", &ResponseRejectedData::Reason)};
  return f;
}

const json::Fields<DigestMigratedData>& DigestMigratedData::jsonFields() {
  static const json::Fields<DigestMigratedData> f{field("from", &DigestMigratedData::From),
                                                 field("to", &DigestMigratedData::To)};
  return f;
}

}  // namespace zskill::runlog
