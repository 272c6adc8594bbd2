/*
 * Computes a skill-source digest by walking a skill directory, collecting the relative paths of
 * files a base-name filter accepts, sorting them bytewise and hashing each as path, NUL, decimal
 * size, NUL, content into one SHA-256. The walk leaves out certain directories always and
 * generated ones only in the complete profile. The filter is either the fixed legacy set or a
 * per-language set chosen from skill.json. digestSkillDir resolves a root that is a link to a
 * directory, walk then recurses through real directories only, and a final full sort sets the
 * hashing order independently of traversal order.
 */
#include "internal/protocol/skillsource.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "internal/base/path.h"
#include "internal/base/quote.h"
#include "internal/json/record.h"
#include "internal/protocol/digest.h"
#include "internal/sys/file.h"
#include "internal/sys/publish.h"

namespace zskill::protocol {

namespace {

bool endsWithAny(std::string_view s, std::initializer_list<std::string_view> suffixes) {
  return std::any_of(suffixes.begin(), suffixes.end(), [&](std::string_view x) { return s.ends_with(x); });
}

bool isAny(std::string_view s, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

// Both manifest names are accepted in every language set.
bool always(std::string_view base) { return base == "SKILL.md" || base == "skill.json"; }

bool rustFile(std::string_view b) { return always(b) || b.ends_with(".rs") || isAny(b, {"Cargo.toml", "Cargo.lock"}); }

bool pythonFile(std::string_view b) {
  // Matches requirements.txt and variants such as requirements-dev.txt.
  return always(b) || b.ends_with(".py") || (b.starts_with("requirements") && b.ends_with(".txt")) ||
         isAny(b, {"Pipfile", "Pipfile.lock", "uv.lock", "poetry.lock", "pyproject.toml"});
}

bool typescriptFile(std::string_view b) {
  return always(b) || endsWithAny(b, {".ts", ".tsx", ".js", ".jsx", ".mjs", ".cjs"}) ||
         isAny(b, {"deno.json", "deno.lock", "yarn.lock", "package.json", "package-lock.json", "pnpm-lock.yaml",
                   "npm-shrinkwrap.json"});
}

bool goFile(std::string_view b) {
  return always(b) || b.ends_with(".go") || isAny(b, {"go.mod", "go.sum", "go.work", "go.work.sum"});
}

// Only the language member of skill.json is read; the tests show other members such as version do
// not stop the decode.
struct Manifest {
  std::string Language;
  static const json::Fields<Manifest>& jsonFields() {
    static const json::Fields<Manifest> f{json::field("language", &Manifest::Language)};
    return f;
  }
};

// Collects the accepted files under dir (whose path relative to the root is rel, empty for the root itself).
Status walk(const std::string& dir, const std::string& rel, const FileFilter& filter, bool skipBuildDirs,
            std::vector<std::string>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fail(sys::pathError("open", dir, errno));
  struct Entry {
    std::string name;
    bool isDir;
  };
  std::vector<Entry> entries;
  for (;;) {
    // Cleared before each readdir because a null return means either the end of the directory or
    // an error, told apart only by errno.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) {
        // Saved before closedir, which may overwrite errno.
        int err = errno;
        ::closedir(d);
        return fail(sys::pathError("readdirent", dir, err));
      }
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir;
    // When the type is reported, a link is DT_LNK and so never a directory. When it is DT_UNKNOWN,
    // fstatat without following links decides, with the same result for links.
    if (e->d_type != DT_UNKNOWN) {
      isDir = e->d_type == DT_DIR;
    } else {
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        int err = errno;
        ::closedir(d);
        return fail(sys::pathError("lstat", base::joinPath(dir, name), err));
      }
      isDir = S_ISDIR(st.st_mode);
    }
    entries.push_back(Entry{std::move(name), isDir});
  }
  ::closedir(d);
  // Sorted by name so the walk is repeatable; the hashing order is set later by the full sort in
  // digestSkillDir.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  for (const auto& e : entries) {
    std::string childRel = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.isDir) {
      // These checks apply only to entries below the root: .zelvo and fixtures are always skipped,
      // generated directories only when skipBuildDirs, then any other dot-directory. Files whose
      // names start with a dot still reach the filter.
      if (e.name == ".zelvo" || e.name == "fixtures") continue;
      if (skipBuildDirs && generatedSourceDir(e.name)) continue;
      if (e.name.starts_with(".")) continue;
      if (auto st = walk(base::joinPath(dir, e.name), childRel, filter, skipBuildDirs, out); !st) return st;
    } else if (filter(e.name)) {
      out.push_back(std::move(childRel));
    }
  }
  return {};
}

}  // namespace

