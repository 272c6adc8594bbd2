#include "internal/runlog/events.h"

#include <algorithm>

namespace zskill::runlog {

using json::field;

bool knownEventType(std::string_view type) {
  return std::find(kEventTypes.begin(), kEventTypes.end(), type) != kEventTypes.end();
}

bool terminalEventType(std::string_view type) {
  return type == EventRunCompleted || type == EventRunBlocked || type == EventRunRefused ||
         type == EventRunInitializationFailed;
}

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
