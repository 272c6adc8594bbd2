// Experiment contexts: the labels that make a run one arm of an experiment (run --experiment), recorded in the
// opening events of the run and carried into its receipt.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/json/record.h"

namespace zskill::receipt {

inline constexpr std::string_view kRoleBaseline = "baseline";
inline constexpr std::string_view kRoleCandidate = "candidate";

// Longest portable identifier, in bytes.
inline constexpr std::size_t kMaxExperimentIdentifier = 128;

struct ExperimentContext {
  std::string ExperimentID;
  std::string CohortID;
  std::string VariantID;
  std::string Role;
  std::string BaselineVariantID;
  std::string ParentSkillVersion;

  // The first rule the context breaks, in a fixed order: required identifiers, optional identifiers, role,
  // parent skill version.
  Status Validate() const;

  bool operator==(const ExperimentContext&) const = default;

  static const json::Fields<ExperimentContext>& jsonFields() {
    static const json::Fields<ExperimentContext> f{
        json::field("experiment_id", &ExperimentContext::ExperimentID),
        json::field("cohort_id", &ExperimentContext::CohortID, json::Omit::Empty),
        json::field("variant_id", &ExperimentContext::VariantID),
        json::field("role", &ExperimentContext::Role),
        json::field("baseline_variant_id", &ExperimentContext::BaselineVariantID, json::Omit::Empty),
        json::field("parent_skill_version", &ExperimentContext::ParentSkillVersion, json::Omit::Empty)};
    return f;
  }
};

// Strictly decodes one experiment file (undeclared members refused, nothing but white space after the value) and
// validates it.
Result<ExperimentContext> DecodeExperiment(std::string_view bytes);

// 1 to 128 bytes: an ASCII letter or digit, then ASCII letters, digits, ".", "_", ":" and "-".
bool validExperimentIdentifier(std::string_view s);

}  // namespace zskill::receipt
