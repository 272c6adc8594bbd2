/*
 * Plans, shows, confirms and applies the install of the workflow-builder skill into a project.
 * makeBootstrapPlan settles the root, language, agents, rendered files and adapter paths, and
 * preflights every target path. printBootstrapPlan then shows what will be written and run.
 * cmdBootstrap asks for confirmation, then applyBootstrapPlan writes the profile, the builder
 * files and, for go and rust, the pinned runtime. runBootstrapOperations then runs the dependency
 * command, doctor, register and doctor again through the replaceable hooks at namespace scope. The
 * plan must come first because apply and the operations only read it, and the files must exist
 * before doctor checks them.
 */
#include "cmd/zskill/bootstrap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "cmd/zskill/adapters.h"
#include "cmd/zskill/agent_select.h"
#include "cmd/zskill/builder_skill.h"
#include "cmd/zskill/localruntime.h"
#include "cmd/zskill/root.h"
#include "cmd/zskill/skillmeta.h"
#include "cmd/zskill/version.h"
#include "internal/base/path.h"
#include "internal/base/quote.h"
#include "internal/flag/flag.h"
#include "internal/json/record.h"
#include "internal/sys/file.h"
#include "internal/sys/process.h"
#include "internal/sys/publish.h"
#include "internal/sys/temp.h"

namespace zskill::cmd {

namespace {

// The languages and their marker files, in detection order.
struct languageMarkers {
  std::string_view language;
  std::vector<std::string_view> files;
};

// Every language with at least one marker present is collected, so this order only decides the
// order of names in the "multiple languages" error.
const std::vector<languageMarkers>& bootstrapLanguageMarkers() {
  static const std::vector<languageMarkers> markers = {
      {"typescript", {"package.json", "package-lock.json", "pnpm-lock.yaml", "yarn.lock"}},
      {"python", {"pyproject.toml", "requirements.txt", "uv.lock"}},
      {"rust", {"Cargo.toml", "Cargo.lock"}},
      {"go", {"go.mod", "go.work"}},
  };
  return markers;
}

bool supportedLanguage(std::string_view language) {
  return language == "typescript" || language == "python" || language == "go" || language == "rust";
}

// Go and rust builders run through the runtime pinned under the repository's .zelvo directory,
// unlike typescript and python.
bool repositoryRuntimeLanguage(std::string_view language) { return language == "go" || language == "rust"; }

// Any language other than typescript or python, including go and rust, gets "repository-runtime".
std::string launcherProfileFor(std::string_view language) {
  if (language == "typescript") return "typescript-npm";
  if (language == "python") return "python-uvx";
  return "repository-runtime";
}

// The lock file the dependency command leaves in the builder directory; empty for python.
std::string_view dependencyLockFile(std::string_view language) {
  if (language == "typescript") return "package-lock.json";
  if (language == "go") return "go.sum";
  if (language == "rust") return "Cargo.lock";
  return "";
}

// The part of builder.json that proves a generated builder.
struct builderOwnership {
  std::string Language;

