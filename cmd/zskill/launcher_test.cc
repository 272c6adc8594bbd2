/*
 * Tests the launcher and local-runtime helpers on real temporary directories. Each case writes
 * files under a fresh canonical root, including small shell scripts run as the runtime executable,
 * then calls the function and compares its result or message. The cases cover the three quoting
 * forms and the bootstrap profile reader on missing, strict and trailing input. They also cover
 * launcherFor per language, and the runtime version probe, verification, install commands and
 * package version, with injected overrides.
 */
#include "cmd/zskill/launcher.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cmd/zskill/localruntime.h"
#include "cmd/zskill/version.h"
#include "internal/base/hook.h"
#include "internal/sys/temp.h"
#include "cmd/zskill/test_scopes.h"

namespace zskill::cmd {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  std::string path;
  // canonical resolves symbolic links in the temporary path, as launcherFor expects of its root.
  // Messages are compared against this exact path.
  TempDir() : path(fs::canonical(*sys::makeTempDir("", "launcher-test-*")).string()) {}
  // Each case gets its own directory, removed recursively when it goes out of scope.
  ~TempDir() { fs::remove_all(path); }
};

void writeFile(const std::string& path, const std::string& data) {
  // Missing parent directories are created first, so cases can name nested paths directly.
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

void writeScript(const std::string& path, const std::string& body) {
  writeFile(path, "#!/bin/sh\n" + body);
  // owner_all gives the owner read, write and execute, which lets the script run as the runtime.
  fs::permissions(path, fs::perms::owner_all);
}

// Folds success and failure into one string, with errors prefixed "error: ", so each case compares
// a single field.
std::string outcome(const Result<std::string>& r) { return r ? *r : "error: " + r.error().message(); }

TEST(ShellQuote, Forms) {
  struct Case {
    std::string in, posix, windows, value;
  };
  const Case cases[] = {
      {"", "''", "''", ""},
      {"it's", R"('it'"'"'s')", "'it''s'", R"(it'\''s)"},
      {"plain", "'plain'", "'plain'", "plain"},
      {"a b;$(rm -rf /)`x`\\", "'a b;$(rm -rf /)`x`\\'", "'a b;$(rm -rf /)`x`\\'", "a b;$(rm -rf /)`x`\\"},
      {"''", R"(''"'"''"'"'')", "''''''", R"('\'''\'')"},
      {"line\nbreak", "'line\nbreak'", "'line\nbreak'", "line\nbreak"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shellQuote(c.in), c.posix) << c.in;
    // Every OS name but "windows" takes the POSIX form.
    EXPECT_EQ(shellQuoteForPlatform(c.in, "darwin"), c.posix) << c.in;
    EXPECT_EQ(shellQuoteForPlatform(c.in, "linux"), c.posix) << c.in;
    EXPECT_EQ(shellQuoteForPlatform(c.in, "windows"), c.windows) << c.in;
    EXPECT_EQ(shellQuoteValue(c.in), c.value) << c.in;
  }
  EXPECT_EQ(repositoryRuntimeLauncher(".zelvo/bin/zskill", "darwin"), ".zelvo/bin/zskill");
  EXPECT_EQ(repositoryRuntimeLauncher(".zelvo/bin/zskill", "windows"), ".\\.zelvo\\bin\\zskill");
}

TEST(BootstrapProfile, Reader) {
  struct Case {
    std::optional<std::string> file;  // none: no file
    std::string want;                 // "ok <zelvo_version>|<launcher_profile>|<agents>" or the message's start
  };
  const Case cases[] = {
      {std::nullopt, "ok ||0"},
      {"{\n  \"version\": 1,\n  \"zelvo_version\": \"0.6.0\",\n  \"language\": \"python\",\n"
       "  \"launcher_profile\": \"python-uvx\",\n  \"agents\": [\"claude-code\"]\n}\n",
       "ok 0.6.0|python-uvx|1"},
      {R"({"version":1,"launcher_profile":"python-uvx","zelvo_version":"1.0.0"} {"version":2} trailing junk)",
       "ok 1.0.0|python-uvx|0"},
      {R"({"version":1,"extra":true})", "bootstrap profile does not decode: "},
      {R"({"version":2})", "bootstrap profile version must be 1"},
      {"{}", "bootstrap profile version must be 1"},
      {"", "bootstrap profile does not decode: "},
      {"[1]", "bootstrap profile does not decode: "},
      {R"({"version":1,"agents":"claude-code"})", "bootstrap profile does not decode: "},
  };
  for (const auto& c : cases) {
    TempDir root;
    if (c.file) writeFile(root.path + "/.zelvo/bootstrap.json", *c.file);
    auto p = readBootstrapProfile(root.path);
    const std::string got =
        p ? "ok " + p->ZelvoVersion + "|" + p->LauncherProfile + "|" + std::to_string(p->Agents.size())
          : p.error().message();
    // Compared by prefix, because decode errors carry the wrapped detail after the colon.
    EXPECT_TRUE(got.starts_with(c.want)) << (c.file ? *c.file : "(none)") << " -> " << got;
  }
  // A profile that cannot be read is returned as the read error itself.
  TempDir root;
  // A directory where the file should be makes the read fail with an error other than NotExist.
  // That error comes back unwrapped, starting with read or open.
  fs::create_directories(root.path + "/.zelvo/bootstrap.json");
  auto p = readBootstrapProfile(root.path);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().message().starts_with("read " + root.path + "/.zelvo/bootstrap.json: ") ||
              p.error().message().starts_with("open " + root.path + "/.zelvo/bootstrap.json: "))
      << p.error().message();
}

