/*
 * Tests how the zskill entry point picks its exit status and its stream for each kind of first
 * argument, checks the version line, and checks that the harness delivers input, environment,
 * working directory and exit status to a child. With no verb, the usage goes to stderr with status
 * 2. Every help spelling prints the usage to stdout with status 0, whatever follows it. An
 * unrecognised verb is quoted with escapes before the usage, with status 2. A helper with a
 * missing or wrong subcommand gets a one-line hint and status 1, without the usage.
 */
#include <gtest/gtest.h>

#include "tests/cli/harness.h"

namespace zskill::clitest {
namespace {

// The usage text, byte for byte.
const std::string kUsage =
    "zskill — run and resume skill workflows\n"
    "\n"
    "Usage:\n"
    "  zskill helper install                      install the optional Zelvo developer helper\n"
    "         [--language typescript|python|go|rust] [--agent cursor,codex,...|auto]\n"
    "         [--root repo] [--dry-run] [--yes]\n"
    "  zskill bootstrap                           compatibility alias for helper install\n"
    "  zskill init <dir>                          scaffold a skill workflow (or wrap an existing prose skill)\n"
    "         [--language typescript|python|go|rust] [--description text]\n"
    "  zskill register <skill-dir>                expose one skill workflow to coding agents\n"
    "         [--agent cursor,codex,...|auto] [--root repo]\n"
    "  zskill register-all <skills-dir>           expose every immediate skill workflow\n"
    "         [--agent cursor,codex,...|auto] [--root repo] [--dry-run] [--prune]\n"
    "  zskill agents                              list supported coding agents and paths\n"
    "  zskill doctor <skill-dir>                  check package, skill workflow, and adapters\n"
    "         [--agent cursor,codex,...|auto] [--root repo] [--test]\n"
    "  zskill run <skill-dir> [--input file]      start a run; prints the first operation envelope\n"
    "         [--experiment file]\n"
    "  zskill resume <run-id> --response file     feed a response; prints the next operation\n"
    "         [--skill dir] [--accept-new-digest]\n"
    "  zskill respond <run-id> --value text       answer the pending question directly\n"
    "         [--result-json json|-] [--skill dir]\n"
    "  zskill inspect <run-id> [--skill dir]      print the run's event log\n"
    "  zskill receipt <run-id> [--skill dir]      derive and print a portable receipt\n"
    "  zskill receipt materialize <run-id>|--all  durably store local receipt objects\n"
    "         [--skill dir]\n"
    "  zskill outbox enqueue <run-id>|--all-terminal --sink id [--skill dir]\n"
    "  zskill outbox deliver --sink id [--skill dir] -- <argv...>\n"
    "  zskill outbox status [--sink id] [--skill dir]\n"
    "  zskill outbox retry <digest>|--failed|--unknown --sink id [--skill dir]\n"
    "  zskill report <skill-dir> [--from time] [--to time] [--experiment id]\n"
    "         [--open-age-threshold duration] [--format table|json]\n"
    "  zskill prune <skill-dir> --older-than 720h remove old terminal runs\n"
    "         [--keep-last n] [--dry-run]\n"
    "  zskill replay <run-id> [--skill dir]       re-derive the run from its log; verify determinism\n"
    "  zskill test <skill-dir> [--keep-run]       run the skill against fixtures/responses.json\n"
    "  zskill version                             print the runtime version and target\n";

TEST(Entry, StatusesAndStreams) {
  const std::string unknown = "zskill: unknown verb ";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  // Verbs match exactly and case by case, so "-help", "--h" and "Help" are unknown. A single
  // argument "helper install" is not split at its space either. Control characters in an unknown
  // verb are printed escaped, so the tab shows as \t and byte 1 as \x01.
  const Case cases[] = {
      {{}, 2, "", kUsage},
      {{"help"}, 0, kUsage, ""},
      {{"help", "run", "--bogus"}, 0, kUsage, ""},
      {{"-h"}, 0, kUsage, ""},
      {{"--help", "x"}, 0, kUsage, ""},
      {{""}, 2, "", unknown + "\"\"\n\n" + kUsage},
      {{"-help"}, 2, "", unknown + "\"-help\"\n\n" + kUsage},
      {{"--h"}, 2, "", unknown + "\"--h\"\n\n" + kUsage},
      {{"-version"}, 2, "", unknown + "\"-version\"\n\n" + kUsage},
      {{"Help"}, 2, "", unknown + "\"Help\"\n\n" + kUsage},
      {{"ver"}, 2, "", unknown + "\"ver\"\n\n" + kUsage},
      {{"helper install"}, 2, "", unknown + "\"helper install\"\n\n" + kUsage},
      {{"bad\tverb\x01"}, 2, "", unknown + "\"bad\\tverb\\x01\"\n\n" + kUsage},
      {{"helper"}, 1, "", "zskill: helper requires a subcommand; use 'zskill helper install'\n"},
      {{"helper", "instal", "install"}, 1, "",
       "zskill: unknown helper subcommand \"instal\"; use 'zskill helper install'\n"},
      {{"helper", ""}, 1, "", "zskill: unknown helper subcommand \"\"; use 'zskill helper install'\n"},
      {{"helper", "Install"}, 1, "", "zskill: unknown helper subcommand \"Install\"; use 'zskill helper install'\n"},
  };
  for (const auto& c : cases) {
    // Only the first argument labels a failure; an empty argument list is labelled "(none)".
    const std::string label = c.args.empty() ? "(none)" : c.args.front();
    const Outcome r = runZskill(c.args);
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.err, c.err) << label;
  }
}

TEST(Entry, VersionLine) {
  // The trailing "ignored" argument shows that both spellings accept extra arguments without
  // complaint.
  for (std::string word : {"version", "--version"}) {
    const Outcome r = runZskill({word, "ignored"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
#if defined(__linux__) && defined(__x86_64__)
    // Only on Linux x86-64 is the target word known to be linux/amd64, so only there is the whole
    // line compared.
    EXPECT_EQ(r.out, "zskill " ZSKILL_EXPECTED_VERSION " linux/amd64\n");
#else
    // On other platforms the target word differs, so only the prefix up to it is checked.
    EXPECT_TRUE(r.out.starts_with("zskill " ZSKILL_EXPECTED_VERSION " ")) << r.out;
#endif
  }
}

TEST(Harness, InputEnvironmentAndDirectory) {
  TempDir dir;
  dir.write("sub/f.txt", "hello");
  RunOptions opts;
  // At 1 << 20 = 1048576 bytes, the harness must keep writing stdin while it drains the child's
  // output, or both sides would block.
  opts.input = std::string(1 << 20, 'x');  // larger than a pipe buffer
  opts.env = {{"ZSKILL_CLI_PROBE", "v1"}};
  opts.cwd = dir.path("sub");
  // Each channel is tested separately: wc counts stdin onto stdout, and the environment variable
  // goes to stderr. The relative cat only finds f.txt if cwd took effect, and exit 3 checks that
  // the status is passed through.
  const Outcome r = runProgram("/bin/sh", {"-c", "wc -c; printf %s \"$ZSKILL_CLI_PROBE\" >&2; cat f.txt; exit 3"}, opts);
  EXPECT_EQ(r.status, 3);
  // The count line is followed by "hello" with no newline, because the file was written without
  // one.
  EXPECT_EQ(r.out, "1048576\nhello");
  EXPECT_EQ(r.err, "v1");
  // Reading the file afterwards confirms that the run left the directory's contents as they were.
  EXPECT_EQ(dir.read("sub/f.txt"), "hello");
}

}  // namespace
}  // namespace zskill::clitest