  // Only the "language" key is mapped to a field.
  static const json::Fields<builderOwnership>& jsonFields() {
    static const json::Fields<builderOwnership> f{json::field("language", &builderOwnership::Language)};
    return f;
  }
};

// The recorded language of an existing builder, or empty when builder.json is unreadable, not an object with a
// text language, or names none.
std::string recordedBuilderLanguage(const std::string& builderDir) {
  auto text = sys::readFile(base::joinPath(builderDir, "builder.json"));
  if (!text) return "";
  auto value = json::parse(*text);
  if (!value || value->kind != json::Kind::Object) return "";
  builderOwnership owner;
  if (auto st = json::decodeValue(*text, *value, owner); !st) return "";
  return owner.Language;
}

// Whether an owned builder exists at builderDir for language; refusals for everything else.
Result<bool> builderOwnedFor(const std::string& builderDir, const std::string& language) {
  struct stat info {};
  if (::stat(builderDir.c_str(), &info) != 0) {
    Error err = sys::pathError("stat", builderDir, errno);
    if (err.is(ErrorKind::NotExist)) return false;
    return fail(std::move(err));
  }
  if (!S_ISDIR(info.st_mode)) return failf("workflow-builder path is not a directory: {}", builderDir);
  auto skill = sys::readFile(base::joinPath(builderDir, "SKILL.md"));
  if (!skill || skill->find(kBuilderOwnershipMarker) == std::string::npos)
    return failf("refusing to overwrite user-owned directory {}", builderDir);
  const std::string recorded = recordedBuilderLanguage(builderDir);
  if (recorded.empty())
    return failf("refusing to update workflow builder with missing or invalid ownership metadata: {}", builderDir);
  if (recorded != language)
    return failf("workflow builder already uses {}; remove the generated builder before selecting {}", recorded,
                 language);
  return true;
}

std::string joinWords(const std::vector<std::string>& words, std::string_view sep = " ") {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += sep;
    out += w;
  }
  return out;
}

// One line of at most 64 KiB from in, without its line feed; none at the end of input, on a read failure or
// for a longer line.
std::optional<std::string> readAnswerLine(std::istream& in) {
  constexpr std::size_t kMaxLine = 64 * 1024;
  std::string line;
  char c = 0;
  bool ended = false;
  while (in.get(c)) {
    if (c == '\n') {
      ended = true;
      break;
    }
    line.push_back(c);
    // The check is >=, so a line of exactly 65536 characters with no line feed yet is already
    // rejected.
    if (line.size() >= kMaxLine) return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  if (!ended && line.empty()) return std::nullopt;
  return line;
}

// A failure to start the program is returned as the run error. Otherwise the child's own exit
// status is returned as the result.
Status defaultRunBootstrapCommand(const std::string& dir, const std::string& program,
                                  const std::vector<std::string>& args) {
  sys::ProcessSpec proc;
  proc.argv.push_back(program);
  proc.argv.insert(proc.argv.end(), args.begin(), args.end());
  proc.dir = dir;
  proc.stdoutMode = sys::Output::PassThrough;
  proc.stderrMode = sys::Output::PassThrough;
  auto result = sys::run(proc);
  if (!result) return fail(std::move(result.error()));
  return result->status;
}

// Builds the argument list as builderDir, --root root, --test, then one --agent per id, and calls
// cmdDoctor in the same process.
Status defaultRunBootstrapDoctor(const std::string& builderDir, const std::string& root,
                                 const std::vector<std::string>& agentIDs, IO& io) {
  Args args = {builderDir, "--root", root, "--test"};
  for (const auto& id : agentIDs) {
    args.push_back("--agent");
    args.push_back(id);
  }
  return cmdDoctor(args, io);
}

}  // namespace

// The default hooks. Replacing them changes how cmdBootstrap runs commands and doctor without
// touching the plan.
std::function<Status(const std::string&, const std::string&, const std::vector<std::string>&)> runBootstrapCommand =
    defaultRunBootstrapCommand;
std::function<Status(const std::string&, const std::string&, const std::vector<std::string>&, IO&)>
    runBootstrapDoctor = defaultRunBootstrapDoctor;
// Null means cmdBootstrap reads the answer from io.in.
std::istream* confirmationInput = nullptr;

// A marker counts when stat succeeds, whatever the file type, and each language is counted once on
// its first marker found. For example, package.json together with go.mod gives "multiple project
// languages detected (typescript, go)".
Result<std::string> detectBootstrapLanguage(const std::string& dir) {
  std::vector<std::string> present;
  for (const auto& lang : bootstrapLanguageMarkers()) {
    for (std::string_view file : lang.files) {
      struct stat info {};
      if (::stat(base::joinPath(dir, file).c_str(), &info) == 0) {
        present.emplace_back(lang.language);
        break;
      }
    }
  }
  if (present.size() == 1) return present.front();
  if (present.empty()) return failf("cannot detect a project language; pass --language typescript, python, rust, or go");
  return failf("multiple project languages detected ({}); pass --language explicitly", joinWords(present, ", "));
}

// Checks that the path is inside the root, then that it may be written there. An existing readable
// file passes only when the builder is already owned. An absent file passes, and any other read
// error is returned.
Status preflightBootstrapPath(const std::string& root, const std::string& path, bool builderExists) {
  if (!within(root, path)) return failf("bootstrap path escapes repository: {}", path);
  if (auto st = ensureContainedWrite(root, path); !st) return st;
  auto text = sys::readFile(path);
  if (text) {
    if (builderExists) return {};
    return failf("refusing to overwrite user-owned file {}", path);
  }
  if (text.error().is(ErrorKind::NotExist)) return {};
  return fail(std::move(text.error()));
}

Status preflightBootstrapAdapter(const std::string& root, const std::string& path) {
  if (auto st = ensureContainedWrite(root, path); !st) return st;
  auto text = sys::readFile(path);
  if (!text) {
    if (text.error().is(ErrorKind::NotExist)) return {};
    return fail(std::move(text.error()));
  }
  // The start of the ownership marker of the builder's own adapters.
  const std::string marker = std::string(kAdapterMarkerPrefix) + std::string(kBuilderSkillDir) + ";";
  if (text->find(marker) != std::string::npos) return {};
  return failf("refusing to overwrite user-owned agent skill {}", path);
}

Result<bootstrapPlan> makeBootstrapPlan(std::string_view rootOption, std::string_view languageOption,
                                        const std::vector<std::string>& agentIDs) {
  // The language option is trimmed and lowercased, so " Go " is treated as "go".
  std::string language = lowerCase(trimSpace(languageOption));
  auto cwd = currentDir();
  if (!cwd) return fail(std::move(cwd.error()));

  std::string root;
  // A found repository root wins. A failing explicit --root is fatal. Without a repository, the
  // current directory becomes the root, but only for typescript or python, which are detected from
  // the current directory when not given.
  if (auto found = findRepoRoot(*cwd, rootOption); found) {
    root = *found;
  } else if (!rootOption.empty()) {
    return fail(std::move(found.error()));
  } else {
    // Without a repository, TypeScript and Python builders live in the current directory.
    if (language.empty()) {
      auto detected = detectBootstrapLanguage(*cwd);
      if (!detected) return fail(std::move(detected.error()));
      language = *detected;
    }
    // Every other language, including an unsupported one, gets the repository-lookup error here
    // rather than the unsupported-language error below.
    if (language != "typescript" && language != "python") return fail(std::move(found.error()));
    root = *cwd;
  }
  auto resolved = resolveSymlinks(root);
  if (!resolved) return fail(wrapf(std::move(resolved.error()), "resolve repository root"));
  root = *resolved;

  // Still empty only when a repository root was found, so detection looks at the resolved root.
  if (language.empty()) {
    auto detected = detectBootstrapLanguage(root);
    if (!detected) return fail(std::move(detected.error()));
    language = *detected;
  }
  if (!supportedLanguage(language))
    return failf("unsupported language {}; choose typescript, python, go, or rust", base::quote(language));

  auto registry = loadAgentRegistry();
  if (!registry) return fail(std::move(registry.error()));
  auto agents = selectAgents(*registry, agentIDs, root);
  if (!agents) return fail(std::move(agents.error()));

  bootstrapPlan plan;
  plan.Root = root;
  plan.Language = language;
  plan.Agents = std::move(*agents);
  std::vector<std::string> ids;
  // ids and AdapterPaths follow the order of plan.Agents, one entry per agent.
  for (const auto& agent : plan.Agents) {
    ids.push_back(agent.ID);
    plan.AdapterPaths.push_back(adapterPath(root, agent, kBuilderSkillName));
  }
  plan.Profile.Version = 1;
  plan.Profile.ZelvoVersion = packageVersion();
  plan.Profile.Language = language;
  plan.Profile.LauncherProfile = launcherProfileFor(language);
  plan.Profile.Agents = ids;

  auto files = renderBootstrapSkill(language, plan.Profile);
  if (!files) return fail(std::move(files.error()));
  plan.Files = std::move(*files);
  plan.BuilderDir = base::joinPath(root, kBuilderSkillDir);

  // The profile, the ignore file and the pinned runtime all go under .zelvo.
  if (auto st = ensureLocalStateContained(root); !st) return fail(std::move(st.error()));
  // Ownership is decided once and applies to every builder file. A fresh install must therefore
  // find none of its files already present.
  auto owned = builderOwnedFor(plan.BuilderDir, language);
  if (!owned) return fail(std::move(owned.error()));
  for (const auto& [name, content] : plan.Files)
    if (auto st = preflightBootstrapPath(root, base::joinPath(plan.BuilderDir, name), *owned); !st)
      return fail(std::move(st.error()));
  for (const auto& path : plan.AdapterPaths)
    if (auto st = preflightBootstrapAdapter(root, path); !st) return fail(std::move(st.error()));
  return plan;
}

// The dependency command comes first for typescript, go and rust, and python has none. The doctor,
// register, doctor sequence is the same for all. For python with agents a and b this gives:
// doctor, register [a, b], doctor [a, b].
std::vector<bootstrapOperation> bootstrapOperations(const bootstrapPlan& plan) {
  std::vector<bootstrapOperation> ops;
  if (plan.Language == "typescript")
    ops.push_back({"command", plan.BuilderDir, "npm", {"install", "--ignore-scripts", "--no-audit", "--no-fund"}, {}});
  else if (plan.Language == "go")
    ops.push_back({"command", plan.BuilderDir, "go", {"mod", "tidy"}, {}});
  else if (plan.Language == "rust")
    ops.push_back({"command", plan.BuilderDir, "cargo", {"generate-lockfile"}, {}});
  std::vector<std::string> ids;
  for (const auto& agent : plan.Agents) ids.push_back(agent.ID);
  ops.push_back({"doctor", "", "", {}, {}});
  ops.push_back({"register", "", "", {}, ids});
  ops.push_back({"doctor", "", "", {}, ids});
  return ops;
}

// A command renders as "cd <dir> && <program> <args>" with the program left unquoted. The other
// kinds start with the .zelvo/bin launcher for go and rust, or "zskill" otherwise, then add the
// builder directory, --root, one --agent per id, and --test for doctor. All quoting follows the
// target OS.
std::string renderBootstrapOperation(const bootstrapOperation& op, const bootstrapPlan& plan) {
  const std::string_view os = targetOS();
  auto quote = [&](std::string_view word) { return shellQuoteForPlatform(word, os); };
  std::vector<std::string> words;
  if (op.kind == "command") {
    words = {"cd", quote(op.dir), "&&", op.name};
    for (const auto& a : op.args) words.push_back(quote(a));
    return joinWords(words);
  }
  words.push_back(repositoryRuntimeLanguage(plan.Language) ? repositoryRuntimeLauncher(".zelvo/bin/zskill", os)
                                                           : std::string("zskill"));
  words.push_back(quote(op.kind));
  words.push_back(quote(plan.BuilderDir));
  words.push_back(quote("--root"));
  words.push_back(quote(plan.Root));
  for (const auto& id : op.agents) {
    words.push_back(quote("--agent"));
    words.push_back(quote(id));
  }
  if (op.kind == "doctor") words.push_back(quote("--test"));
  return joinWords(words);
}

// The builder files, the lock file, the profile, the .zelvo ignore file, the pinned runtime for go
// and rust, and the adapters are sorted together. Each is printed relative to the root, or as an
// absolute path when relPath fails. Duplicate adapter paths appear twice.
void printBootstrapPlan(const bootstrapPlan& plan, std::ostream& out) {
  out << fmt::format("helper install plan: language={} root={}\n", plan.Language, plan.Root);
  std::vector<std::string> paths;
  for (const auto& [name, content] : plan.Files) paths.push_back(base::joinPath(plan.BuilderDir, name));
  if (std::string_view lock = dependencyLockFile(plan.Language); !lock.empty())
    paths.push_back(base::joinPath(plan.BuilderDir, lock));
  paths.push_back(bootstrapProfilePath(plan.Root));
  paths.push_back(base::joinPath(plan.Root, ".zelvo", ".gitignore"));
  if (repositoryRuntimeLanguage(plan.Language)) paths.push_back(localRuntimePath(plan.Root));
  paths.insert(paths.end(), plan.AdapterPaths.begin(), plan.AdapterPaths.end());
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) {
    auto rel = base::relPath(plan.Root, path);
    out << fmt::format("  write {}\n", rel ? *rel : path);
  }
  for (const auto& op : bootstrapOperations(plan)) out << fmt::format("  run   {}\n", renderBootstrapOperation(op, plan));
}

