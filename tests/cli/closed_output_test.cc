// Standard output closed by its reader (`zskill help | true`): the process is not ended by SIGPIPE, and what a verb
// does after a failed write (teardown, removal of its temporary directory) still happens.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "tests/cli/harness.h"
#include "tests/cli/skills.h"

namespace zskill::clitest {
namespace {

namespace fs = std::filesystem;

// Runs zskill with standard output a pipe whose reader is already gone and SIGPIPE at its default action (the
// test process itself ignores it). Standard error goes to a file. Gives the exit status, or 128 + the signal.
int runWithClosedStdout(const std::vector<std::string>& args, const std::string& cwd,
                        const std::map<std::string, std::string>& env, const std::string& errFile) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  close(fds[0]);  // before the child exists, so its first write already finds no reader
  std::vector<std::string> store{zskillPath()};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    if (err < 0 || in < 0 || chdir(cwd.c_str()) != 0) _exit(126);
    dup2(in, 0);
    dup2(fds[1], 1);
    dup2(err, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ClosedOutput, VerbsEndNormallyAndStillCleanUp) {
  TempDir dir;
  dir.mkdir("tmp");
  copyFixtureSkill("interview", dir.path("interview"));
  dir.write("interview/fixtures/responses.json",
            R"({"ask-name": {"value": "Zelvo"}, "summarize": {"summary": "A supervisor."}})");
  dir.write("interview/fixtures/test.json", R"({"version": 1, "teardown": [["sh", "-c", "touch torn"]]})");
  const std::map<std::string, std::string> env{{"PYTHONPATH", pythonSDKPath()}, {"TMPDIR", dir.path("tmp")}};
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"help"}, 0},
      {{"version"}, 0},
      {{"test", "interview"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const int status = runWithClosedStdout(c.args, dir.path(), env, dir.path("err.txt"));
    EXPECT_EQ(status, c.status) << dir.read("err.txt");
  }
  EXPECT_TRUE(dir.exists("interview/torn")) << "the teardown ran after the result line could not be written";
  EXPECT_TRUE(fs::is_empty(dir.path("tmp"))) << "the fixture's runs directory is removed";
}

}  // namespace
}  // namespace zskill::clitest
