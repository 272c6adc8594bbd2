/*
 * Creates the starter files of a new skill in one of four languages, and provides the init verb
 * that drives this. `scaffoldSkill` checks the language, the --sdk flag and the directory name,
 * and requires a description unless SKILL.md already exists. It then pins the current runtime for
 * go and rust, builds the file map from `scaffoldFiles` plus SKILL.md and two fixtures, and writes
 * only the files that are not already present. Afterwards it prepares dependencies through the
 * assignable `prepareGoScaffold` and `prepareRustScaffold` hooks, reads SKILL.md back to validate
 * it, and prints next steps. `scaffoldCommand` chooses the launcher written into SKILL.md,
 * preferring a repository-local runtime when the directory lies in its repository.
 */
#include "cmd/zskill/scaffold.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "cmd/zskill/launcher.h"
#include "cmd/zskill/localruntime.h"
#include "cmd/zskill/root.h"
#include "cmd/zskill/skillmeta.h"
#include "cmd/zskill/version.h"
#include "internal/base/path.h"
#include "internal/flag/flag.h"
#include "internal/sys/file.h"
#include "internal/sys/process.h"

namespace zskill::cmd {

namespace {

// Starter texts. The program asks "confirm-start"; "yes" ends blocked, anything else refused.

constexpr std::string_view kMainGo =
    "func main() {\n"
    "\tzelvo.Main(func(ctx *zelvo.Context) (zelvo.Outcome, error) {\n"
    "\t\tanswer := ctx.AskUser(\"confirm-start\", \"Ready to start?\")\n"
    "\t\tif answer != \"yes\" {\n"
    "\t\t\treturn zelvo.Outcome{}, ctx.Refused(\"user declined to start\")\n"
    "\t\t}\n"
    "\t\treturn zelvo.Outcome{}, ctx.Blocked(\"replace the starter workflow and fixture before testing\")\n"
    "\t})\n"
    "}\n";

// Laid out as rustfmt writes it and without unused imports, so that the starter passes the cargo fmt and clippy
// checks that doctor's validate line names.
constexpr std::string_view kMainRs =
    "use zelvoskill::{define_skill, Context, SkillResult};\n"
    "\n"
    "fn program(ctx: &mut Context) -> SkillResult {\n"
    "    let answer = ctx.ask_user(\n"
    "        \"confirm-start\",\n"
    "        \"Ready to start?\",\n"
    "        &[(\"yes\", \"Yes\"), (\"no\", \"No\")],\n"
    "    );\n"
    "    if answer != \"yes\" {\n"
    "        return Err(ctx.refused(\"user declined to start\"));\n"
    "    }\n"
    "    Err(ctx.blocked(\"replace the starter workflow and fixture before testing\"))\n"
    "}\n"
    "\n"
    "fn main() {\n"
    "    define_skill(program);\n"
    "}\n";

// Keeps the cargo build directory and the .zelvo directory out of version control.
constexpr std::string_view kRustGitignore = "target/\n.zelvo/\n";

constexpr std::string_view kMainPy =
    "from zelvoskill import define_skill\n"
    "\n"
    "def program(ctx):\n"
    "    answer = ctx.ask_user(\"confirm-start\", \"Ready to start?\", options=[{\"value\": \"yes\"}, {\"value\": "
    "\"no\"}])\n"
    "    if answer != \"yes\":\n"
    "        ctx.refused(\"user declined to start\")\n"
    "    ctx.blocked(\"replace the starter workflow and fixture before testing\")\n"
    "\n"
    "define_skill(program)\n";

constexpr std::string_view kMainTs =
    "import { defineSkill } from \"@halvorn/zelvo\"\n"
    "\n"
    "defineSkill((ctx) => {\n"
    "  const answer = ctx.askUser(\"confirm-start\", \"Ready to start?\", [\n"
    "    { value: \"yes\" }, { value: \"no\" }\n"
    "  ])\n"
    "  if (answer !== \"yes\") ctx.refused(\"user declined to start\")\n"
    "  ctx.blocked(\"replace the starter workflow and fixture before testing\")\n"
    "})\n";

// Keyed by the question id "confirm-start" that every starter program asks.
constexpr std::string_view kFixtureResponses =
    "{\n"
    "  \"confirm-start\": {\"value\": \"yes\"}\n"
    "}\n";

// An empty test plan: no setup or teardown steps and no actions after responses.
constexpr std::string_view kFixtureTest =
    "{\n"
    "  \"version\": 1,\n"
    "  \"setup\": [],\n"
    "  \"after_response\": {},\n"
    "  \"teardown\": []\n"
    "}\n";

std::string skillDocument(std::string_view name, std::string_view description, std::string_view launcher,
                          std::string_view arg) {
  // Name and launcher are inserted as given, while the description is trimmed and passed through
  // `yamlString` for the front matter. The launcher and its directory argument appear on both the
  // run line and the respond line.
  return fmt::format(
      "---\n"
      "name: {}\n"
      "description: {}\n"
      "---\n"
      "\n"
      "Run:\n"
      "\n"
      "    {} run {}\n"
      "\n"
      "Follow each returned operation exactly. Answer it directly:\n"
      "\n"
      "\t{} respond <run-id> --value <answer> --skill {}\n"
      "\n"
      "Do not skip an operation or invent a response.\n",
      name, yamlString(trimSpace(description)), launcher, arg, launcher, arg);
}

// Matching is exact and case-sensitive; `scaffoldSkill` lowercases and trims the option first.
bool isLanguage(std::string_view s) { return s == "typescript" || s == "python" || s == "go" || s == "rust"; }

// lstat: any entry of the name, a symbolic link included, counts as present. Errors other than absence returned.
Result<bool> present(const std::string& path) {
  struct stat st;
  // Used to decide whether a file is preserved, so a dangling link is kept instead of being
  // written through.
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(sys::pathError("lstat", path, errno));
}

// stat, following symbolic links, as for the files the run depends on.
Result<bool> existsFollowing(const std::string& path) {
  struct stat st;
  // Used for SKILL.md and Cargo.lock, where a link to an existing file counts as that file.
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(sys::pathError("stat", path, errno));
}

Status writeNewFile(const std::string& path, std::string_view content) {
  // Parent directories are created first, with mode 0755.
  if (auto st = sys::mkdirAll(base::dirName(path), 0755); !st) return st;
  // O_NOFOLLOW makes the open fail when the final component is a symbolic link, instead of writing
  // to the link's target.
  auto file = sys::File::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
  if (!file) return fail(file.error());
  if (auto st = file->writeAll(content); !st) return st;
  // The result of close is returned, so an error reported at close is not lost.
  return file->close();
}

Status runPassThrough(std::vector<std::string> argv, std::string dir) {
  sys::ProcessSpec proc;
  proc.argv = std::move(argv);
  proc.dir = std::move(dir);
  proc.stdoutMode = sys::Output::PassThrough;
  // The child's output goes straight to this process's descriptors 1 and 2.
  proc.stdoutFd = 1;
  proc.stderrMode = sys::Output::PassThrough;
  proc.stderrFd = 2;
  auto res = sys::run(proc);
  // Failing to start the process is returned as that error; otherwise the child's exit status is
  // the result.
  if (!res) return fail(res.error());
  return res->status;
}

Status defaultPrepareGo(const std::string& dir) {
  // "go mod tidy" runs in the skill directory and completes the module's dependency files.
  if (auto st = runPassThrough({"go", "mod", "tidy"}, dir); !st)
    return fail(Error::wrap("prepare Go scaffold dependencies", st.error()));
  return {};
}

Status defaultPrepareRust(const std::string& dir) {
  // The manifest is named by an explicit path, so cargo's working directory is not the skill
  // directory.
  if (auto st = runPassThrough({"cargo", "generate-lockfile", "--manifest-path", base::joinPath(dir, "Cargo.toml")},
                               "");
      !st)
    return fail(Error::wrap("prepare Rust scaffold dependencies", st.error()));
  return {};
}

// A TypeScript skill's package.json is in the skill directory itself: npm is pointed at it (the directory as typed,
// already quoted) and told not to fetch a registry package of the name while nothing is installed there.
std::string defaultLauncher(std::string_view language, std::string_view quotedDir) {
  // For example, `defaultLauncher("typescript", "skills/demo")` gives "npm --prefix skills/demo
  // exec --no -- zskill".
  if (language == "typescript") return fmt::format("npm --prefix {} exec --no -- zskill", quotedDir);
  if (language == "python") return "python -m zelvoskill";
  return "zskill";
}

}  // namespace

// Assignable hooks, so that callers can replace the dependency step that runs go or cargo.
std::function<Status(const std::string& dir)> prepareGoScaffold = defaultPrepareGo;
std::function<Status(const std::string& dir)> prepareRustScaffold = defaultPrepareRust;

std::string defaultLanguage() {
  const char* v = std::getenv("ZELVO_LANGUAGE");
  // An unset or blank ZELVO_LANGUAGE gives "go". The value is not lowercased here; `scaffoldSkill`
  // does that.
  std::string_view trimmed = v ? trimSpace(v) : std::string_view();
  return trimmed.empty() ? std::string("go") : std::string(trimmed);
}

std::map<std::string, std::string> scaffoldFiles(std::string_view name, std::string_view language,
                                                 std::string_view sdkPath) {
  // The package version is pinned in every manifest: cargo gets an exact "=" requirement, pip
  // "==", npm the bare version and go.mod a "v" prefix.
  const std::string v = packageVersion();
  std::map<std::string, std::string> files;
  // Any language other than rust, python or typescript falls through to go.
  if (language == "rust") {
    files[".gitignore"] = kRustGitignore;
    files["Cargo.toml"] = fmt::format(
        "[package]\n"
        "name = {}\n"
        "version = \"0.1.0\"\n"
        "edition = \"2021\"\n"
        "\n"
        "[dependencies]\n"
        "zelvoskill = {{ version = \"={}\" }}\n"
        "serde_json = \"1\"\n",
        yamlString(name), v);
    files["src/main.rs"] = kMainRs;
    // The run command builds and runs the binary that bears the skill's name, with cargo's own
    // output quietened.
    files["skill.json"] = fmt::format(
        "{{\"version\":1,\"zelvo_version\":{},\"language\":\"rust\",\"run\":[\"cargo\",\"run\",\"--quiet\",\"--bin\","
        "{}]}}\n",
        yamlString(v), yamlString(name));
  } else if (language == "python") {
    files["main.py"] = kMainPy;
    files["requirements.txt"] = fmt::format("zelvoskill=={}\n", v);
    files["skill.json"] = fmt::format(
        "{{\"version\":1,\"zelvo_version\":{},\"language\":\"python\",\"run\":[\"python\",\"main.py\"]}}\n",
        yamlString(v));
  } else if (language == "typescript") {
    files["main.ts"] = kMainTs;
    files["package.json"] = fmt::format(
        "{{\n"
        "  \"private\": true,\n"
        "  \"type\": \"module\",\n"
        "  \"dependencies\": {{ \"@halvorn/zelvo\": \"{}\" }}\n"
        "}}\n",
        v);
    files["skill.json"] = fmt::format(
        "{{\"version\":1,\"zelvo_version\":{},\"language\":\"typescript\",\"run\":[\"node\",\"main.ts\"]}}\n",
        yamlString(v));
  } else {
    // The module is named after the skill and requires the runtime module at the package version.
    std::string mod = fmt::format("module {}\n\ngo 1.26.5\n\nrequire {} v{}\n", name, kRuntimeModulePath, v);
    // With --sdk, a replace directive points the runtime module at that file-system path.
    if (!sdkPath.empty()) mod += fmt::format("\nreplace {} => {}\n", kRuntimeModulePath, sdkPath);
    files["go.mod"] = std::move(mod);
    files["main.go"] = fmt::format("package main\n\nimport \"{}\"\n\n{}", runtimeSDKPackage(), kMainGo);
    // -mod=readonly makes "go run" fail rather than edit go.mod.
    files["skill.json"] = fmt::format(
        "{{\"version\":1,\"zelvo_version\":{},\"language\":\"go\",\"run\":[\"go\",\"run\",\"-mod=readonly\",\".\"]}}"
        "\n",
        yamlString(v));
  }
  return files;
}

// Returns the launcher and the quoted directory argument. typescript and python always get the
// plain pair, the default launcher with the directory as typed.
std::pair<std::string, std::string> scaffoldCommand(std::string_view language, const std::string& dir) {
  const std::string_view os = targetOS();
  const std::string arg = shellQuoteForPlatform(dir, os);
  std::pair<std::string, std::string> plain{defaultLauncher(language, arg), arg};
  if (language != "go" && language != "rust") return plain;
  std::string root;
  // A root recognised from the launcher path is used without verification. A root found by
  // searching for .git is used only if the runtime under it verifies for the current runtime
  // version and this language.
  if (auto runtimeRoot = repositoryRootFromLocalRuntime()) {
    root = *runtimeRoot;
  } else {
    auto found = findRepoRoot(dir, "");
    if (!found) return plain;
    auto abs = base::absPath(*found);
    if (!abs) return plain;
    root = *abs;
    if (!verifyLocalRuntime(localRuntimePath(root), runtimeVersion(), language)) return plain;
  }
  auto absDir = base::absPath(dir);
  // The directory must lie inside the root. For example, root /repo and dir /repo/skills/demo give
  // the argument "skills/demo", plus a launcher for the runtime path relative to /repo. Any
  // failure on the way returns the plain pair without an error.
  if (!absDir || !base::within(root, *absDir)) return plain;
  auto relRuntime = base::relPath(root, localRuntimePath(root));
  auto relDir = base::relPath(root, *absDir);
  if (!relRuntime || !relDir) return plain;
  return {repositoryRuntimeLauncher(*relRuntime, os), shellQuoteForPlatform(*relDir, os)};
}

Status scaffoldSkill(const std::string& dir, std::string_view languageOption, std::string_view sdkPath,
                     std::string_view description, IO& io) {
  // Trimmed and lowercased, so " Go " is accepted as "go".
  const std::string language = lowerCase(trimSpace(languageOption));
  if (!isLanguage(language))
    return failf("unsupported language {}; choose typescript, python, go, or rust", base::quote(language));
  if (!sdkPath.empty() && language != "go") return failf("--sdk is only valid with --language go");
  // The name is the last component of the cleaned path, so "skills/demo/" gives "demo".
  const std::string name = base::baseName(base::cleanPath(dir));
  if (!matchesSkillName(name) || name.size() > kMaxSkillNameLength)
    return failf("skill directory name must match [a-z0-9]+(-[a-z0-9]+)* and be at most 64 characters");
  auto hasSkillDoc = existsFollowing(base::joinPath(dir, "SKILL.md"));
  if (!hasSkillDoc) return fail(hasSkillDoc.error());
  // A new SKILL.md is written with the description, so it is required only when no SKILL.md
  // exists; an existing one is preserved and the description is unused.
  if (!*hasSkillDoc && trimSpace(description).empty())
    return failf(
        "--description is required for a new skill; describe what it does and when an agent should use it");

  if (language == "go" || language == "rust") {
    // Pinning happens before any file is written, so a pin failure leaves the directory unchanged.
    if (auto st = pinCurrentRuntime(dir, io.out); !st) return st;
  }
  const auto [launcher, arg] = scaffoldCommand(language, dir);
  auto files = scaffoldFiles(name, language, sdkPath);
  // `scaffoldFiles` never produces these three keys, so they are added for every language.
  files["SKILL.md"] = skillDocument(name, description, launcher, arg);
  files["fixtures/responses.json"] = kFixtureResponses;
  files["fixtures/test.json"] = kFixtureTest;

  // Files are written one at a time in map key order; an error returns at once, and files already
  // written stay.
  for (const auto& [rel, content] : files) {
    const std::string path = base::joinPath(dir, rel);
    auto exists = present(path);
    if (!exists) return fail(exists.error());
    // Existing entries are reported and kept, so init can be run again over a partly scaffolded
    // directory.
    if (*exists) {
      io.out << "init: " << rel << " exists, preserved\n";
      continue;
    }
    if (auto st = writeNewFile(path, content); !st) return st;
  }

  // go dependencies are prepared on every run, while a rust lockfile is generated only when none
  // exists.
  if (language == "go") {
    if (auto st = prepareGoScaffold(dir); !st) return st;
  } else if (language == "rust") {
    auto lock = existsFollowing(base::joinPath(dir, "Cargo.lock"));
    if (!lock) return fail(lock.error());
    if (!*lock) {
      if (auto st = prepareRustScaffold(dir); !st) return st;
    }
  }
  // SKILL.md is read back whether it was just written or preserved, so a malformed existing one
  // fails init after the other files are in place.
  if (auto meta = readSkillMetadata(dir); !meta) return fail(Error::wrap("validate SKILL.md", meta.error()));

  io.out << fmt::format("init: {} skill {} scaffolded in {}\n", language, base::quote(name), dir)
         << "next: replace the starter program and fixtures with the described workflow\n"
         << fmt::format("test: {} doctor {} --test\n", launcher, arg)
         << fmt::format("then: {} register {}\n", launcher, arg);
  return {};
}

Status cmdInit(const Args& args, IO& io) {
  flag::FlagSet fs("init", flag::ErrorMode::Exit, io.err);
  const std::string& sdk =
      fs.stringOption("sdk", "", "filesystem path to the zelvo module (written as a go.mod replace directive)");
  const std::string& language =
      fs.stringOption("language", defaultLanguage(), "workflow language: typescript, python, go, or rust");
  const std::string& description =
      fs.stringOption("description", "", "what the skill does and when an agent should use it");
  if (auto st = flag::parseOnePositional(fs, args); !st) return st;
  if (fs.args().size() != 1) return failf("init takes exactly one directory");
  return scaffoldSkill(fs.args()[0], language, sdk, description, io);
}

}  // namespace zskill::cmd
