// The Rust toolchain for tests that run Rust workflows under the built zskill, offline.
//
// What it needs (installed by scripts/setup): cargo, found on PATH, else as /root/.cargo/bin/cargo or
// $HOME/.cargo/bin/cargo (rustfmt and cargo-clippy, when installed, sit next to it); and Debian's crate registry
// /usr/share/cargo/registry with serde_json and its dependencies (package librust-serde-json-dev).
//
// What it prepares, once per test process, under <build>/rust-toolchain/<key> (the key is a digest of the stand-in
// SDK's files and the version; a finished directory is never changed, a new one appears when either changes):
//   vendor/      a cargo directory source: Debian's crates (symbolic links) and the stand-in SDK tests/sdk/rust as the
//                crate `zelvoskill` at the version the built zskill pins (its Cargo.toml version rewritten);
//   cargo-home/  CARGO_HOME holding config.toml: crates-io replaced by vendor/, net.offline, and build.build-dir;
//   build/       the shared build directory: compiled dependencies are reused by every workflow of every test,
//                while each workflow keeps its own target/ with its final executable (older cargo without
//                build-dir simply builds everything in the workflow's target/).
//
// How a test uses it:
//   const RustToolchain& rust = rustToolchain();
//   ASSERT_TRUE(rust.error.empty()) << rust.error;            // missing toolchain: a failure, never a skip
//   opts.env = rust.env(basePath);                             // for zskill, and for cargo run by the test itself
// Every invocation that may start cargo (zskill init, test, run, respond, resume, doctor, register, helper install,
// and cargo itself) gets these variables: CARGO_HOME, RUSTUP_HOME when rustup manages the toolchain (so a private
// HOME does not lose it), CARGO_NET_OFFLINE, CARGO_TERM_COLOR, and PATH with cargo's directory in front.
// A workflow directory needs only its Cargo.lock: init and helper install run `cargo generate-lockfile` themselves;
// for a workflow the test writes or copies, rust.prepareWorkflow(dir) does it (resolved against vendor/), and
// `cargo run` then builds into the shared directory.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "tests/cli/harness.h"

namespace zskill::clitest {

struct RustToolchain {
  std::string error;      // non-empty when unusable: what is missing and how to install it
  std::string cargo;      // absolute path of cargo
  std::string binDir;     // cargo's directory
  std::string rustupHome; // empty when cargo is not a rustup proxy
  std::string root;       // <build>/rust-toolchain/<key>
  std::string version;    // the zelvoskill version served, the one the built zskill pins

  std::string cargoHome() const { return root + "/cargo-home"; }

  // Variables to add to an invocation; PATH is basePath with cargo's directory in front.
  std::map<std::string, std::string> env(const std::string& basePath = "/usr/bin:/bin") const {
    std::map<std::string, std::string> e = {{"CARGO_HOME", cargoHome()},
                                            {"CARGO_NET_OFFLINE", "true"},
                                            {"CARGO_TERM_COLOR", "never"},
                                            {"PATH", binDir + ":" + basePath}};
    if (!rustupHome.empty()) e["RUSTUP_HOME"] = rustupHome;
    return e;
  }

  // Makes the workflow in dir (holding its Cargo.toml) runnable: a Cargo.lock, when it has none, resolved offline.
  // Gives cargo's output when that fails, else the empty text.
  std::string prepareWorkflow(const std::string& dir) const {
    if (std::filesystem::exists(dir + "/Cargo.lock")) return "";
    RunOptions opts;
    opts.cwd = dir;
    opts.env = env();
    opts.unset = {"CARGO_TARGET_DIR", "RUSTFLAGS"};
    const Outcome r = runProgram(cargo, {"generate-lockfile"}, opts);
    return r.status == 0 ? "" : "cargo generate-lockfile in " + dir + " failed: " + r.err;
  }
};

namespace rustdetail {

namespace fs = std::filesystem;

inline std::string findCargo() {
  std::vector<std::string> candidates;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':');)
      if (!dir.empty()) candidates.push_back(dir + "/cargo");
  }
  candidates.push_back("/root/.cargo/bin/cargo");
  if (const char* home = std::getenv("HOME")) candidates.push_back(std::string(home) + "/.cargo/bin/cargo");
  for (const auto& c : candidates)
    if (::access(c.c_str(), X_OK) == 0) return fs::absolute(c).lexically_normal().string();
  return "";
}

// The version the built zskill writes into manifests: the stamped version when it is an exact semantic version,
// else 0.0.0.
inline std::string pinnedVersion() {
  const std::string v = ZSKILL_EXPECTED_VERSION;
  static const std::regex exact("^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)$");
  return std::regex_match(v, exact) ? v : "0.0.0";
}

