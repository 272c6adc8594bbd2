// Text patterns of the receipt subsystem, compiled once and matched against the whole text.
#pragma once

#include <string_view>

#include <re2/re2.h>

namespace zskill::receipt {

// An exact semantic version: three dot-separated numbers, optionally followed by a suffix after "-" or "+".
const RE2& semanticVersionPattern();
// The name of a skill-source digest profile, e.g. "zelvo.skill-source.v1".
const RE2& sourceDigestProfilePattern();
// An experiment identifier (the byte-length limit is checked by the caller).
const RE2& experimentIdentifierPattern();

// Whole-text matches of the patterns above.
bool matchesSemanticVersion(std::string_view s);
bool matchesSourceDigestProfile(std::string_view s);
bool matchesExperimentIdentifier(std::string_view s);

}  // namespace zskill::receipt
