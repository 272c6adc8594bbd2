/*
 * Builds the generated adapter SKILL.md for a workflow and decides whether an adapter path may be
 * written. renderAdapter embeds an ownership marker made of kAdapterMarkerPrefix, the source path
 * and ";", and generatedSource and ownedBy both look for that same shape, so the three must stay
 * in step. writeGeneratedAdapter first asks generatedAdapterStatus, which reads the existing file
 * and checks ownership and equality. It refuses a conflict, skips an unchanged file, and otherwise
 * creates the directory and replaces the file by rename.
 */
#include "cmd/zskill/adapters.h"

#include <fmt/format.h>

#include "cmd/zskill/launcher.h"
#include "cmd/zskill/localruntime.h"
#include "cmd/zskill/skillmeta.h"
#include "cmd/zskill/version.h"
#include "internal/base/path.h"
#include "internal/sys/file.h"
#include "internal/sys/publish.h"

namespace zskill::cmd {

namespace {

// Exact, case-sensitive match: only "go" and "rust" get the repository-runtime text, and every
// other value, including an empty one, gets the launcher text.
bool repositoryRuntimeLanguage(std::string_view language) { return language == "go" || language == "rust"; }

}  // namespace

// The source is shell-quoted only inside commands. It appears raw in the marker and between
// backticks, so ownedBy can match it byte for byte. In the Go and Rust branch the launcher
// argument is never read.
std::string renderAdapter(std::string_view name, std::string_view description, std::string_view source,
                          std::string_view digest, std::string_view launcher, std::string_view language) {
  const std::string quoted = shellQuote(source);
  const std::string desc = yamlString(description);
  const std::string version = runtimeVersion();
  std::string out;
  out += fmt::format("---\nname: {}\ndescription: {}\n---\n\n", name, desc);
  // The ";" written right after the source ends the marker. ownedBy needs it to tell "skills/a"
  // from "skills/ab", and generatedSource reads the source up to it.
  out += fmt::format("{}{}; digest: {}; version: {} -->\n\n", kAdapterMarkerPrefix, source, digest, version);
  out += fmt::format("This adapter exposes the canonical Zelvo workflow at `{}`.\n", source);
  if (repositoryRuntimeLanguage(language)) {
    out += "Read its SKILL.md, then run from the repository root.\n\n";
    out += "On macOS or Linux, if .zelvo/bin/zskill is missing, run:\n\n";
    out += fmt::format("    {}\n\n", localRuntimeInstallCommandFor(language, version, "linux"));
    out += "Then start or resume the workflow with .zelvo/bin/zskill.\n\n";
    out += "On Windows PowerShell, if .zelvo\\bin\\zskill.exe is missing, run:\n\n";
    out += fmt::format("    {}\n\n", localRuntimeInstallCommandFor(language, version, "windows"));
    out += "Then start or resume the workflow with .\\.zelvo\\bin\\zskill.exe.\n\n";
    out += "Start the workflow:\n\n";
    out += fmt::format("    .zelvo/bin/zskill run {}\n\n", quoted);
    out += "On Windows PowerShell use:\n\n";
    out += fmt::format("    .\\.zelvo\\bin\\zskill.exe run {}\n\n", quoted);
    out += "If installation was required, retry the matching run command above.\n";
    out += "Follow each returned operation exactly. Answer each operation directly with\n";
    out += "the same launcher:\n\n";
    out += fmt::format("    <launcher> respond <run-id> --value <answer> --skill {}\n\n", quoted);
    out += "For structured agent results, use --result-json instead of --value.\n\n";
  } else {
    out += "Read its SKILL.md, then run from the repository root:\n\n";
    out += fmt::format("    {} run {}\n\n", launcher, quoted);
    out += "\tFollow each returned operation exactly. Answer each operation directly:\n\n";
    out += fmt::format("\t    {} respond <run-id> --value <answer> --skill {}\n\n", launcher, quoted);
    out += "\tFor structured agent results, use --result-json instead of --value.\n\n";
  }
  out += "Do not skip an operation or invent its response.\n";
  return out;
}

// Only the first marker counts. A source that itself contains ";" is read back only up to that
// character. For example, "...source: skills/a; digest: d" gives "skills/a", and an empty source
// before ";" gives "".
std::string generatedSource(std::string_view text) {
  const auto at = text.find(kAdapterMarkerPrefix);
  if (at == std::string_view::npos) return "";
  const std::string_view rest = text.substr(at + kAdapterMarkerPrefix.size());
  const auto semi = rest.find(';');
  if (semi == std::string_view::npos) return "";
  return std::string(rest.substr(0, semi));
}

// The search covers the whole text, not a fixed line. The trailing ";" stops a source from
// matching a longer one that shares its prefix: "source: skills/a;" is not found in a text marked
// "source: skills/ab;".
bool ownedBy(std::string_view text, std::string_view source) {
  const std::string marker = std::string(kAdapterMarkerPrefix) + std::string(source) + ";";
  return text.find(marker) != std::string_view::npos;
}

// Absence is the only read error turned into a status. Any other read failure, such as the path
// being a directory, is returned. A text without this source's marker is a conflict, even when it
// is otherwise identical to content. Byte-equal text is unchanged, and anything else is updated.
Result<std::string> generatedAdapterStatus(const std::string& path, std::string_view source,
                                           std::string_view content) {
  auto text = sys::readFile(path);
  if (!text) {
    if (text.error().kind() == ErrorKind::NotExist) return std::string(kAdapterAdded);
    return fail(std::move(text.error()));
  }
  if (!ownedBy(*text, source)) return std::string(kAdapterConflict);
  if (*text == content) return std::string(kAdapterUnchanged);
  return std::string(kAdapterUpdated);
}

Result<std::string> writeGeneratedAdapter(const std::string& path, std::string_view source,
                                          std::string_view content) {
  auto status = generatedAdapterStatus(path, source, content);
  if (!status) return status;
  // A conflict becomes an error, so a file without this source's marker is never replaced.
  if (*status == kAdapterConflict)
    return failf("refusing to overwrite user-owned or differently sourced adapter {}", path);
  // Returns before any directory is created or any file is written, so an unchanged adapter keeps
  // its file and inode.
  if (*status == kAdapterUnchanged) return status;
  // Parent directories are created first, because writeReplace publishes into the adapter's own
  // directory. A file standing where a directory should be makes this step fail.
  if (auto st = sys::mkdirAll(base::dirName(path), 0755); !st) return fail(std::move(st.error()));
  // Temporary files use kAdapterTempPrefix, the name the tests scan for leftovers. The file gets
  // mode 0644, and durable false skips flushing to stable storage.
  sys::ReplaceOptions options{.tempPrefix = std::string(kAdapterTempPrefix), .mode = 0644, .durable = false};
  if (auto st = sys::writeReplace(path, content, options); !st) return fail(std::move(st.error()));
  return status;
}

}  // namespace zskill::cmd