bool confirmBootstrap(std::istream& in, std::ostream& out) {
  out << "Apply this helper install plan? [y/N] ";
  // The prompt is flushed so it shows before the read blocks. End of input or a read failure
  // counts as no.
  out.flush();
  auto line = readAnswerLine(in);
  if (!line) return false;
  const std::string answer = lowerCase(trimSpace(*line));
  return answer == "y" || answer == "yes";
}

Status writeBootstrapFile(const std::string& path, std::string_view content) {
  const std::string dir = base::dirName(path);
  if (auto st = sys::mkdirAll(dir, 0755); !st) return st;
  // The temporary file is made in the target's own directory so the rename below stays within one
  // directory.
  auto tmp = sys::createTemp(dir, ".zelvo-bootstrap-*");
  if (!tmp) return fail(std::move(tmp.error()));
  // The temporary name never outlives this call.
  struct Cleanup {
    sys::TempFile& f;
    ~Cleanup() {
      if (f.fd >= 0) ::close(f.fd);
      if (!f.path.empty()) ::unlink(f.path.c_str());
    }
  } cleanup{*tmp};
  if (auto st = sys::writeAll(tmp->fd, content, tmp->path); !st) return st;
  const int fd = tmp->fd;
  // The descriptor is cleared before close so Cleanup never closes it a second time, even when
  // close fails.
  tmp->fd = -1;
  if (::close(fd) != 0) return fail(sys::pathError("close", tmp->path, errno));
  auto renameError = [&](int err) {
    return Error(fmt::format("rename {} {}: {}", tmp->path, path, sys::errnoText(err)));
  };
  if (::rename(tmp->path.c_str(), path.c_str()) == 0) {
    // Clearing the name keeps Cleanup from unlinking it after the rename succeeds.
    tmp->path.clear();
    return {};
  }
  // When the first rename fails for any reason, the target is removed (an absent one is accepted)
  // and the rename is tried once more. Only the errno of that second attempt is reported.
  if (::remove(path.c_str()) != 0 && errno != ENOENT) return fail(sys::pathError("remove", path, errno));
  if (::rename(tmp->path.c_str(), path.c_str()) != 0) return fail(renameError(errno));
  tmp->path.clear();
  return {};
}

