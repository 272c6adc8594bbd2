/*
 * Builds the launcher, the command prefix that starts zskill for a workflow, from its language.
 * Python uses the bootstrap profile or ZELVO_PYTHON, go and rust use the verified repository-local
 * runtime, and typescript uses the npm package root that declares the runtime package. Alongside
 * these are the quoting helpers used to place words in those command lines and the strict reader
 * of .zelvo/bootstrap.json.
 */
#include "cmd/zskill/launcher.h"

#include <sys/stat.h>

#include <cstdlib>
#include <map>

#include "cmd/zskill/localruntime.h"
#include "cmd/zskill/root.h"
#include "cmd/zskill/skillmeta.h"
#include "cmd/zskill/version.h"
#include "internal/base/path.h"
#include "internal/base/quote.h"
#include "internal/json/value.h"
#include "internal/sys/publish.h"

namespace zskill::cmd {

const json::Fields<bootstrapProfile>& bootstrapProfile::jsonFields() {
  static const json::Fields<bootstrapProfile> f{
      json::field("version", &bootstrapProfile::Version),
      json::field("zelvo_version", &bootstrapProfile::ZelvoVersion),
      json::field("language", &bootstrapProfile::Language),
      json::field("launcher_profile", &bootstrapProfile::LauncherProfile),
      json::field("agents", &bootstrapProfile::Agents)};
  return f;
}

std::string bootstrapProfilePath(std::string_view root) { return base::joinPath(root, ".zelvo", "bootstrap.json"); }

Result<bootstrapProfile> readBootstrapProfile(std::string_view root) {
  auto data = sys::readFile(bootstrapProfilePath(root));
  if (!data) {
    // A missing file returns the empty profile without the version check, so callers see Version 0
    // and empty fields.
    if (data.error().is(ErrorKind::NotExist)) return bootstrapProfile{};
    return fail(data.error());
  }
  bootstrapProfile profile;
  std::size_t pos = 0;
  // Only the first JSON value is decoded. Anything after it is never looked at.
  auto value = json::parseAt(*data, pos);
  if (!value) return fail(Error::wrap("bootstrap profile does not decode", value.error()));
  if (auto st = json::decodeValue(*data, *value, profile, json::Mode::Strict); !st)
    return fail(Error::wrap("bootstrap profile does not decode", st.error()));
  if (profile.Version != 1) return failf("bootstrap profile version must be 1");
  return profile;
}

// The quote is closed, a double-quoted ' is written, and the quote is reopened. Example: it's
// gives 'it'"'"'s', and the empty text gives ''.
std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\"'\"'";
    else out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string shellQuoteForPlatform(std::string_view s, std::string_view os) {
  if (os != "windows") return shellQuote(s);
  std::string out = "'";
  for (char c : s) {
    // PowerShell form: it's gives 'it''s'.
    if (c == '\'') out += "''";
    else out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// No outer quotes are added. Example: 0.6.0'x gives 0.6.0'\''x, which stays one word inside
// 'zelvoskill==...'.
std::string shellQuoteValue(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out;
}

std::string repositoryRuntimeLauncher(std::string_view relPath, std::string_view os) {
  if (os != "windows") return std::string(relPath);
  std::string out = ".\\";
  // Example: .zelvo/bin/zskill gives .\.zelvo\bin\zskill.
  for (char c : relPath) out.push_back(c == '/' ? '\\' : c);
  return out;
}

namespace {

struct packageManifest {
  std::map<std::string, std::string> Dependencies;
  std::map<std::string, std::string> DevDependencies;

  static const json::Fields<packageManifest>& jsonFields() {
    static const json::Fields<packageManifest> f{
        json::field("dependencies", &packageManifest::Dependencies),
        json::field("devDependencies", &packageManifest::DevDependencies)};
    return f;
  }
};

bool declares(const std::map<std::string, std::string>& deps) {
  auto it = deps.find(std::string(kTypeScriptRuntimePackage));
  // An empty version text does not count as declaring the package.
  return it != deps.end() && !it->second.empty();
}

bool exists(const std::string& path) {
  struct stat st;
  // stat follows symbolic links and accepts any existing entry, file or directory.
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

bool hasTypeScriptPackageDependency(const std::string& path) {
  auto data = sys::readFile(path);
  if (!data) return false;
  packageManifest pkg;
  // A mapping value that is not text makes the decode fail, and that file then counts as not
  // declaring the package.
  if (!json::decode(*data, pkg)) return false;
  return declares(pkg.Dependencies) || declares(pkg.DevDependencies);
}

Result<std::string> findTypeScriptPackageRoot(std::string_view skillDir, std::string_view root) {
  std::string dir = base::cleanPath(skillDir);
  std::string candidate;
  // Walks up from the skill directory toward the root. It stops as soon as a declaring directory
  // also has the package installed. Otherwise it remembers the nearest declaring directory.
  while (base::within(root, dir)) {
    if (hasTypeScriptPackageDependency(base::joinPath(dir, "package.json"))) {
      if (candidate.empty()) candidate = dir;
      if (exists(base::joinPath(dir, "node_modules", kTypeScriptRuntimePackage))) return dir;
    }
    // The cleaned root is compared, so a root given with a trailing slash still stops the walk
    // there.
    if (dir == base::cleanPath(root)) break;
    std::string parent = base::dirName(dir);
    // dirName of the filesystem top is itself, which ends the walk.
    if (parent == dir) break;
    dir = std::move(parent);
  }
  // The nearest declaring directory wins even though the package is not installed there.
  if (!candidate.empty()) return candidate;
  return failf("cannot find a package.json containing {} between {} and {}", kTypeScriptRuntimePackage, skillDir,
               root);
}

Result<std::string> launcherFor(std::string_view language, std::string_view skillDir, std::string_view root) {
  if (language == "python") {
    auto profile = readBootstrapProfile(root);
    if (!profile) return fail(profile.error());
    // A python-uvx profile takes precedence over ZELVO_PYTHON.
    if (profile->LauncherProfile == "python-uvx") {
      if (profile->ZelvoVersion.empty()) return failf("bootstrap profile is missing zelvo_version");
      // Example: zelvo_version 0.6.0 gives `uvx --from 'zelvoskill==0.6.0' zskill`.
      return "uvx --from 'zelvoskill==" + shellQuoteValue(profile->ZelvoVersion) + "' zskill";
    }
    const char* env = std::getenv("ZELVO_PYTHON");
    const std::string python = env ? std::string(trimSpace(env)) : std::string();
    // ZELVO_PYTHON counts only when, once trimmed, it is an absolute path inside the root. It is
    // then written relative to the root, for example '.venv/bin/python' -m zelvoskill. Any other
    // value falls back to plain python.
    if (!python.empty() && python.starts_with('/') && base::within(root, python)) {
      if (auto rel = base::relPath(root, python)) return shellQuote(*rel) + " -m zelvoskill";
    }
    return std::string("python -m zelvoskill");
  }
  if (language == "go" || language == "rust") {
    const std::string path = localRuntimePath(root);
    // The runtime must exist and report exactly runtimeVersion(). The error carries the repair
    // command.
    if (auto st = verifyLocalRuntime(path, runtimeVersion(), language); !st) return fail(st.error());
    auto rel = base::relPath(root, path);
    if (!rel) return fail(rel.error());
    return repositoryRuntimeLauncher(*rel, targetOS());
  }
  if (language == "typescript") {
    auto pkgRoot = findTypeScriptPackageRoot(skillDir, root);
    if (!pkgRoot) return fail(pkgRoot.error());
    auto rel = base::relPath(root, *pkgRoot);
    if (!rel) return fail(rel.error());
    // --no: npm refuses to fetch a registry package of the name when none is installed under the prefix.
    if (*rel == ".") return std::string("npm exec --no -- zskill");
    return "npm --prefix " + shellQuote(*rel) + " exec --no -- zskill";
  }
  // Language names match exactly, so "Go" is refused.
  return failf("unsupported workflow language {}", base::quote(language));
}

}  // namespace zskill::cmd
