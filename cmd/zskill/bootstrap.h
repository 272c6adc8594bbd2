// `zskill helper install` (alias `bootstrap`): installs the workflow-builder skill into a repository.
//
// Planning decides everything (root, language, agents, every file with its content, every adapter path) and
// refuses anything a user owns; it writes nothing. The verb then prints the plan, asks for confirmation unless
// --yes, writes the state directory entries, the bootstrap profile and the builder's files, and runs the
// follow-up operations: dependency preparation, a verification with the fixture, the registration of the
// builder's adapters and a verification of those adapters. Nothing is rolled back; running it again recovers.
#pragma once

#include <functional>
#include <istream>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/zskill/agent_registry.h"
#include "cmd/zskill/launcher.h"
#include "cmd/zskill/verbs.h"
#include "internal/base/error.h"

namespace zskill::cmd {

// The text that marks a generated builder's SKILL.md.
inline constexpr std::string_view kBuilderOwnershipMarker = "generated-by: zskill-bootstrap";

// Everything one helper install will do, decided before the first write.
struct bootstrapPlan {
  std::string Root;        // absolute, symbolic links resolved
  std::string Language;    // "typescript", "python", "go" or "rust"
  std::string BuilderDir;  // Root/skills/zelvo-workflow-builder
  bootstrapProfile Profile;
  std::vector<agentConfig> Agents;            // the selected agents, sorted by id
  std::map<std::string, std::string> Files;   // builder-relative name -> content
  std::vector<std::string> AdapterPaths;      // one per agent, in the order of Agents (duplicates kept)
};

// One follow-up step after the files are written.
struct bootstrapOperation {
  std::string kind;  // "command", "doctor" or "register"
  std::string dir;   // command only: working directory
  std::string name;  // command only: program
  std::vector<std::string> args;    // command only
  std::vector<std::string> agents;  // register and the second doctor
};

// Replaceable hooks. runBootstrapCommand starts a program (no shell, no standard input, output passed straight
// through, no time limit) in dir. runBootstrapDoctor runs the doctor verb in-process on the builder with --root,
// --test and one --agent per id. confirmationInput is where the answer is read from; none means the verb's
// standard input.
extern std::function<Status(const std::string& dir, const std::string& program, const std::vector<std::string>& args)>
    runBootstrapCommand;
extern std::function<Status(const std::string& builderDir, const std::string& root,
                            const std::vector<std::string>& agentIDs, IO& io)>
    runBootstrapDoctor;
extern std::istream* confirmationInput;

// Planning. Fails on the first check that does not pass; nothing is written either way.
Result<bootstrapPlan> makeBootstrapPlan(std::string_view rootOption, std::string_view language,
                                        const std::vector<std::string>& agentIDs);

// The one language whose marker files lie directly in dir.
// Errors: "cannot detect a project language; ...", "multiple project languages detected (%s); ...".
Result<std::string> detectBootstrapLanguage(const std::string& dir);

// May a builder file be written at path? An existing file is accepted only for an owned builder.
Status preflightBootstrapPath(const std::string& root, const std::string& path, bool builderExists);

// May the builder's adapter be written at path? Only when absent or carrying the builder's adapter marker.
Status preflightBootstrapAdapter(const std::string& root, const std::string& path);

// The plan: its heading, every path the install writes (sorted, relative to the root), every follow-up command.
void printBootstrapPlan(const bootstrapPlan& plan, std::ostream& out);

// Prints the prompt and reads one answer line; true only for "y" or "yes" (any case, blanks around).
bool confirmBootstrap(std::istream& in, std::ostream& out);

// The writes: .zelvo and its ignore file, the profile, the builder's files, and for go and rust the pinned
// runtime (whose line goes to out). The first failure is returned unchanged.
Status applyBootstrapPlan(const bootstrapPlan& plan, std::ostream& out);

// Replaces path through a temporary ".zelvo-bootstrap-*" file beside it (mode 0600, not flushed), creating
// missing parent directories with mode 0755.
Status writeBootstrapFile(const std::string& path, std::string_view content);

// Creates path exclusively with mode 0644 unless it exists; an existing file is left untouched.
Status writeBootstrapFileIfAbsent(const std::string& path, std::string_view content);

// The follow-up operations of a plan, in the order they run.
std::vector<bootstrapOperation> bootstrapOperations(const bootstrapPlan& plan);

// The display form of one operation, each word quoted for the shell except the program or launcher.
std::string renderBootstrapOperation(const bootstrapOperation& op, const bootstrapPlan& plan);

// Runs the operations in order; the first failure ends the run with its context.
Status runBootstrapOperations(const bootstrapPlan& plan, const std::vector<bootstrapOperation>& operations, IO& io);

}  // namespace zskill::cmd
