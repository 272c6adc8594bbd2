/*
 * Decodes an experiment context from JSON bytes and checks its rules. DecodeExperiment runs four
 * stages in order: the UTF-8 check, a strict decode of the first JSON value, refusal of anything
 * but white space after it, then ExperimentContext::Validate. The first stage that fails names the
 * error, and later stages never run. validExperimentIdentifier holds the identifier rule that both
 * the required and the optional members share.
 */
#include "internal/receipt/experiment.h"

#include <fmt/format.h>

#include "internal/json/utf8.h"
#include "internal/receipt/patterns.h"

namespace zskill::receipt {

namespace {

Error notPortable(std::string_view member) {
  return Error(fmt::format("experiment {} is not a portable identifier", member));
}

// Nothing but white space may follow the value that ends at pos.
Status expectEnd(std::string_view bytes, std::size_t pos) {
  pos = json::skipSpace(bytes, pos);
  if (pos >= bytes.size()) return {};
  // Parsing what follows tells stray text from a well-formed second value. For stray text the
  // parse error is kept, such as invalid character 'x'.
  auto second = json::parseAt(bytes, pos);
  if (!second) return fail(wrapf(second.error(), "receipt store: trailing content"));
  return fail(wrapf(Error("multiple JSON values"), "receipt store: trailing content"));
}

}  // namespace

bool validExperimentIdentifier(std::string_view s) {
  // An empty text fails first, and the length is tested before the pattern, so a 129-byte run of
  // letters fails without being matched.
  return !s.empty() && s.size() <= kMaxExperimentIdentifier && matchesExperimentIdentifier(s);
}

Status ExperimentContext::Validate() const {
  if (!validExperimentIdentifier(ExperimentID)) return fail(notPortable("experiment_id"));
  if (!validExperimentIdentifier(VariantID)) return fail(notPortable("variant_id"));
  if (!CohortID.empty() && !validExperimentIdentifier(CohortID)) return fail(notPortable("cohort_id"));
  if (!BaselineVariantID.empty() && !validExperimentIdentifier(BaselineVariantID))
    return fail(notPortable("baseline_variant_id"));
  if (Role != kRoleBaseline && Role != kRoleCandidate)
    return fail(Error("experiment role must be baseline or candidate"));
  if (!ParentSkillVersion.empty() && !matchesSemanticVersion(ParentSkillVersion))
    return fail(Error("experiment parent_skill_version must be an exact semantic version"));
  return {};
}

Result<ExperimentContext> DecodeExperiment(std::string_view bytes) {
  if (auto bad = json::utf8::invalidAt(bytes); bad != std::string_view::npos)
    return fail(Error(fmt::format("experiment does not decode: byte {} is not part of valid UTF-8", bad)));
  std::size_t pos = 0;
  auto v = json::parseAt(bytes, pos);
  if (!v) return fail(wrapf(v.error(), "experiment does not decode"));
  ExperimentContext ctx;
  if (auto st = json::decodeValue(bytes, *v, ctx, json::Mode::Strict); !st)
    return fail(wrapf(st.error(), "experiment does not decode"));
  // Decode errors come before this check and validation comes after it. So an unknown member
  // followed by stray text reports the unknown member, and stray text after an invalid role
  // reports the trailing content.
  if (auto st = expectEnd(bytes, pos); !st) return fail(st.error());
  if (auto st = ctx.Validate(); !st) return fail(st.error());
  return ctx;
}

}  // namespace zskill::receipt
