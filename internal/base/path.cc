/*
 * Provides lexical operations on slash-separated paths. cleanPath normalizes a path, and joinPath,
 * dirName, absPath, relPath and within all pass their results through it. Only absPath looks at
 * the process, to read the working directory; the rest work on the text alone.
 */
#include "internal/base/path.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace zskill::base {

// Copies elements into out one by one; dotdot marks the prefix of out that a ".." may not remove
// (the root slash, or a leading run of ".." elements). For example, "a/./b/../../../c" becomes
// "a", then "a/b", then "a", then "", then ".." with dotdot=2, and finally "../c".
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // Removes the last element and the separator before it, but never goes into the fixed
      // prefix: "/.." stays "/" because dotdot is 1.
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        // Drop the separator that led to the removed element.
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A separator is added only when out already holds an element, so a rooted path never starts
      // with "//".
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  // A path whose elements all cancel, such as "a/..", leaves out empty and gives ".".
  if (out.empty()) return ".";
  return out;
}

bool isAbsPath(std::string_view path) { return !path.empty() && path[0] == '/'; }

// The joined text is cleaned, so "a" joined with "../b" gives "b"; the result is empty only when
// both inputs are empty.
std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string s(a);
  s.push_back('/');
  s += b;
  return cleanPath(s);
}

// Trailing slashes are removed before taking the last element, so "a/b/" gives "b" and "///" gives
// "/".
std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  const auto slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

// Keeps everything up to the last slash and cleans it, so "a/b/" gives "a/b", "/a" gives "/", and
// a path with no slash gives ".".
std::string dirName(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return cleanPath(path.substr(0, slash + 1));
}

// The getcwd buffer doubles on ERANGE until the directory name fits; any other errno fails.
Result<std::string> absPath(std::string_view path) {
  if (isAbsPath(path)) return cleanPath(path);
  std::vector<char> buf(4096);
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return failf("getwd: {}", std::strerror(errno));
    buf.resize(buf.size() * 2);
  }
  return joinPath(buf.data(), path);
}

// Skips the elements both cleaned paths share, then climbs once per remaining base element and
// descends into the rest of the target. For base "a/b/c" and target "a/x", the paths differ at
// "b", base has 2 elements left, and the result is "../../x".
Result<std::string> relPath(std::string_view basePath, std::string_view targetPath) {
  std::string base = cleanPath(basePath);
  std::string targ = cleanPath(targetPath);
  if (targ == base) return std::string(".");
  auto cannot = [&]() -> Result<std::string> {
    return failf("Rel: can't make {} relative to {}", targetPath, basePath);
  };
  // "." becomes empty so it counts as having no elements in the walk below.
  if (base == ".") base.clear();
  if (targ == ".") targ.clear();
  const bool baseSlashed = !base.empty() && base[0] == '/';
  const bool targSlashed = !targ.empty() && targ[0] == '/';
  // A rooted path and a relative path have no common starting point.
  if (baseSlashed != targSlashed) return cannot();
  // Position base[b0:bi] and targ[t0:ti] at the first differing elements.
  const std::size_t bl = base.size(), tl = targ.size();
  std::size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  while (true) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    // The loop always ends here because equal cleaned paths returned early, so some pair of
    // elements differs.
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // If base goes up where the paths part, the name needed to come back down is unknown.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return cannot();
  if (b0 != bl) {
    // Base elements left: go up before going down.
    std::size_t seps = 0;
    for (std::size_t i = b0; i < bl; ++i) seps += base[i] == '/';
    std::string out = "..";
    for (std::size_t i = 0; i < seps; ++i) out += "/..";
    if (t0 != tl) {
      out.push_back('/');
      out += targ.substr(t0);
    }
    return out;
  }
  return targ.substr(t0);
}

// True when child is parent itself (relPath gives ".") or lies below it; false when relPath fails
// or the relative path starts by going up. A name such as "..x" still counts as inside.
bool within(std::string_view parent, std::string_view child) {
  auto rel = relPath(parent, child);
  if (!rel) return false;
  return !(*rel == ".." || rel->starts_with("../"));
}

}  // namespace zskill::base