Status writeBootstrapFileIfAbsent(const std::string& path, std::string_view content) {
  if (auto st = sys::mkdirAll(base::dirName(path), 0755); !st) return st;
  // O_EXCL makes the existence check and the creation one step. An existing file counts as success
  // and is left as it is.
  auto file = sys::File::open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (!file) {
    if (file.error().is(ErrorKind::Exist)) return {};
    return fail(std::move(file.error()));
  }
  if (auto st = file->writeAll(content); !st) return st;
  return file->close();
}

// The local state and its ignore file come first, then the profile, then each builder file in the
// map's order, then the runtime. ".gitignore" is written only when absent, so a user's edits to it
// survive a rerun. Every other file is replaced.
Status applyBootstrapPlan(const bootstrapPlan& plan, std::ostream& out) {
  if (auto st = ensureLocalStateIgnored(plan.Root); !st) return st;
  if (auto st = writeBootstrapFile(bootstrapProfilePath(plan.Root), json::encodeIndent(plan.Profile) + "\n"); !st)
    return st;
  for (const auto& [name, content] : plan.Files) {  // ascending by bytes
    const std::string path = base::joinPath(plan.BuilderDir, name);
    auto st = name == ".gitignore" ? writeBootstrapFileIfAbsent(path, content) : writeBootstrapFile(path, content);
    if (!st) return st;
  }
  if (repositoryRuntimeLanguage(plan.Language))
    if (auto st = pinRuntimeAtRoot(plan.Root, out); !st) return st;
  return {};
}

