// The `format` checks of the drafts.
#pragma once

#include <string_view>

namespace zskill::jsonschema {

using FormatCheck = bool (*)(std::string_view);

// The check for a format name, or nullptr when the format is unknown (unknown formats are not asserted).
// legacyHostnames: host names as the older drafts define them (RFC 1123 labels, no IDNA checks).
FormatCheck formatCheck(std::string_view name, bool legacyHostnames = false);

}  // namespace zskill::jsonschema
