/*
 * Compiles the three whole-text patterns once each, in function-local statics built on first use,
 * and offers both the compiled RE2 objects and full-match helpers for semantic versions,
 * skill-source digest profile names and experiment identifiers.
 */
#include "internal/receipt/patterns.h"

namespace zskill::receipt {

const RE2& semanticVersionPattern() {
  static const RE2 re(R"(^\d+\.\d+\.\d+(?:[-+][0-9A-Za-z.-]+)?$)");
  return re;
}

const RE2& sourceDigestProfilePattern() {
  static const RE2 re(R"(^zelvo\.skill-source\.v[0-9]+$)");
  return re;
}

const RE2& experimentIdentifierPattern() {
  static const RE2 re(R"(^[A-Za-z0-9][A-Za-z0-9._:-]*$)");
  return re;
}

bool matchesSemanticVersion(std::string_view s) { return RE2::FullMatch(s, semanticVersionPattern()); }
bool matchesSourceDigestProfile(std::string_view s) { return RE2::FullMatch(s, sourceDigestProfilePattern()); }
bool matchesExperimentIdentifier(std::string_view s) { return RE2::FullMatch(s, experimentIdentifierPattern()); }

}  // namespace zskill::receipt