// Operations run strictly in order and stop at the first failure. A register prints one line per
// adapter written. Any kind other than "command" or "register" is run as doctor, and the wrapped
// message depends on whether agents were given.
Status runBootstrapOperations(const bootstrapPlan& plan, const std::vector<bootstrapOperation>& operations, IO& io) {
  for (const auto& op : operations) {
    if (op.kind == "command") {
      // The child writes to the process's own streams: what was printed before must come first.
      io.out.flush();
      if (auto st = runBootstrapCommand(op.dir, op.name, op.args); !st)
        return fail(wrapf(std::move(st.error()), "prepare workflow-builder dependencies"));
    } else if (op.kind == "register") {
      auto registered = registerSkill(plan.BuilderDir, plan.Root, op.agents);
      if (!registered) return fail(wrapf(std::move(registered.error()), "register workflow builder"));
      for (const auto& r : *registered) io.out << fmt::format("registered: {:<22} {}\n", r.AgentID, r.Path);
    } else if (op.agents.empty()) {
      if (auto st = runBootstrapDoctor(plan.BuilderDir, plan.Root, {}, io); !st)
        return fail(wrapf(std::move(st.error()), "verify workflow builder"));
    } else {
      if (auto st = runBootstrapDoctor(plan.BuilderDir, plan.Root, op.agents, io); !st)
        return fail(wrapf(std::move(st.error()), "verify workflow builder adapters"));
    }
  }
  return {};
}

