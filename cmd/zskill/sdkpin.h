// The SDK version a workflow's dependency manifest pins, checked against the running supervisor before the
// workflow is registered or examined.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "cmd/zskill/skillmeta.h"
#include "internal/base/error.h"

namespace zskill::cmd {

// Per language ("python", "go", "rust"): the manifest file in the skill directory and the multi-line pattern
// whose first capture is the pinned version.
struct sdkPinPattern {
  std::string manifest;
  std::unique_ptr<RE2> pattern;
};
const std::map<std::string, sdkPinPattern, std::less<>>& sdkPinPatterns();

// With a runtime version other than "dev": the manifest's zelvo_version must equal it, and so must the SDK
// version the workflow pins (surrounding white space and one leading "v" removed). skillDir and root are absolute
// and resolved. TypeScript workflows pin "@halvorn/zelvo" in the package.json of their npm package root.
Status verifyWorkflowSDKVersion(const skillManifest& manifest, std::string_view skillDir, std::string_view root,
                                std::string_view runtimeVersion);

}  // namespace zskill::cmd
