#include "cmd/zskill/agent_select.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <list>
#include <optional>
#include <sstream>

#include "cmd/zskill/adapters.h"
#include "internal/flag/flag.h"

namespace zskill::cmd {
namespace {

namespace fs = std::filesystem;

TEST(AgentListFlag, Set) {
  struct Case {
    std::vector<std::string> values;  // one Set call each
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"cursor"}, {"cursor"}},
      {{"  cursor ,, codex  "}, {"cursor", "codex"}},
      {{"\tcursor\n,\xc2\xa0" "codex\xe2\x80\x83"}, {"cursor", "codex"}},  // Unicode blanks too
      {{","}, {}},
      {{""}, {}},
      {{" , ,"}, {}},
      {{"cursor", "cursor"}, {"cursor", "cursor"}},  // duplicates stay
      {{"auto,openclaw"}, {"auto", "openclaw"}},
      {{"Cursor", "a b"}, {"Cursor", "a b"}},  // no case change, inner blanks kept
  };
  for (const auto& c : cases) {
    agentListFlag f;
    for (const auto& v : c.values) EXPECT_TRUE(f.Set(v));
    EXPECT_EQ(f.IDs, c.want) << ::testing::PrintToString(c.values);
    std::string joined;
    for (const auto& id : c.want) joined += (joined.empty() ? "" : ",") + id;
    EXPECT_EQ(f.String(), joined);
  }
}

TEST(AgentListFlag, RepeatedOptionAccumulates) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--agent", "cursor", "--agent", "codex", "x"},
        std::vector<std::string>{"-agent=cursor,codex", "x"},
        std::vector<std::string>{"--agent", " cursor ", "-agent", ",codex,", "x"}}) {
    std::ostringstream out;
    flag::FlagSet set("register", flag::ErrorMode::Return, out);
    agentListFlag agents;
    set.valueOption(agents, "agent", std::string(kAgentOptionUsage));
    ASSERT_TRUE(set.parse(args));
    EXPECT_EQ(agents.IDs, (std::vector<std::string>{"cursor", "codex"}));
    EXPECT_EQ(set.args(), std::vector<std::string>{"x"});
    EXPECT_EQ(out.str(), "");
  }
}

// Sets or unsets an environment variable for the lifetime of a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (saved_) ::setenv(name_, saved_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// A temporary directory with a project root, a home directory and a PATH directory, and a clean environment
// pointing at them.
class AgentMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zskill-agents-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    root = base_ / "repo";
    home = base_ / "home";
    bin = base_ / "bin";
    for (const auto& d : {root, home, bin}) fs::create_directories(d);
    env_.emplace_back("HOME", home.string());
    env_.emplace_back("PATH", bin.string());
    env_.emplace_back("CODEX_HOME", std::nullopt);
    env_.emplace_back("CLAUDE_CONFIG_DIR", std::nullopt);
    systemCodex_ = fs::exists("/etc/codex");
    // Work from inside the temporary directory, so that nothing relative to the current directory is found by
    // accident.
    saved_cwd_ = fs::current_path();
    fs::current_path(base_);
  }
  void TearDown() override {
    fs::current_path(saved_cwd_);
    // Restore in reverse order, so a variable set twice ends at its value from before the test.
    while (!env_.empty()) env_.pop_back();
    fs::remove_all(base_);
  }

  void touch(const fs::path& p, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, mode);
  }
  void executable(const std::string& name) {
    touch(bin / name, fs::perms::owner_all);
  }
  void setEnv(const char* name, std::optional<std::string> value) { env_.emplace_back(name, std::move(value)); }

  // /etc/codex lies outside the test's control; where it exists Codex is always detected.
  bool systemCodex_ = false;
  fs::path saved_cwd_, base_, root, home, bin;
  std::list<ScopedEnv> env_;
};

const agentConfig kCodex{"codex", "Codex", ".agents/skills", "verified"};
const agentConfig kCursor{"cursor", "Cursor", ".cursor/skills", "verified"};
const agentConfig kClaude{"claude-code", "Claude Code", ".claude/skills", "verified"};
const agentConfig kAmp{"amp", "Amp", ".agents/skills", "registry"};

std::string detected(std::string_view root) {
  std::string out;
  for (const auto* a : {&kClaude, &kCodex, &kCursor, &kAmp})
    if (agentDetected(*a, root)) out += (out.empty() ? "" : ",") + a->ID;
  return out;
}

TEST_F(AgentMachine, NothingDetectedOnABareMachine) {
  if (systemCodex_) GTEST_SKIP() << "/etc/codex exists";
  EXPECT_EQ(detected(root.string()), "");
  EXPECT_EQ(detected(""), "");
  // An unset or empty HOME only makes the home tests false.
  setEnv("HOME", std::nullopt);
  EXPECT_EQ(detected(root.string()), "");
  // An empty HOME is not the current directory.
  setEnv("HOME", "");
  for (const char* d : {".codex", ".cursor", ".claude"}) fs::create_directories(base_ / d);
  EXPECT_EQ(detected(root.string()), "");
}

