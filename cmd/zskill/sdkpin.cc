/*
 * Checks that a workflow is built against the same Zelvo version as the running supervisor.
 * verifyWorkflowSDKVersion first compares the manifest's declared zelvo_version with the runtime
 * version. It then reads the SDK pin. TypeScript takes the pin from the package.json at the npm
 * package root; the other languages look it up in a shared, compiled-once table that maps each
 * language to a manifest file and a capturing pattern. The pin must equal the runtime version once
 * surrounding white space and one leading "v" are removed. A "dev" runtime skips every check.
 */
#include "cmd/zskill/sdkpin.h"

#include "cmd/zskill/launcher.h"
#include "cmd/zskill/localruntime.h"
#include "internal/base/path.h"
#include "internal/json/record.h"
#include "internal/sys/publish.h"

namespace zskill::cmd {

namespace {

// The options only turn off RE2's error logging; each pattern switches on multi-line matching
// itself with its own (?m) flag.
RE2::Options multiLine() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

// Makes the dots in the module path match only a literal dot. For example "github.com" becomes
// "github\.com", so "githubXcom" no longer matches.
std::string escapeDots(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '.') out += "\\.";
    else out.push_back(c);
  }
  return out;
}

// Only the two dependency maps are read from package.json; the runtime package may appear in
// either one.
struct packageDependencies {
  std::map<std::string, std::string> Dependencies;
  std::map<std::string, std::string> DevDependencies;

  static const json::Fields<packageDependencies>& jsonFields() {
    static const json::Fields<packageDependencies> f{
        json::field("dependencies", &packageDependencies::Dependencies),
        json::field("devDependencies", &packageDependencies::DevDependencies)};
    return f;
  }
};

// The package root is searched between skillDir and root; if no package.json there names the
// runtime package, the search's error is returned unchanged.
Result<std::string> typeScriptPin(std::string_view skillDir, std::string_view root) {
  auto pkgRoot = findTypeScriptPackageRoot(skillDir, root);
  if (!pkgRoot) return fail(pkgRoot.error());
  auto data = sys::readFile(base::joinPath(*pkgRoot, "package.json"));
  if (!data) return fail(data.error());
  packageDependencies deps;
  if (auto st = json::decode(*data, deps); !st) return fail(Error::wrap("package.json does not decode", st.error()));
  const std::string key(kTypeScriptRuntimePackage);
  // A non-empty entry under dependencies wins. An empty one falls through, so
  // {"dependencies":{"@halvorn/zelvo":""},"devDependencies":{...:" v0.6.0 "}} pins " v0.6.0 ",
  // which the caller trims and accepts.
  if (auto it = deps.Dependencies.find(key); it != deps.Dependencies.end() && !it->second.empty()) return it->second;
  if (auto it = deps.DevDependencies.find(key); it != deps.DevDependencies.end()) return it->second;
  // Neither map names the package, so the empty pin is reported by the caller as "must pin".
  return std::string();
}

}  // namespace

const std::map<std::string, sdkPinPattern, std::less<>>& sdkPinPatterns() {
  // The table is built once on first use and then kept for the life of the program, so the
  // patterns are compiled only once.
  static const auto* table = [] {
    auto* t = new std::map<std::string, sdkPinPattern, std::less<>>();
    auto add = [&](std::string language, std::string manifest, const std::string& pattern) {
      (*t)[std::move(language)] = sdkPinPattern{std::move(manifest), std::make_unique<RE2>(pattern, multiLine())};
    };
    // The whole line must be exactly zelvoskill==<version>. A trailing comment, a ">=" or a
    // carriage return before the line end means no match.
    add("python", "requirements.txt", R"((?m)^zelvoskill==([^\s]+)$)");
    // The optional "require" prefix lets both the one-line form and an indented line inside a
    // require ( ... ) block match. The leading "v" of v0.6.0 sits outside the capture.
    add("go", "go.mod", R"((?m)^\s*(?:require\s+)?)" + escapeDots(kRuntimeModulePath) + R"(\s+v([^\s]+))");
    // The greedy [^\n]* backtracks to the last version = "=..." on the same line: { version =
    // "=0.5.0", x = 1, version = "=0.6.0" } captures 0.6.0. A table spread over several lines
    // never matches.
    add("rust", "Cargo.toml", R"re((?m)zelvoskill\s*=\s*\{[^\n]*version\s*=\s*"=([^"]+)")re");
    return t;
  }();
  return *table;
}

Status verifyWorkflowSDKVersion(const skillManifest& manifest, std::string_view skillDir, std::string_view root,
                                std::string_view runtimeVersion) {
  // A development supervisor accepts any declared version and any pin, even when no manifest
  // exists.
  if (runtimeVersion == "dev") return {};
  if (manifest.ZelvoVersion != runtimeVersion)
    return failf("workflow declares Zelvo {}, but the running supervisor is Zelvo {}", manifest.ZelvoVersion,
                 runtimeVersion);
  std::string pin;
  if (manifest.Language == "typescript") {
    auto p = typeScriptPin(skillDir, root);
    if (!p) return fail(p.error());
    pin = std::move(*p);
  } else {
    const auto& patterns = sdkPinPatterns();
    auto it = patterns.find(manifest.Language);
    if (it == patterns.end()) return failf("unsupported workflow language {}", base::quote(manifest.Language));
    auto data = sys::readFile(base::joinPath(skillDir, it->second.manifest));
    if (!data) return fail(Error::wrap(fmt::format("read {} SDK version", it->second.manifest), data.error()));
    std::string match;
    // PartialMatch takes the first match in the file, so two python lines pinning 0.5.0 then 0.6.0
    // yield 0.5.0. No match leaves pin empty.
    if (RE2::PartialMatch(*data, *it->second.pattern, &match)) pin = std::move(match);
  }
  std::string_view v = trimSpace(pin);
  if (v.starts_with('v')) v.remove_prefix(1);
  // An empty pin, whether it came from no match or an empty dependency entry, means the workflow
  // does not pin the SDK at all.
  if (v.empty()) return failf("{} workflow must pin the Zelvo SDK to {}", manifest.Language, runtimeVersion);
  // A range such as ^0.6.0 is compared as written and does not equal 0.6.0, so it is refused.
  if (v != runtimeVersion)
    return failf("{} workflow pins Zelvo SDK {}, but the runtime is {}", manifest.Language, v, runtimeVersion);
  return {};
}

}  // namespace zskill::cmd
