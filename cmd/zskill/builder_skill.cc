/*
 * Renders the builder skill's complete file set for one of four languages as an in-memory map from
 * builder-relative name to contents. The language first picks a launcher command, so an unknown
 * name fails before any file is made. SKILL.md (the four pieces of kSkillDocument joined around
 * the version and launcher), builder.json (builderConfig encoded through its field table) and the
 * two fixed fixture files are the same for every language. A second branch on the language adds
 * the program, its dependency file and skill.json from skillManifest.
 */
#include "cmd/zskill/builder_skill.h"

#include <cstdint>
#include <vector>

#include "cmd/zskill/localruntime.h"
#include "internal/base/quote.h"
#include "internal/json/record.h"

namespace zskill::cmd {

// The programs, compiled in from builder_templates/ (generated source).
std::string_view builderProgram_main_ts();
std::string_view builderProgram_main_py();
std::string_view builderProgram_main_go();
std::string_view builderProgram_main_rs();

namespace {

// builder.json: members in the byte order of their names.
struct builderConfig {
  std::vector<std::string> Agents;
  std::string Language;
  std::string Launcher;
  // Never assigned by renderBootstrapSkill, so builder.json always carries 1 here.
  std::int64_t Version = 1;
  std::string ZelvoVersion;

  // Keeps the entries in the byte order of their JSON names; builder.json's keys come out in this
  // list's order, agents first and zelvo_version last.
  static const json::Fields<builderConfig>& jsonFields() {
    // A function-local static, built on the first call and shared by every later encode.
    static const json::Fields<builderConfig> f{
        json::field("agents", &builderConfig::Agents),
        json::field("language", &builderConfig::Language),
        json::field("launcher", &builderConfig::Launcher),
        json::field("version", &builderConfig::Version),
        json::field("zelvo_version", &builderConfig::ZelvoVersion)};
    return f;
  }
};

// The agent-facing instructions; the three placeholders are the version and the launcher twice.
constexpr std::string_view kSkillDocument[] = {
    "---\n"
    "name: zelvo-workflow-builder\n"
    "description: Learn Zelvo, create or convert skill workflows, check and repair them, upgrade dependencies, and "
    "register coding-agent adapters.\n"
    "---\n"
    "\n"
    "<!-- generated-by: zskill-bootstrap; version: ",
    " -->\n"
    "\n"
    "Run from the repository root:\n"
    "\n"
    "    ",
    " run 'skills/zelvo-workflow-builder'\n"
    "\n"
    "Follow each returned operation exactly. Answer each operation directly:\n"
    "\n"
    "    ",
    " respond <run-id> --value <answer> --skill 'skills/zelvo-workflow-builder'\n"
    "\n"
    "Use --result-json for structured agent work. When an operation asks you to\n"
    "write or repair files, edit the repository before returning the JSON result.\n"
    "Do not skip an operation or invent its response.\n"
    "\n"
    "The helper teaches the relevant Zelvo primitive and previews exact files and\n"
    "commands before any mutation. A declined plan ends without applying it. Learn\n"
    "and check modes do not write files; check runs static doctor without fixtures.\n"
    "The helper cannot upgrade itself during an active run. Exit and run\n"
    "zskill helper install to refresh it.\n"
    "\n"
    "For convert mode, the builder first applies a semantic-disposition projection:\n"
    "\n"
    "    C = clauses(S)\n"
    "    Pi(S) = {(c, d, T, r) | c in C}\n"
    "\n"
    "Each source clause has exactly one disposition: control, guidance, both, or\n"
    "excluded. Control must reach code. Guidance must remain model-facing in the\n"
    "canonical SKILL.md or a relevant agent_task. Both must reach both places.\n"
    "Excluded clauses have no destination and need a reason. Every destination must\n"
    "remain reachable by the coding agent. The projection stays in the Zelvo run\n"
    "log. It is not a generated destination file.\n"};

// A fixture test file whose setup, after_response and teardown are all empty (76 bytes, pinned by
// the tests).
constexpr std::string_view kFixtureTest =
    "{\n  \"version\": 1,\n  \"setup\": [],\n  \"after_response\": {},\n  \"teardown\": []\n}\n";

// Scripted answers keyed by operation id that carry a create run from mode selection through
// approval to the reported write (1034 bytes, pinned by the tests).
constexpr std::string_view kFixtureResponses =
    "{\n"
    "  \"select-mode\": {\"value\":\"create\"},\n"
    "  \"collect-specification\": {\n"
    "    \"name\": \"zelvo-workflow-builder-fixture\",\n"
    "    \"description\": \"Create a harmless fixture workflow.\",\n"
    "    \"language\": \"go\",\n"
    "    \"destination\": \"skills/zelvo-workflow-builder-fixture\",\n"
    "    \"source_path\": \"\",\n"
    "    \"target_path\": \"\",\n"
    "    \"requested_version\": \"\"\n"
    "  },\n"
    "  \"extract-flow\": {\n"
    "    \"summary\": \"Ask for confirmation and complete.\",\n"
    "    \"steps\": [{\"id\":\"confirm\",\"kind\":\"ask_user\",\"description\":\"Ask for confirmation.\"}]\n"
    "  },\n"
    "  \"teach-and-plan\": {\n"
    "    \"summary\": \"Create one harmless fixture workflow.\",\n"
    "    \"primitives\": [\"AgentTask for bounded judgment; Require for verified completion.\"],\n"
    "    \"files\": [\"skills/zelvo-workflow-builder-fixture/SKILL.md\", "
    "\"skills/zelvo-workflow-builder-fixture/main.go\"],\n"
    "    \"commands\": [\"zskill doctor skills/zelvo-workflow-builder-fixture --test\"]\n"
    "  },\n"
    "  \"approve-change\": {\"value\":\"apply\"},\n"
    "  \"write-workflow\": {\"files\":[\"skills/zelvo-workflow-builder-fixture/SKILL.md\", "
    "\"skills/zelvo-workflow-builder-fixture/main.go\"]}\n"
    "}\n";

// Joins the pieces as piece 0, version, piece 1, launcher, piece 2, launcher, piece 3, so the
// array must keep exactly four pieces. For version 0.6.0 the header line becomes "<!--
// generated-by: zskill-bootstrap; version: 0.6.0 -->".
std::string skillDocument(std::string_view version, std::string_view launcher) {
  std::string out(kSkillDocument[0]);
  out += version;
  out += kSkillDocument[1];
  out += launcher;
  out += kSkillDocument[2];
  out += launcher;
  out += kSkillDocument[3];
  return out;
}

// quotedVersion and run are pasted in as raw JSON, so the caller passes an already quoted string
// and a complete array. language goes between plain quotes unescaped, which holds for the four
// accepted names. For python and "0.0.0" the result is
// {"version":1,"zelvo_version":"0.0.0","language":"python","run":["python","main.py"]} plus a
// newline.
std::string skillManifest(std::string_view quotedVersion, std::string_view language, std::string_view run) {
  std::string out = "{\"version\":1,\"zelvo_version\":";
  out += quotedVersion;
  out += ",\"language\":\"";
  out += language;
  out += "\",\"run\":";
  out += run;
  out += "}\n";
  return out;
}

}  // namespace

Result<std::map<std::string, std::string>> renderBootstrapSkill(std::string_view language,
                                                                const bootstrapProfile& profile) {
  const std::string& v = profile.ZelvoVersion;
  std::string launcher;
  // The launcher is chosen before anything else so that an unsupported name returns before any
  // file exists.
  if (language == "typescript") {
    launcher = "npm --prefix 'skills/zelvo-workflow-builder' exec --no -- zskill";
  } else if (language == "python") {
    // Only this launcher embeds the version. It is shell-quoted because it sits inside single
    // quotes: version 1'2 gives 'zelvoskill==1'\''2'.
    launcher = "uvx --from 'zelvoskill==" + shellQuoteValue(v) + "' zskill";
  } else if (language == "go" || language == "rust") {
    launcher = ".zelvo/bin/zskill";
  } else {
    // The match is exact and case-sensitive, so "Go" and "" land here too; base::quote puts the
    // name in double quotes in the message.
    return failf("unsupported language {}", base::quote(language));
  }

  // std::map orders names bytewise, so uppercase names such as SKILL.md and Cargo.toml sort before
  // lowercase ones, and dot-prefixed names sort first.
  std::map<std::string, std::string> files;
  files["fixtures/responses.json"] = std::string(kFixtureResponses);
  files["fixtures/test.json"] = std::string(kFixtureTest);
  files["SKILL.md"] = skillDocument(v, launcher);
  builderConfig config;
  config.Agents = profile.Agents;
  config.Language = std::string(language);
  config.Launcher = launcher;
  config.ZelvoVersion = v;
  // The encoder's output ends at the closing brace, so a newline is appended to end the file.
  files["builder.json"] = json::encodeIndent(config) + "\n";

  // The JSON string form of the version, double quotes included, as skillManifest expects.
  const std::string quoted = base::quote(v);
  if (language == "typescript") {
    files["main.ts"] = std::string(builderProgram_main_ts());
    // The version goes into the dependency files unquoted; only the python launcher quotes it.
    files["package.json"] = "{\n  \"private\": true,\n  \"type\": \"module\",\n  \"dependencies\": { \"@halvorn/zelvo\": \"" +
                            v + "\" }\n}\n";
    files["skill.json"] = skillManifest(quoted, language, "[\"node\",\"main.ts\"]");
  } else if (language == "python") {
    files["main.py"] = std::string(builderProgram_main_py());
    files["requirements.txt"] = "zelvoskill==" + v + "\n";
    files["skill.json"] = skillManifest(quoted, language, "[\"python\",\"main.py\"]");
  } else if (language == "go") {
    files["main.go"] = std::string(builderProgram_main_go());
    // The required module version is the profile version with a "v" prefix, for example v0.6.0.
    files["go.mod"] =
        "module zelvo-workflow-builder\n\ngo 1.26.5\n\nrequire " + std::string(kRuntimeModulePath) + " v" + v + "\n";
    files["skill.json"] = skillManifest(quoted, language, "[\"go\",\"run\",\"-mod=readonly\",\".\"]");
  } else {
    // Only rust reaches this branch, because the launcher chain has already returned for every
    // other name. A language added there also needs its own branch here.
    files["src/main.rs"] = std::string(builderProgram_main_rs());
    files["Cargo.toml"] =
        "[package]\nname = \"zelvo-workflow-builder\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n[dependencies]\n"
        "zelvoskill = { version = \"=" +
        v + "\" }\nserde_json = \"1\"\n";
    files["skill.json"] = skillManifest(quoted, language, "[\"cargo\",\"run\",\"--quiet\"]");
    // Rust is the only language that gets a .gitignore, which covers its build directory and
    // .zelvo/.
    files[".gitignore"] = "target/\n.zelvo/\n";
  }
  return files;
}

}  // namespace zskill::cmd