TEST_F(AgentMachine, ProjectMarkers) {
  if (systemCodex_) GTEST_SKIP() << "/etc/codex exists";
  fs::create_directories(root / ".agents");
  EXPECT_EQ(detected(root.string()), "codex,amp");  // the marker alone, nothing of Codex installed
  EXPECT_EQ(detected(""), "");                       // no root: no marker test
  touch(root / ".cursor");                           // a file counts too
  EXPECT_EQ(detected(root.string()), "codex,cursor,amp");
  fs::create_directory_symlink(home / "missing", root / ".claude");  // a dangling link does not
  EXPECT_EQ(detected(root.string()), "codex,cursor,amp");
  fs::create_directories(home / "missing");
  EXPECT_EQ(detected(root.string()), "claude-code,codex,cursor,amp");
  // The marker is the first element of the project directory, whatever follows it.
  agentConfig nested{"tabnine-cli", "Tabnine CLI", ".tabnine/agent/skills", "registry"};
  EXPECT_FALSE(agentDetected(nested, root.string()));
  fs::create_directories(root / ".tabnine");
  EXPECT_TRUE(agentDetected(nested, root.string()));
}

TEST_F(AgentMachine, HomeAndConfigurationDirectories) {
  if (systemCodex_) GTEST_SKIP() << "/etc/codex exists";
  const std::string r = root.string();
  fs::create_directories(home / ".codex");
  fs::create_directories(home / ".cursor");
  fs::create_directories(home / ".claude");
  EXPECT_EQ(detected(r), "claude-code,codex,cursor");  // a registry agent has no home test

  // A non-empty CODEX_HOME / CLAUDE_CONFIG_DIR replaces the home default.
  setEnv("CODEX_HOME", (base_ / "nowhere").string());
  setEnv("CLAUDE_CONFIG_DIR", (base_ / "nowhere").string());
  EXPECT_EQ(detected(r), "cursor");
  fs::create_directories(base_ / "cfg");
  setEnv("CODEX_HOME", "  " + (base_ / "cfg").string() + "\t");
  setEnv("CLAUDE_CONFIG_DIR", " " + (base_ / "cfg").string() + "\n");
  fs::remove_all(home);
  EXPECT_EQ(detected(r), "claude-code,codex");

  // Blanks only count as unset.
  fs::create_directories(home / ".codex");
  setEnv("CODEX_HOME", "   ");
  setEnv("CLAUDE_CONFIG_DIR", "");
  EXPECT_EQ(detected(r), "codex");
}

TEST_F(AgentMachine, Commands) {
  if (systemCodex_) GTEST_SKIP() << "/etc/codex exists";
  const std::string r = root.string();
  setEnv("CODEX_HOME", (base_ / "nowhere").string());  // falls through to the command
  executable("codex");
  executable("claude");
  touch(bin / "cursor");  // not executable
  EXPECT_EQ(detected(r), "claude-code,codex");
  fs::remove(bin / "cursor");
  fs::create_directories(bin / "cursor");  // a directory is no command
  EXPECT_EQ(detected(r), "claude-code,codex");

  // Relative PATH entries (an empty one means the current directory) are not searched.
  fs::remove(bin / "cursor");
  touch(base_ / "rel" / "cursor", fs::perms::owner_all);
  touch(base_ / "cursor", fs::perms::owner_all);
  setEnv("PATH", "rel::" + bin.string() + ":.");
  EXPECT_EQ(detected(r), "claude-code,codex");
  EXPECT_FALSE(commandExists("cursor"));
  // Every absolute entry is searched in order.
  fs::path other = base_ / "other";
  touch(other / "cursor", fs::perms::owner_all);
  setEnv("PATH", "rel:" + bin.string() + "::" + other.string());
  EXPECT_EQ(detected(r), "claude-code,codex,cursor");
  EXPECT_TRUE(commandExists("cursor"));
  EXPECT_FALSE(commandExists("sh-not-there"));
  EXPECT_FALSE(commandExists(""));
  setEnv("PATH", std::nullopt);
  EXPECT_FALSE(commandExists("cursor"));
  // A name with "/" is examined as it is.
  EXPECT_TRUE(commandExists((other / "cursor").string()));
  EXPECT_FALSE(commandExists((other / "nothing").string()));
  EXPECT_FALSE(commandExists(other.string()));
}

