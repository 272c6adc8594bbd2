// Per-step cost of the engine against a minimal native skill program, beside the cost of running that program
// alone with a journal of the same size; at 0, 10, 100 and 1,000 completed operations.
//
// Usage: bench_step <path of bench_step_skill> [samples per point]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "internal/engine/engine.h"
#include "internal/sys/process.h"
#include "internal/sys/temp.h"

using namespace zskill;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The program alone: one execution with a journal of k completed operations, as the engine would write it.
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
  for (int i = 0; i < samples; ++i) {
    sys::ProcessSpec proc;
    proc.argv = {program};
    proc.dir = dir;
    proc.env = {{"ZELVO_JOURNAL", path}};
    auto t0 = Clock::now();
    auto r = sys::run(proc);
    total += msSince(t0);
    if (!r || !r->status) {
      std::fprintf(stderr, "program failed\n");
      std::exit(1);
    }
  }
  return total / samples;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_step <bench_step_skill> [samples]\n");
    return 2;
  }
  const std::string program = fs::absolute(argv[1]).string();
  const int samples = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  auto root = sys::makeTempDir("", "zskill-bench-step-*");
  if (!root) {
    std::fprintf(stderr, "%s\n", root.error().message().c_str());
    return 1;
  }
  const std::string skill = *root + "/bench";
  fs::create_directories(skill);
  std::ofstream(skill + "/skill.json") << "{\"version\":1,\"zelvo_version\":\"0.6.0\",\"language\":\"go\",\"run\":[\""
                                       << program << "\"]}\n";
  auto engine = engine::Engine::New(skill);
  if (!engine) {
    std::fprintf(stderr, "%s\n", engine.error().message().c_str());
    return 1;
  }
  engine->SupervisorVersion = "0.6.0";

  // Starts: each creates a run and executes the program once.
  double startTotal = 0;
  for (int i = 0; i < samples; ++i) {
    auto t0 = Clock::now();
    auto r = engine->StartRun(std::nullopt);
    startTotal += msSince(t0);
    if (!r.ok()) {
      std::fprintf(stderr, "start: %s\n", r.error->message().c_str());
      return 1;
    }
  }
  const double start = startTotal / samples;

  // Answers on one run, timed per answer; the answer made with k operations already completed commits the
  // (k+1)-th and executes the program with a journal of k+1 entries.
  auto run = engine->StartRun(std::nullopt);
  const std::string id = run.progress->RunID;
  const std::vector<std::int64_t> points{0, 10, 100, 1000};
  std::map<std::int64_t, double> answer;
  std::vector<double> times;
  const std::int64_t last = points.back() + samples;
  for (std::int64_t k = 0; k < last; ++k) {
    auto t0 = Clock::now();
    auto r = engine->Respond(id, "{\"value\":\"x\"}");
    times.push_back(msSince(t0));
    if (!r.ok()) {
      std::fprintf(stderr, "answer %lld: %s\n", static_cast<long long>(k), r.error->message().c_str());
      return 1;
    }
  }
  std::printf("per step, averaged over %d samples (ms):\n", samples);
  std::printf("  %-28s %10s %10s %8s\n", "", "engine", "program", "ratio");
  const double alone0 = programAlone(program, *root, 0, samples);
  std::printf("  %-28s %10.2f %10.2f %7.1fx\n", "start", start, alone0, start / alone0);
  double base = 0;
  for (auto k : points) {
    double sum = 0;
    for (int i = 0; i < samples; ++i) sum += times[static_cast<size_t>(k + i)];
    const double step = sum / samples;
    if (k == 0) base = step;
    const double alone = programAlone(program, *root, k + 1, samples);
    char label[64];
    std::snprintf(label, sizeof label, "answer after %lld ops", static_cast<long long>(k));
    std::printf("  %-28s %10.2f %10.2f %7.1fx   growth %.2fx\n", label, step, alone, step / alone, step / base);
  }
  std::error_code ec;
  fs::remove_all(*root, ec);
  return 0;
}
