// The Go toolchain for tests that build and run Go workflows under the built zskill, offline.
//
// What it provides:
// - goToolchain(): finds the go command (on the test's PATH, else the Debian and upstream install locations) and
//   prepares, once per process, everything a Go workflow needs. It throws (the test fails, it is never skipped)
//   with a message naming scripts/setup when no go command is found.
// - goEnvironment(basePath): the variables to hand to zskill (and so to go, the skill programs and their commands):
//     GOPROXY=file://<proxy>   a module proxy on disk that serves the stand-in SDK (tests/sdk/go) under the runtime's
//                              module path github.com/halvorn/zelvo, at the build's package version and at 0.0.0;
//     GOSUMDB=off, GOTOOLCHAIN=local, GOENV=off: nothing is asked of the network or read from the user's files;
//     GOCACHE, GOMODCACHE, GOPATH  shared by every test, under <build>/toolchain/go, so compiled packages are
//                              reused between tests (the module cache is keyed by the SDK's content, so an edited
//                              stand-in is served afresh);
//     GOFLAGS=-modcacherw -buildvcs=false   a removable module cache, and no version stamping from the empty .git
//                              of the scratch repositories;
//     PATH=<shim>:basePath     the shim directory first (below).
// - The shim: <build>/toolchain/go/bin/go runs the real go after lowering the go directive of ./go.mod when it
//   names a newer Go than the installed one. zskill writes the "go 1.26.5" line it is meant to write; Debian's Go
//   1.19 rejects that line ("invalid go version '1.26.5': must match format 1.23"), so the tests lower it in
//   their own scratch copy. go is always run in the workflow directory (go mod tidy by init and helper install,
//   go run by the runs, go test and go vet of the validate line), so the first of them rewrites that copy.
// - prepareGoWorkflow(dir): readies a Go workflow directory that was copied rather than made by zskill: lowers its
//   go line and runs go mod tidy, so that skill.json's "go run -mod=readonly ." finds its go.sum.
//   A run binds the workflow's source digest when it starts, so the go line must be lowered before the first run
//   (init and helper install do it through their own go mod tidy; a copied workflow through prepareGoWorkflow).
//
// Use: RunOptions opts; opts.env = goEnvironment(); then run zskill (init, helper install, run, respond, test,
// doctor) with opts, as tests/cli/go_workflows_test.cc does.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/cli/harness.h"

namespace zskill::clitest {

struct GoToolchain {
  std::string go;         // the real go command
  std::string version;    // its language version, such as 1.19
  std::string home;       // <build>/toolchain/go
  std::string shimDir;    // the directory of the go shim
  std::string proxy;      // the file module proxy
  std::string modCache;   // GOMODCACHE
};

namespace gotoolchain_detail {

namespace fs = std::filesystem;

// Writes a file through a uniquely named temporary file and a rename, so parallel tests never see it half written.
inline void writeAtomically(const fs::path& p, const std::string& content, fs::perms perms = fs::perms::owner_read |
                                                                                            fs::perms::owner_write |
                                                                                            fs::perms::group_read |
                                                                                            fs::perms::others_read) {
  fs::create_directories(p.parent_path());
  const fs::path tmp = p.string() + ".tmp." + std::to_string(::getpid());
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << content;
    if (!f) throw std::runtime_error("write " + tmp.string());
  }
  fs::permissions(tmp, perms);
  fs::rename(tmp, p);
}

// The go command: on PATH, else where Debian and the upstream archive put it.
inline std::string findGo() {
  std::vector<std::string> candidates;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream dirs(path);
    for (std::string d; std::getline(dirs, d, ':');)
      if (!d.empty()) candidates.push_back(d + "/go");
  }
  for (const char* p : {"/usr/bin/go", "/usr/lib/go/bin/go", "/usr/local/go/bin/go"}) candidates.push_back(p);
  const std::string shimDir = std::string(ZSKILL_BINARY_DIR) + "/toolchain/go/bin";
  for (const auto& c : candidates)
    if (fs::path(c).parent_path() != shimDir && ::access(c.c_str(), X_OK) == 0) return c;
  return "";
}

