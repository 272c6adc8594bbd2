// Whole-process cost of the supervisor: `zskill run` and `zskill respond` against the minimal native skill
// program run alone with a journal of the same size, at 10 and 1,000 completed operations, and `zskill version`
// against /bin/true. Runs are brought to their size in process; only the measured calls start `zskill`.
//
// Usage: bench_process <zskill> <bench_step_skill> [samples]
//        bench_process prepare <dir> <bench_step_skill> <operations>
//          makes the skill directory <dir>/bench with one run waiting after that many completed operations and
//          prints the run id (for a profile of one `respond`).
//        bench_process once <skill dir> <run id>
//          answers once in process (see answerOnce).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/engine/engine.h"
#include "internal/sys/process.h"
#include "internal/sys/temp.h"

using namespace zskill;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_process: %s\n", what.c_str());
  std::exit(1);
}

// Runs argv once with output captured and returns its wall time in milliseconds; a failure ends the benchmark.
double timed(const std::vector<std::string>& argv, const std::string& dir,
             std::vector<std::pair<std::string, std::string>> env = {}) {
  sys::ProcessSpec proc;
  proc.argv = argv;
  proc.dir = dir;
  proc.env = std::move(env);
  proc.stdoutMode = sys::Output::Capture;
  proc.stderrMode = sys::Output::Capture;
  auto t0 = Clock::now();
  auto r = sys::run(proc);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!r || !r->status) die(argv.front() + " failed: " + (r ? r->stderrData : r.error().message()));
  return ms;
}

// A skill directory <root>/bench whose program is the minimal native skill program.
std::string makeSkill(const std::string& root, const std::string& program) {
  const std::string skill = root + "/bench";
  fs::create_directories(skill);
  std::ofstream(skill + "/skill.json") << "{\"version\":1,\"zelvo_version\":\"0.6.0\",\"language\":\"go\",\"run\":[\""
                                       << program << "\"]}\n";
  return skill;
}

engine::Engine makeEngine(const std::string& skill) {
  auto e = engine::Engine::New(skill);
  if (!e) die(e.error().message());
  e->SupervisorVersion = "0.6.0";
  return std::move(*e);
}

// Answers in process until the run has `want` completed operations.
void answerUntil(engine::Engine& e, const std::string& id, std::int64_t& done, std::int64_t want) {
  for (; done < want; ++done) {
    auto r = e.Respond(id, "{\"value\":\"x\"}");
    if (!r.ok()) die(r.error->message());
  }
}

// The program alone with a journal of k completed operations.
double programAlone(const std::string& program, const std::string& dir, std::int64_t k, int samples) {
  protocol::Journal j;
  j.RunID = "run_0_0000000000";
  j.Skill = protocol::SkillRef{"bench", "", "sha256:" + std::string(64, '0')};
  for (std::int64_t n = 1; n <= k; ++n) {
    protocol::Request r{"step-" + std::to_string(n), protocol::OpAskUser, json::Raw{"{\"n\":" + std::to_string(n) + "}"},
                        {}};
    j.Entries.push_back({r, protocol::ResponseEnvelope{j.RunID, n, r.ID, "completed", json::Raw{"{\"value\":\"x\"}"}}});
  }
  const std::string path = dir + "/journal.json";
  std::ofstream(path) << json::encode(j) << "\n";
  double total = 0;
  for (int i = 0; i < samples; ++i) total += timed({program}, dir, {{"ZELVO_JOURNAL", path}});
  return total / samples;
}

void row(const char* label, double mine, double alone, const char* against) {
  std::printf("  %-30s %10.2f %10.2f %7.2fx  (%s)\n", label, mine, alone, mine / alone, against);
}

}  // namespace

// One answer, the first engine call of its process (as each real call is, and as bench/step times it); with
// callgrind's --toggle-collect on this function, the engine's own cost of a step without the executable's start-up
// and option parsing.
[[gnu::noinline]] void answerOnce(engine::Engine& e, const std::string& id) {
  auto r = e.Respond(id, "{\"value\":\"x\"}");
  if (!r.ok()) die(r.error->message());
}

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "once") {
    auto e = makeEngine(fs::absolute(argv[2]).string());
    answerOnce(e, argv[3]);
    return 0;
  }
  if (argc == 5 && std::string(argv[1]) == "prepare") {
    const std::string skill = makeSkill(fs::absolute(argv[2]).string(), fs::absolute(argv[3]).string());
    auto e = makeEngine(skill);
    auto run = e.StartRun(std::nullopt);
    if (!run.ok()) die(run.error->message());
    std::int64_t done = 0;
    answerUntil(e, run.progress->RunID, done, std::atoll(argv[4]));
    std::printf("%s\n", run.progress->RunID.c_str());
    return 0;
  }
  if (argc < 3) die("usage: bench_process <zskill> <bench_step_skill> [samples]");
  const std::string zskill = fs::absolute(argv[1]).string();
  const std::string program = fs::absolute(argv[2]).string();
  const int samples = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  auto root = sys::makeTempDir("", "zskill-bench-process-*");
  if (!root) die(root.error().message());
  const std::string skill = makeSkill(*root, program);
  auto e = makeEngine(skill);

  std::printf("whole process, averaged over %d samples (ms):\n", samples);
  std::printf("  %-30s %10s %10s %8s\n", "", "zskill", "alone", "ratio");

  double version = 0, truth = 0;
  for (int i = 0; i < samples; ++i) version += timed({zskill, "version"}, skill);
  for (int i = 0; i < samples; ++i) truth += timed({"/bin/true"}, skill);
  row("zskill version", version / samples, truth / samples, "/bin/true");

  double start = 0;
  for (int i = 0; i < samples; ++i) start += timed({zskill, "run", skill}, skill);
  row("zskill run", start / samples, programAlone(program, *root, 0, samples), "program, empty journal");

  auto run = e.StartRun(std::nullopt);
  if (!run.ok()) die(run.error->message());
  const std::string id = run.progress->RunID;
  std::int64_t done = 0;
  for (std::int64_t k : {10, 1000}) {
    answerUntil(e, id, done, k);
    // Each answer commits one more operation: sample i answers after k+i operations.
    double total = 0;
    for (int i = 0; i < samples; ++i, ++done)
      total += timed({zskill, "respond", "--skill", skill, "--value", "x", id}, skill);
    char label[64];
    std::snprintf(label, sizeof label, "zskill respond after %lld ops", static_cast<long long>(k));
    row(label, total / samples, programAlone(program, *root, k + 1 + samples / 2, samples), "program, same journal");
  }
  std::error_code ec;
  fs::remove_all(*root, ec);
  return 0;
}
