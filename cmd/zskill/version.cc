/*
 * Builds the version text zskill reports. The version comes from a build-time macro, or from the
 * replaceable readBuildInfo hook when the macro is unset or "dev", and is joined with the target
 * OS and architecture chosen at compile time.
 */
#include "cmd/zskill/version.h"

#include <fmt/format.h>

#ifndef ZSKILL_BUILD_VERSION
// An unstamped build gets "dev", which makes runtimeVersion fall back to the build-information
// hook.
#define ZSKILL_BUILD_VERSION "dev"
#endif

namespace zskill::cmd {

std::string buildVersion = ZSKILL_BUILD_VERSION;

std::function<std::optional<BuildInfo>()> readBuildInfo = []() -> std::optional<BuildInfo> { return std::nullopt; };

std::string runtimeVersion() {
  std::string v;
  if (!buildVersion.empty() && buildVersion != "dev") {
    v = buildVersion;
  } else {
    std::optional<BuildInfo> info = readBuildInfo ? readBuildInfo() : std::nullopt;
    if (!info || info->mainVersion.empty() || info->mainVersion == "(devel)") return "dev";
    v = info->mainVersion;
  }
  // Only one leading 'v' is removed: "vv1.2.3" becomes "v1.2.3", and "v" alone becomes "".
  if (v.starts_with('v')) v.erase(0, 1);
  return v;
}

std::string_view targetOS() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  // Every platform not matched above reports "linux".
  return "linux";
#endif
}

std::string_view targetArch() {
#if defined(__aarch64__)
  return "arm64";
#elif defined(__x86_64__)
  return "amd64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

std::string versionLine() { return fmt::format("zskill {} {}/{}\n", runtimeVersion(), targetOS(), targetArch()); }

}  // namespace zskill::cmd