// The content digest (FNV-1a, hexadecimal) of the stand-in SDK's files, names included.
inline std::string sdkKey(const fs::path& sdk) {
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(sdk))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&h](const std::string& s) {
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    h = (h ^ 0xff) * 1099511628211ull;
  };
  for (const auto& f : files) {
    mix(fs::relative(f, sdk).string());
    mix(readAll(f));
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// The versions under which the SDK is published: the package version zskill writes into go.mod (the build version
// when it is an exact version, else 0.0.0) and 0.0.0.
inline std::vector<std::string> sdkVersions() {
  std::vector<std::string> out{"0.0.0"};
  const std::string v = ZSKILL_EXPECTED_VERSION;
  if (v != "0.0.0" && std::regex_match(v, std::regex(R"([0-9]+\.[0-9]+\.[0-9]+(-[0-9A-Za-z.-]+)?)")))
    out.push_back(v);
  return out;
}

// Builds the file proxy for the stand-in SDK into dir: @v/list, and .info, .mod and .zip per version. The zip is
// written by python3's zipfile (a Go module zip: every file under "<module>@v<version>/").
inline void publishSDK(const fs::path& sdk, const fs::path& proxy) {
  const std::string module = "github.com/halvorn/zelvo";
  const fs::path staging = proxy.string() + ".staging." + std::to_string(::getpid());
  fs::remove_all(staging);
  const fs::path at = staging / module / "@v";
  fs::create_directories(at);
  std::string list;
  for (const auto& v : sdkVersions()) {
    list += "v" + v + "\n";
    writeAtomically(at / ("v" + v + ".info"), "{\"Version\":\"v" + v + "\",\"Time\":\"2024-01-01T00:00:00Z\"}\n");
    writeAtomically(at / ("v" + v + ".mod"), readAll(sdk / "go.mod"));
    const std::string script =
        "import os, sys, zipfile\n"
        "src, dst, prefix = sys.argv[1], sys.argv[2], sys.argv[3]\n"
        "with zipfile.ZipFile(dst, 'w') as z:\n"
        "    for top, dirs, files in os.walk(src):\n"
        "        dirs.sort()\n"
        "        for f in sorted(files):\n"
        "            p = os.path.join(top, f)\n"
        "            z.write(p, prefix + os.path.relpath(p, src))\n";
    const Outcome r = runProgram("/usr/bin/python3", {"-c", script, sdk.string(), (at / ("v" + v + ".zip")).string(),
                                                      module + "@v" + v + "/"});
    if (r.status != 0) throw std::runtime_error("zip the Go SDK stand-in: " + r.err);
  }
  writeAtomically(at / "list", list);
  std::error_code ec;
  fs::rename(staging, proxy, ec);  // another test may have published it first: theirs is the same
  if (ec) fs::remove_all(staging);
}

inline std::string shimScript(const std::string& go, const std::string& version) {
  return "#!/bin/sh\n"
         "# Runs " + go + " after lowering the go directive of ./go.mod to " + version + " when it names a newer Go:\n"
         "# the installed Go rejects the newer line that zskill writes.\n"
         "if [ -f go.mod ]; then\n"
         "  declared=$(sed -n 's/^go \\([0-9][0-9.]*\\)[[:space:]]*$/\\1/p' go.mod)\n"
         "  if [ -n \"$declared\" ] && [ \"$declared\" != " + version + " ] &&\n"
         "     [ \"$(printf '%s\\n%s\\n' \"$declared\" " + version + " | sort -V | tail -n 1)\" = \"$declared\" ]; then\n"
         "    sed -i 's/^go [0-9][0-9.]*[[:space:]]*$/go " + version + "/' go.mod\n"
         "  fi\n"
         "fi\n"
         "exec " + go + " \"$@\"\n";
}

}  // namespace gotoolchain_detail

inline const GoToolchain& goToolchain() {
  namespace fs = std::filesystem;
  namespace d = gotoolchain_detail;
  static std::mutex mu;
  static std::optional<GoToolchain> ready;
  std::lock_guard lock(mu);
  if (ready) return *ready;
  GoToolchain t;
  t.go = d::findGo();
  if (t.go.empty())
    throw std::runtime_error(
        "the go command is missing (looked on PATH, /usr/bin, /usr/lib/go/bin, /usr/local/go/bin): run scripts/setup, "
        "which installs Debian's golang-go");
  RunOptions probe;
  probe.env = {{"GOENV", "off"}, {"GOTOOLCHAIN", "local"}};
  const Outcome v = runProgram(t.go, {"env", "GOVERSION"}, probe);
  std::smatch m;
  if (v.status != 0 || !std::regex_search(v.out, m, std::regex(R"(go([0-9]+\.[0-9]+))")))
    throw std::runtime_error("cannot tell the version of " + t.go + ": " + v.out + v.err);
  t.version = m[1];
  t.home = std::string(ZSKILL_BINARY_DIR) + "/toolchain/go";
  t.shimDir = t.home + "/bin";
  const fs::path sdk = std::string(ZSKILL_SOURCE_DIR) + "/tests/sdk/go";
  const std::string key = d::sdkKey(sdk);
  t.proxy = t.home + "/sdk-" + key + "/proxy";
  t.modCache = t.home + "/sdk-" + key + "/modcache";
  const std::string shim = d::shimScript(t.go, t.version);
  if (readAll(t.shimDir + "/go") != shim) d::writeAtomically(t.shimDir + "/go", shim, fs::perms::owner_all |
                                                                                          fs::perms::group_read |
                                                                                          fs::perms::group_exec |
                                                                                          fs::perms::others_read |
                                                                                          fs::perms::others_exec);
  if (!fs::exists(t.proxy)) d::publishSDK(sdk, t.proxy);
  ready = t;
  return *ready;
}

// The environment under which zskill runs a Go workflow; basePath follows the shim directory on PATH.
inline std::map<std::string, std::string> goEnvironment(const std::string& basePath = "/usr/bin:/bin") {
  const GoToolchain& t = goToolchain();
  return {
      {"GOPROXY", "file://" + t.proxy},
      {"GOSUMDB", "off"},
      {"GOTOOLCHAIN", "local"},
      {"GOENV", "off"},
      {"GOCACHE", t.home + "/cache"},
      {"GOMODCACHE", t.modCache},
      {"GOPATH", t.home + "/path"},
      {"GOFLAGS", "-modcacherw -buildvcs=false"},
      {"PATH", t.shimDir + ":" + basePath},
  };
}

// Readies a copied Go workflow directory: lowers its go line (through the shim) and runs go mod tidy.
inline Outcome prepareGoWorkflow(const std::string& dir) {
  RunOptions opts;
  opts.cwd = dir;
  opts.env = goEnvironment();
  opts.timeout = std::chrono::seconds(300);
  return runProgram(goToolchain().shimDir + "/go", {"mod", "tidy"}, opts);
}

}  // namespace zskill::clitest