inline RustToolchain prepare() {
  RustToolchain t;
  t.version = pinnedVersion();
  t.cargo = findCargo();
  if (t.cargo.empty()) {
    t.error = "the Rust toolchain is missing: no cargo on PATH, in /root/.cargo/bin or in $HOME/.cargo/bin "
              "(install it, then run scripts/setup)";
    return t;
  }
  t.binDir = fs::path(t.cargo).parent_path().string();
  if (fs::exists(t.binDir + "/rustup")) {
    const char* rh = std::getenv("RUSTUP_HOME");
    const char* home = std::getenv("HOME");
    t.rustupHome = rh != nullptr && *rh != '\0' ? rh : std::string(home != nullptr ? home : "/root") + "/.rustup";
  }
  const fs::path registry = "/usr/share/cargo/registry";
  std::error_code ec;
  bool serdeJSON = false;
  for (const auto& e : fs::directory_iterator(registry, ec))
    if (e.path().filename().string().starts_with("serde_json-")) serdeJSON = true;
  if (!serdeJSON) {
    t.error = "Debian's Rust crates are missing: no serde_json in /usr/share/cargo/registry (run scripts/setup, "
              "which installs librust-serde-json-dev)";
    return t;
  }

  // The stand-in SDK's files, its Cargo.toml with the pinned version.
  const fs::path sdk = fs::path(ZSKILL_SOURCE_DIR) / "tests/sdk/rust";
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(sdk, ec)) {
    if (!e.is_regular_file()) continue;
    const std::string rel = fs::relative(e.path(), sdk).string();
    if (rel.starts_with("target/") || rel == "Cargo.lock") continue;
    files[rel] = readAll(e.path());
  }
  if (files.count("Cargo.toml") == 0) {
    t.error = "the stand-in Rust SDK is missing: no " + (sdk / "Cargo.toml").string();
    return t;
  }
  files["Cargo.toml"] = std::regex_replace(files["Cargo.toml"], std::regex("\nversion = \"[^\"]*\""),
                                           "\nversion = \"" + t.version + "\"", std::regex_constants::format_first_only);
  std::string keyText = t.version + '\0' + t.cargo;
  for (const auto& [rel, text] : files) keyText += rel + '\0' + text + '\0';
  std::ostringstream key;
  key << std::hex << std::hash<std::string>{}(keyText);

  const fs::path base = fs::path(ZSKILL_BINARY_DIR) / "rust-toolchain";
  const fs::path root = base / key.str();
  t.root = root.string();
  if (fs::exists(root / "cargo-home/config.toml")) return t;

  // Built in a private directory and renamed into place, so parallel test processes never see half of it.
  fs::create_directories(base, ec);
  std::string tmpl = (base / ".new-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    t.error = "cannot create a directory under " + base.string();
    return t;
  }
  const fs::path fresh = tmpl;
  fs::create_directories(fresh / "vendor");
  fs::create_directories(fresh / "cargo-home");
  for (const auto& e : fs::directory_iterator(registry, ec))
    fs::create_directory_symlink(e.path(), fresh / "vendor" / e.path().filename(), ec);
  const fs::path crate = fresh / "vendor" / ("zelvoskill-" + t.version);
  for (const auto& [rel, text] : files) {
    fs::create_directories((crate / rel).parent_path());
    std::ofstream(crate / rel, std::ios::binary) << text;
  }
  // A directory source wants a checksum file; no package checksum means none in Cargo.lock either.
  std::ofstream(crate / ".cargo-checksum.json") << "{\"files\":{},\"package\":null}\n";
  std::ofstream(fresh / "cargo-home/config.toml")
      << "[source.crates-io]\nreplace-with = \"zelvo-offline\"\n\n"
      << "[source.zelvo-offline]\ndirectory = \"" << (root / "vendor").string() << "\"\n\n"
      << "[net]\noffline = true\n\n"
      << "[build]\nbuild-dir = \"" << (root / "build").string() << "\"\n";
  fs::rename(fresh, root, ec);
  if (ec) fs::remove_all(fresh, ec);  // another process was first; its directory is the same
  if (!fs::exists(root / "cargo-home/config.toml")) t.error = "cannot prepare " + root.string();
  return t;
}

}  // namespace rustdetail

// The toolchain, prepared once per test process.
inline const RustToolchain& rustToolchain() {
  static const RustToolchain t = rustdetail::prepare();
  return t;
}

}  // namespace zskill::clitest