// The plan is always printed, even for a dry run. --yes skips the prompt, and a declined prompt
// still returns success. The plan is applied and the operations are run only after confirmation.
Status cmdBootstrap(const Args& args, IO& io) {
  agentListFlag agents;
  flag::FlagSet set("bootstrap", flag::ErrorMode::Return, io.err);
  std::string& language = set.stringOption("language", "", "workflow-builder language (detected by default)");
  std::string& rootOption = set.stringOption("root", "", "repository root");
  bool& dryRun = set.boolOption("dry-run", false, "print the plan without writing files");
  bool& yes = set.boolOption("yes", false, "apply the printed plan without prompting");
  set.valueOption(agents, "agent", std::string(kAgentOptionUsage));
  if (auto st = set.parse(args); !st) return st;
  if (!set.args().empty()) return failf("helper install takes no positional arguments");

  auto plan = makeBootstrapPlan(rootOption, language, agents.IDs);
  if (!plan) return fail(std::move(plan.error()));
  printBootstrapPlan(*plan, io.out);
  if (dryRun) {
    io.out << "helper: dry run complete; no files changed\n";
    return {};
  }
  // A set confirmationInput takes the place of the verb's own input.
  if (!yes && !confirmBootstrap(confirmationInput != nullptr ? *confirmationInput : io.in, io.out)) {
    io.out << "helper: cancelled; no files changed\n";
    return {};
  }
  if (auto st = applyBootstrapPlan(*plan, io.out); !st) return st;
  if (auto st = runBootstrapOperations(*plan, bootstrapOperations(*plan), io); !st) return st;
  io.out << "helper: Zelvo developer helper is ready\n"
            "next: restart your coding agent, then ask it to create or convert a skill workflow\n"
            "learn: Use Zelvo to explain how coded skill workflows work.\n"
            "create: Use Zelvo to create a tested skill workflow for releasing my package.\n"
            "convert: Use Zelvo to convert my existing release SKILL.md into a tested skill workflow.\n";
  return {};
}

}  // namespace zskill::cmd