// The toolchain check of a workflow's language and the validation commands it prints.
TEST_F(AgentMachine, LanguageDiagnostics) {
  struct Case {
    std::string language;
    std::vector<std::string> commands;  // executables on the PATH
    std::string out, err;
  };
  const std::string q = "'/w/it'\"'\"'s'";
  const std::string rustValidate =
      "validate: (cd " + q + " && cargo fmt --check && cargo check && cargo clippy -- -D warnings)\n";
  const Case cases[] = {
      {"go", {}, "", "Go workflow needs the go command"},
      {"go", {"go"}, "validate: (cd " + q + " && go test ./... && go vet ./...)\n", ""},
      {"rust", {"rustfmt", "cargo-clippy"}, "", "Rust workflow needs the cargo command"},
      {"rust", {"cargo"}, "optional: rustup component add rustfmt clippy\n" + rustValidate, ""},
      {"rust", {"cargo", "rustfmt"}, "optional: rustup component add clippy\n" + rustValidate, ""},
      {"rust", {"cargo", "cargo-clippy"}, "optional: rustup component add rustfmt\n" + rustValidate, ""},
      {"rust", {"cargo", "rustfmt", "cargo-clippy"}, rustValidate, ""},
      {"python", {}, "validate: (cd " + q + " && python -m compileall -q .)\n", ""},
      {"typescript", {"go", "cargo"}, "", ""},
  };
  for (const auto& c : cases) {
    fs::remove_all(bin);
    fs::create_directories(bin);
    for (const auto& name : c.commands) executable(name);
    std::ostringstream out;
    Status st = languageDiagnostics(c.language, "/w/it's", out);
    const std::string label = c.language + " with " + ::testing::PrintToString(c.commands);
    EXPECT_EQ(out.str(), c.out) << label;
    EXPECT_EQ(st ? std::string() : st.error().message(), c.err) << label;
  }
}

agentRegistry smallRegistry() {
  agentRegistry reg;
  reg.Agents = {kAmp, kClaude, kCodex, kCursor, {"openclaw", "OpenClaw", "skills", "registry"}};
  return reg;
}

std::string ids(const Result<std::vector<agentConfig>>& r) {
  if (!r) return "error: " + r.error().message();
  std::string out;
  for (const auto& a : *r) out += (out.empty() ? "" : ",") + a.ID;
  return out;
}

TEST_F(AgentMachine, Selection) {
  if (systemCodex_) GTEST_SKIP() << "/etc/codex exists";
  fs::create_directories(root / ".claude");
  fs::create_directories(root / "skills");  // marker of a registry agent: never selected by auto
  const auto reg = smallRegistry();
  const std::string r = root.string();
  const std::string unsupported = "error: unsupported agent \"{}\"; run 'zskill agents' to list ids";
  auto unsupportedMsg = [&](std::string_view id) {
    std::string m = unsupported;
    return m.replace(m.find("{}"), 2, id);
  };
  struct Case {
    std::vector<std::string> requested;
    std::string want;
  };
  const Case cases[] = {
      {{}, "claude-code"},
      {{"auto"}, "claude-code"},
      {{"auto", "openclaw"}, "claude-code,openclaw"},
      {{"openclaw", "auto"}, "claude-code,openclaw"},
      {{"cursor", "cursor"}, "cursor"},
      {{"openclaw", "amp", "codex", "auto", "amp"}, "amp,claude-code,codex,openclaw"},
      {{"auto", "nope"}, unsupportedMsg("nope")},
      {{"nope", "auto"}, unsupportedMsg("nope")},
      {{"cursor", "Cursor", "x"}, unsupportedMsg("Cursor")},
      {{"claude"}, unsupportedMsg("claude")},
      {{"AUTO"}, unsupportedMsg("AUTO")},
      {{"a\"b\n"}, "error: unsupported agent \"a\\\"b\\n\"; run 'zskill agents' to list ids"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ids(selectAgents(reg, c.requested, r)), c.want) << ::testing::PrintToString(c.requested);

  // Nothing detected: automatic selection is empty.
  const std::string none = "error: no verified coding agents detected; pass --agent <id> explicitly";
  fs::remove_all(root / ".claude");
  EXPECT_EQ(ids(selectAgents(reg, {}, r)), none);
  EXPECT_EQ(ids(selectAgents(reg, {"auto", "auto"}, r)), none);
  EXPECT_EQ(ids(selectAgents(reg, {"amp"}, r)), "amp");
  EXPECT_EQ(ids(selectAgents(agentRegistry{}, {}, r)), none);
}

TEST_F(AgentMachine, SelectionFromTheEmbeddedRegistry) {
  if (systemCodex_) GTEST_SKIP() << "/etc/codex exists";
  fs::create_directories(root / ".agents");
  fs::create_directories(home / ".cursor");
  auto reg = loadAgentRegistry();
  ASSERT_TRUE(reg);
  // ".agents" is shared by 18 agents, but only the verified codex is selected automatically.
  EXPECT_EQ(ids(selectAgents(*reg, {}, root.string())), "codex,cursor");
  EXPECT_EQ(ids(selectAgents(*reg, {"zenflow", "auto", "adal"}, root.string())), "adal,codex,cursor,zenflow");
}

TEST(ReloadHint, ByJoinedIds) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"codex,universal", "start a new session in each selected agent"},
      {"claude-code,cursor", "start a new session in each selected agent"},
      {"codex", "start a new agent session"},
      {"claude-code", "start a new agent session"},
      {"cursor", "reload the Cursor window or start a new chat"},
      {"openclaw", "reload the agent or start a new session"},
      {"Cursor", "reload the agent or start a new session"},
      {"", "reload the agent or start a new session"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(reloadHint(in), want) << in;
}

}  // namespace
}  // namespace zskill::cmd