TEST(BootstrapProfile, WrittenForm) {
  // Aggregate order follows the field declarations.
  bootstrapProfile p{1, "0.6.0", "python", "python-uvx", {}};
  // Members come out in jsonFields order with two-space indentation, and empty agents is written
  // as [].
  EXPECT_EQ(json::encodeIndent(p),
            "{\n  \"version\": 1,\n  \"zelvo_version\": \"0.6.0\",\n  \"language\": \"python\",\n"
            "  \"launcher_profile\": \"python-uvx\",\n  \"agents\": []\n}");
}

TEST(LauncherFor, Python) {
  struct Case {
    std::optional<std::string> profile;
    const char* python;  // ZELVO_PYTHON; "@" stands for the root
    std::string want;
  };
  const Case cases[] = {
      {R"({"version":1,"zelvo_version":"0.6.0","launcher_profile":"python-uvx"})", nullptr,
       "uvx --from 'zelvoskill==0.6.0' zskill"},
      {R"({"version":1,"zelvo_version":"0.6.0'x","launcher_profile":"python-uvx"})", nullptr,
       R"(uvx --from 'zelvoskill==0.6.0'\''x' zskill)"},
      {R"({"version":1,"zelvo_version":"0.6.0","launcher_profile":"python-uvx"})", "@/.venv/bin/python",
       "uvx --from 'zelvoskill==0.6.0' zskill"},  // the profile comes first
      {R"({"version":1,"launcher_profile":"python-uvx"})", nullptr,
       "error: bootstrap profile is missing zelvo_version"},
      {R"({"version":1,"zelvo_version":"0.6.0","launcher_profile":"repository-runtime"})", nullptr,
       "python -m zelvoskill"},
      {R"({"version":2,"launcher_profile":"typescript-npm"})", nullptr,
       "error: bootstrap profile version must be 1"},
      {R"({"version":1,"unknown":1})", "@/.venv/bin/python", "error: bootstrap profile does not decode: "},
      {std::nullopt, nullptr, "python -m zelvoskill"},
      {std::nullopt, " @/.venv/bin/python\n", "'.venv/bin/python' -m zelvoskill"},
      {std::nullopt, "@/it's/python", R"('it'"'"'s/python' -m zelvoskill)"},
      {std::nullopt, "python3", "python -m zelvoskill"},
      {std::nullopt, "/usr/bin/python3", "python -m zelvoskill"},
      {std::nullopt, "@/../python", "python -m zelvoskill"},
      {std::nullopt, "   ", "python -m zelvoskill"},
  };
  for (const auto& c : cases) {
    TempDir root;
    if (c.profile) writeFile(root.path + "/.zelvo/bootstrap.json", *c.profile);
    std::optional<std::string> python;
    if (c.python) {
      python = c.python;
      if (auto at = python->find('@'); at != std::string::npos) python->replace(at, 1, root.path);
    }
    // ZELVO_PYTHON holds the case's value only while env lives, so cases do not leak into each
    // other.
    ScopedEnv env("ZELVO_PYTHON", python ? python->c_str() : nullptr);
    const std::string got = outcome(launcherFor("python", root.path + "/skills/demo", root.path));
    EXPECT_TRUE(got.starts_with(c.want)) << (c.profile ? *c.profile : "(none)") << " -> " << got;
    // Successful launchers must match exactly, and errors only by their start.
    if (!c.want.starts_with("error: ")) {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(LauncherFor, TypeScript) {
  const std::string declares = R"({"dependencies":{"@halvorn/zelvo":"^0.6.0"}})";
  const std::string declaresDev = R"({"name":"x","devDependencies":{"@halvorn/zelvo":"0.6.0"}})";
  struct Case {
    std::string name;
    // A path ending in / is created as a directory, not written as a file.
    std::vector<std::pair<std::string, std::string>> files;  // relative path -> content ("" for a directory)
    std::string skill;
    std::string want;
  };
  const Case cases[] = {
      {"root declares and installs",
       {{"skills/demo/package.json", declares}, {"package.json", declares}, {"node_modules/@halvorn/zelvo/", ""}},
       "skills/demo",
       "npm exec --no -- zskill"},
      {"nearest declaring directory",
       {{"tools/ts/package.json", declaresDev}},
       "tools/ts/skills/demo",
       "npm --prefix 'tools/ts' exec --no -- zskill"},
      {"installed below wins over the root",
       {{"package.json", declares}, {"skills/demo/package.json", declares},
        {"skills/demo/node_modules/@halvorn/zelvo", "file counts too"}},
       "skills/demo",
       "npm --prefix 'skills/demo' exec --no -- zskill"},
      {"installed but not declared does not count",
       {{"package.json", declares}, {"skills/demo/node_modules/@halvorn/zelvo/", ""}},
       "skills/demo",
       "npm exec --no -- zskill"},
      {"none declares",
       {{"package.json", R"({"dependencies":{"@halvorn/zelvo":""}})"},
        {"skills/demo/package.json", R"({"dependencies":{"@halvorn/zelvo":1}})"},
        {"skills/package.json", "not json"}},
       "skills/demo",
       "error: cannot find a package.json containing @halvorn/zelvo between {root}/skills/demo and {root}"},
      {"a package.json above the root is not examined",
       {{"../package.json", declares}},
       "skills/demo",
       "error: cannot find a package.json containing @halvorn/zelvo between {root}/skills/demo and {root}"},
      {"quoted prefix",
       {{"it's/package.json", declares}},
       "it's/demo",
       R"(npm --prefix 'it'"'"'s' exec --no -- zskill)"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const std::string root = tmp.path + "/repo";
    // The skill directory is created so that the walk starts from an existing path.
    fs::create_directories(root + "/" + c.skill);
    for (const auto& [rel, content] : c.files) {
      if (rel.ends_with('/')) fs::create_directories(root + "/" + rel);
      else writeFile(root + "/" + rel, content);
    }
    std::string want = c.want;
    // 6 is the length of "{root}", and every occurrence is replaced.
    for (std::size_t at; (at = want.find("{root}")) != std::string::npos;) want.replace(at, 6, root);
    EXPECT_EQ(outcome(launcherFor("typescript", root + "/" + c.skill, root)), want) << c.name;
  }
}

TEST(LauncherFor, GoAndRust) {
  TempDir root;
  const std::string version = runtimeVersion();
  const std::string runtime = root.path + "/.zelvo/bin/zskill";
  auto go = launcherFor("go", root.path + "/skills/demo", root.path);
  ASSERT_FALSE(go);
  // With no runtime at .zelvo/bin/zskill, the error names the expected version and path and gives
  // the OS-specific repair.
  EXPECT_EQ(go.error().message(),
            "go workflow needs Zelvo " + version + " at " + runtime + "; repair: " +
                localRuntimeInstallCommandFor("go", version, targetOS()));

  // The script prints a version line that matches runtimeVersion(), so both go and rust accept it.
  writeScript(runtime, "echo zskill v" + version + " test/arch\n");
  EXPECT_EQ(outcome(launcherFor("go", root.path + "/skills/demo", root.path)), ".zelvo/bin/zskill");
  EXPECT_EQ(outcome(launcherFor("rust", root.path + "/skills/demo", root.path)), ".zelvo/bin/zskill");

  writeScript(runtime, "echo zskill 0.0.1-old\n");
  // For rust the repair is a cargo install into .zelvo.
  EXPECT_EQ(outcome(launcherFor("rust", root.path + "/skills/demo", root.path)),
            "error: repository-local Zelvo runtime version is 0.0.1-old, but this workflow needs " + version +
                "; repair: cargo install zelvoskill@" + version + " --root .zelvo --locked");

  EXPECT_EQ(outcome(launcherFor("java", root.path, root.path)), "error: unsupported workflow language \"java\"");
  EXPECT_EQ(outcome(launcherFor("Go", root.path, root.path)), "error: unsupported workflow language \"Go\"");
}

TEST(LocalRuntime, VersionProbe) {
  TempDir tmp;
  const std::string exe = tmp.path + "/zskill";
  struct Case {
    std::string script, want;
  };
  const Case cases[] = {
      {"echo zskill v0.6.0 darwin/arm64\n", "0.6.0"},
      {"printf 'zskill 0.6.0'\n", "0.6.0"},
      {"echo zskill vv1\n", "v1"},
      // Words split at the same Unicode white space that is trimmed: no-break space, ideographic space.
      {"printf 'zskill\\302\\2400.6.0\\n'\n", "0.6.0"},
      {"printf '\\343\\200\\200zskill\\343\\200\\200v0.7.0\\343\\200\\200linux/amd64'\n", "0.7.0"},
      {"echo Zskill 0.6.0\n", "error: " + exe + " returned an invalid version line: \"Zskill 0.6.0\""},
      {"echo '  zskill '\n", "error: " + exe + " returned an invalid version line: \"zskill\""},
      {"true\n", "error: " + exe + " returned an invalid version line: \"\""},
      {"echo warning: old >&2\necho zskill 0.6.0\n",
       "error: " + exe + " returned an invalid version line: \"warning: old\\nzskill 0.6.0\""},
      {"echo zskill 0.6.0\nexit 1\n", "error: run " + exe + " version: exit status 1: zskill 0.6.0"},
      {"[ \"$1\" = version ] && [ \"$#\" = 1 ] && echo zskill 1.2.3 || echo bad args\n", "1.2.3"},
  };
  for (const auto& c : cases) {
    writeScript(exe, c.script);
    EXPECT_EQ(outcome(probeRuntimeVersion(exe)), c.want) << c.script;
  }
  // A missing executable fails at the run step, and the error names the path and the version
  // argument.
  auto missing = probeRuntimeVersion(tmp.path + "/absent");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("run " + tmp.path + "/absent version: "))
      << missing.error().message();
}

TEST(LocalRuntime, Verify) {
  TempDir tmp;
  base::ScopedOverride<std::function<Result<std::string>(const std::string&)>> probe(
      runtimeVersionOf, [](const std::string& path) -> Result<std::string> {
        if (path.ends_with("broken")) return fail(Error("boom"));
        return std::string("0.5.0");
      });
  const std::string file = tmp.path + "/zskill";
  writeFile(file, "bin");
  fs::create_directories(tmp.path + "/dir");
  fs::create_symlink(file, tmp.path + "/link");
  writeFile(tmp.path + "/broken", "bin");
  auto msg = [](const Status& st) { return st ? std::string("ok") : st.error().message(); };
  const std::string goRepair = localRuntimeInstallCommandFor("go", "0.6.0", targetOS());
  // The check order is existence, then regular file, then version. A probe failure is reported as
  // unusable and carries the probe's message.
  EXPECT_EQ(msg(verifyLocalRuntime(tmp.path + "/none", "0.6.0", "go")),
            "go workflow needs Zelvo 0.6.0 at " + tmp.path + "/none; repair: " + goRepair);
  EXPECT_EQ(msg(verifyLocalRuntime(tmp.path + "/dir", "0.6.0", "go")),
            "repository-local Zelvo runtime is not a regular file: " + tmp.path + "/dir");
  EXPECT_EQ(msg(verifyLocalRuntime(file, "0.6.0", "go")),
            "repository-local Zelvo runtime version is 0.5.0, but this workflow needs 0.6.0; repair: " + goRepair);
  // A symbolic link to a regular file passes the regular-file check.
  EXPECT_EQ(msg(verifyLocalRuntime(tmp.path + "/link", "0.5.0", "rust")), "ok");
  EXPECT_EQ(msg(verifyLocalRuntime(tmp.path + "/broken", "0.5.0", "rust")),
            "repository-local Zelvo runtime is unusable: boom");
}

TEST(LocalRuntime, InstallCommands) {
  EXPECT_EQ(localRuntimeInstallCommandFor("go", "0.6.0", "darwin"),
            "mkdir -p .zelvo/bin && GOBIN=\"$PWD/.zelvo/bin\" GOPROXY=https://proxy.golang.org,direct go install "
            "github.com/halvorn/zelvo/cmd/zskill@v0.6.0");
  EXPECT_EQ(localRuntimeInstallCommandFor("go", "0.6.0", "windows"),
            "New-Item -ItemType Directory -Force .zelvo\\bin | Out-Null; $env:GOBIN=\"$PWD\\.zelvo\\bin\"; "
            "$env:GOPROXY=\"https://proxy.golang.org,direct\"; go install github.com/halvorn/zelvo/cmd/zskill@v0.6.0");
  EXPECT_EQ(localRuntimeInstallCommandFor("rust", "0.6.0", "windows"),
            "cargo install zelvoskill@0.6.0 --root .zelvo --locked");
  // Languages without a local runtime get a generic instruction instead of a command.
  EXPECT_EQ(localRuntimeInstallCommandFor("python", "0.6.0", "linux"), "install the matching Zelvo package");
  // A trailing slash on the root does not double the separator.
  EXPECT_EQ(localRuntimePath("/repo/"), "/repo/.zelvo/bin/zskill");
}

TEST(LocalRuntime, PackageVersion) {
  for (auto [build, want] : std::vector<std::pair<std::string, std::string>>{
           {"dev", "0.0.0"}, {"0.6.0", "0.6.0"}, {"v0.6.0-rc.1", "0.6.0-rc.1"}, {"0.6", "0.0.0"}}) {
    base::ScopedOverride<std::string> b(buildVersion, build);
    // With readBuildInfo giving nothing, only buildVersion decides. "dev" and the two-part "0.6"
    // both give 0.0.0, and a leading v is removed.
    base::ScopedOverride<std::function<std::optional<BuildInfo>()>> info(
        readBuildInfo, []() -> std::optional<BuildInfo> { return std::nullopt; });
    EXPECT_EQ(packageVersion(), want) << build;
  }
}

}  // namespace
}  // namespace zskill::cmd