// A fixed set regardless of language; requirements files are accepted only under the exact name
// requirements.txt.
bool legacySourceFilter(std::string_view base) {
  return endsWithAny(base, {".go", ".ts", ".js", ".mjs", ".py"}) ||
         isAny(base, {"go.mod", "SKILL.md", "skill.json", "package.json", "pyproject.toml", "requirements.txt"});
}

bool generatedSourceDir(std::string_view name) {
  return isAny(name, {"dist", "venv", ".venv", "build", "target", "__pycache__", "node_modules"});
}

// Matching is exact and case-sensitive, so "Go", "java" or an empty string all fall through to the
// Go set.
FileFilter completeSkillSourceV1(std::string_view language) {
  if (language == "rust") return rustFile;
  if (language == "python") return pythonFile;
  if (language == "typescript") return typescriptFile;
  return goFile;
}

Result<std::string> digestSkillDir(const std::string& root, const FileFilter& filter, bool skipBuildDirs) {
  std::vector<std::string> files;  // relative paths
  struct stat st {};
  // A root that does not exist fails here with the lstat error rather than being digested as an
  // empty skill.
  if (::lstat(root.c_str(), &st) != 0) return fail(sys::pathError("lstat", root, errno));
  // A skill directory named through a link is the directory it names: one skill has one digest whichever
  // path reaches it. Links below the root are still never followed.
  if (struct stat target {}; S_ISLNK(st.st_mode) && ::stat(root.c_str(), &target) == 0 && S_ISDIR(target.st_mode))
    st = target;
  // A root that is not a directory (a file, a link to a file, or a dangling link) is judged by its
  // own base name: accepted, it is hashed under the path "."; rejected, nothing is hashed and the
  // result is the digest of no bytes.
  if (S_ISDIR(st.st_mode)) {
    if (auto s = walk(root, "", filter, skipBuildDirs, files); !s) return fail(s.error());
  } else if (filter(base::baseName(root))) {
    // The root itself is the one entry: its path relative to itself is ".".
    files.push_back(".");
  }
  // Per-directory order is not full-path byte order: walk yields a/b.go before a.go because the
  // name a sorts before a.go, but '.' (0x2E) sorts before '/' (0x2F), so this sort puts a.go
  // first.
  std::sort(files.begin(), files.end());
  Sha256 h;
  for (const auto& rel : files) {
    std::string path = rel == "." ? root : base::joinPath(root, rel);
    auto content = sys::readFile(path);
    if (!content) return fail(content.error());
    // The decimal size between NUL separators keeps entries apart: a.go holding 10 bytes adds
    // a.go, NUL, 10, NUL, then those 10 bytes.
    h.update(rel);
    h.update(std::string_view("\0", 1));
    h.update(std::to_string(content->size()));
    h.update(std::string_view("\0", 1));
    h.update(*content);
  }
  return h.digest();
}

Result<std::string> DigestSkillDir(const std::string& skillDir) {
  return digestSkillDir(skillDir, legacySourceFilter, false);
}

Result<std::string> DigestSkillDirProfile(const std::string& skillDir, std::string_view profile) {
  // Only the exact profile string is accepted; case variants and the empty string are refused.
  if (profile != SkillSourceProfileV1) return failf("unknown skill source digest profile {}", base::quote(profile));
  std::string language = "go";
  // A skill.json that cannot be read, because it is absent or a directory, leaves the language as
  // go; one that reads but does not decode is an error.
  if (auto manifest = sys::readFile(base::joinPath(skillDir, "skill.json"))) {
    Manifest m;
    if (auto st = json::decode(*manifest, m); !st) return fail(wrapf(st.error(), "read source profile language"));
    // A null or absent language leaves the field empty and so keeps go.
    if (!m.Language.empty()) language = m.Language;
  }
  return digestSkillDir(skillDir, completeSkillSourceV1(language), true);
}

}  // namespace zskill::protocol
