// The SDK version a workflow pins, checked against the running supervisor.
#include "cmd/zskill/sdkpin.h"

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "internal/sys/temp.h"

namespace zskill::cmd {
namespace {

namespace fs = std::filesystem;

// A canonical temporary root per case, so messages containing absolute paths can be predicted and
// compared.
struct TempDir {
  std::string path;
  TempDir() : path(fs::canonical(*sys::makeTempDir("", "sdkpin-test-*")).string()) {}
  ~TempDir() { fs::remove_all(path); }
};

// Each case builds a root with the skill in skills/demo, writes its files relative to that root,
// and compares the result of the version check.
TEST(SDKPin, Cases) {
  struct Case {
    std::string language;
    std::map<std::string, std::string> files;  // relative to the root; the skill lives in skills/demo
    std::string want;                          // "ok" or the message ({root} replaced)
    std::string declared = "0.6.0";
    std::string runtime = "0.6.0";
  };
  const std::string mustPin = " workflow must pin the Zelvo SDK to 0.6.0";
  // The cases show the rules in practice. A dev runtime passes even with no manifest. A declared
  // version that differs fails before the pin is read. Python's pattern refuses a pin with a
  // trailing comment or a CRLF line end. Rust needs a braced, exact "=" version on one line.
  // TypeScript finds package.json at the root as well as in the skill directory, and an empty
  // dependencies entry falls back to devDependencies.
  const Case cases[] = {
      {"python", {}, "ok", "0.1.0", "dev"},
      {"python", {{"skills/demo/requirements.txt", "zelvoskill==0.6.0\n"}}, "workflow declares Zelvo 0.5.0, but the running supervisor is Zelvo 0.6.0", "0.5.0"},
      {"python", {{"skills/demo/requirements.txt", "requests==2\nzelvoskill==0.6.0\n"}}, "ok"},
      {"python", {{"skills/demo/requirements.txt", "zelvoskill==v0.6.0"}}, "ok"},
      {"python", {{"skills/demo/requirements.txt", "zelvoskill>=0.6.0\n"}}, "python" + mustPin},
      {"python", {{"skills/demo/requirements.txt", "zelvoskill==0.6.0 # pinned\n"}}, "python" + mustPin},
      {"python", {{"skills/demo/requirements.txt", "zelvoskill==0.6.0\r\n"}}, "python" + mustPin},
      {"python", {{"skills/demo/requirements.txt", "zelvoskill==0.5.0\nzelvoskill==0.6.0\n"}},
       "python workflow pins Zelvo SDK 0.5.0, but the runtime is 0.6.0"},
      {"python", {}, "read requirements.txt SDK version: open {root}/skills/demo/requirements.txt: no such file or directory"},
      {"go", {{"skills/demo/go.mod", "module demo\n\nrequire github.com/halvorn/zelvo v0.6.0\n"}}, "ok"},
      {"go", {{"skills/demo/go.mod", "module demo\n\nrequire (\n\tgithub.com/halvorn/zelvo v0.6.0 // indirect\n)\n"}}, "ok"},
      {"go", {{"skills/demo/go.mod", "require github.com/halvorn/zelvo v0.5.0\n"}},
       "go workflow pins Zelvo SDK 0.5.0, but the runtime is 0.6.0"},
      {"go", {{"skills/demo/go.mod", "replace github.com/halvorn/zelvo => ../zelvo\n"}}, "go" + mustPin},
      {"go", {{"skills/demo/go.mod", "require githubXcom/halvorn/zelvo v0.6.0\n"}}, "go" + mustPin},
      {"rust", {{"skills/demo/Cargo.toml", "[dependencies]\nzelvoskill = { version = \"=0.6.0\" }\n"}}, "ok"},
      {"rust", {{"skills/demo/Cargo.toml", "zelvoskill = { path = \"../z\", version = \"=0.6.0\" }\n"}}, "ok"},
      {"rust", {{"skills/demo/Cargo.toml", "zelvoskill = { version = \"=0.5.0\", x = 1, version = \"=0.6.0\" }\n"}}, "ok"},
      {"rust", {{"skills/demo/Cargo.toml", "zelvoskill = \"0.6.0\"\n"}}, "rust" + mustPin},
      {"rust", {{"skills/demo/Cargo.toml", "zelvoskill = { version = \"0.6.0\" }\n"}}, "rust" + mustPin},
      {"rust", {{"skills/demo/Cargo.toml", "zelvoskill = {\n  version = \"=0.6.0\"\n}\n"}}, "rust" + mustPin},
      {"typescript", {{"skills/demo/package.json", R"({"dependencies":{"@halvorn/zelvo":"0.6.0"}})"}}, "ok"},
      {"typescript", {{"package.json", R"({"dependencies":{"@halvorn/zelvo":"^0.6.0"}})"}},
       "typescript workflow pins Zelvo SDK ^0.6.0, but the runtime is 0.6.0"},
      {"typescript",
       {{"package.json", R"({"dependencies":{"@halvorn/zelvo":""},"devDependencies":{"@halvorn/zelvo":" v0.6.0 "}})"}},
       "ok"},
      {"typescript", {}, "cannot find a package.json containing @halvorn/zelvo between {root}/skills/demo and {root}"},
  };
  for (const auto& c : cases) {
    // A new root per case, so no case can see another case's files.
    TempDir tmp;
    fs::create_directories(tmp.path + "/skills/demo");
    // Files are written in binary mode so that "\r\n" reaches the checker unchanged.
    for (const auto& [rel, data] : c.files) std::ofstream(tmp.path + "/" + rel, std::ios::binary) << data;
    skillManifest m;
    // Only the fields the version check reads are set; run stays empty.
    m.Version = 1;
    m.ZelvoVersion = c.declared;
    m.Language = c.language;
    auto st = verifyWorkflowSDKVersion(m, tmp.path + "/skills/demo", tmp.path, c.runtime);
    std::string want = c.want;
    // Replaces every "{root}" with the actual temporary path, because error messages include
    // absolute paths.
    for (auto p = want.find("{root}"); p != std::string::npos; p = want.find("{root}")) want.replace(p, 6, tmp.path);
    EXPECT_EQ(st ? std::string("ok") : st.error().message(), want)
        << c.language << " " << (c.files.empty() ? "" : c.files.begin()->second);
  }
}

}  // namespace
}  // namespace zskill::cmd
