// Per-step cost of the engine against a minimal native skill program, beside the cost of running that program
// alone with a journal of the same size; at 0, 10, 100 and 1,000 completed operations.
//
// Every timed engine call runs in a child forked from a process that has made no engine call, so it finds no run
// log, fold, projection or seal of an earlier call in memory: the cost of one real call (each is a fresh process)
// without the executable's own start-up, which bench/process measures. Runs are brought to their size in children
// of their own as well.
//
// Usage: bench_step <path of bench_step_skill> [samples per point]
#include <sys/wait.h>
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

// Runs fn in a child forked from this process and returns the text it gives; a failure ends the benchmark.
template <class Fn>
std::string inChild(Fn fn) {
  int fds[2];
  if (::pipe(fds) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (pid == 0) {
    ::close(fds[0]);
    const std::string out = fn();
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) ::_exit(1);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(1);
  return out;
}

// Runs fn in a fresh child (see inChild) and returns its wall time in milliseconds.
template <class Fn>
double timedInChild(Fn fn) {
  return std::stod(inChild([&] {
    auto t0 = Clock::now();
    fn();
    return std::to_string(msSince(t0));
  }));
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
  for (int i = 0; i < samples; ++i)
    startTotal += timedInChild([&] {
      auto r = engine->StartRun(std::nullopt);
      if (!r.ok()) {
        std::fprintf(stderr, "start: %s\n", r.error->message().c_str());
        ::_exit(1);
      }
    });
  const double start = startTotal / samples;

  // Answers on one run; the answer made with k operations already completed commits the (k+1)-th and executes the
  // program with a journal of k+1 entries. Sample i at point k answers after k+i operations.
  auto respond = [&](const std::string& id, std::int64_t k) {
    auto r = engine->Respond(id, "{\"value\":\"x\"}");
    if (!r.ok()) {
      std::fprintf(stderr, "answer %lld: %s\n", static_cast<long long>(k), r.error->message().c_str());
      ::_exit(1);
    }
  };
  const std::string id = inChild([&] {
    auto r = engine->StartRun(std::nullopt);
    if (!r.ok()) ::_exit(1);
    return r.progress->RunID;
  });
  const std::vector<std::int64_t> points{0, 10, 100, 1000};
  std::map<std::int64_t, double> answer;
  std::int64_t done = 0;
  for (auto k : points) {
    const std::int64_t from = done;
    inChild([&] {
      for (std::int64_t n = from; n < k; ++n) respond(id, n);
      return std::string();
    });
    double sum = 0;
    done = std::max(done, k);
    for (int i = 0; i < samples; ++i, ++done) sum += timedInChild([&] { respond(id, done); });
    answer[k] = sum / samples;
  }
  std::printf("per step, averaged over %d samples (ms); each engine call in a fresh process, no cache warm:\n",
              samples);
  std::printf("  %-28s %10s %10s %8s\n", "", "engine", "program", "ratio");
  const double alone0 = programAlone(program, *root, 0, samples);
  std::printf("  %-28s %10.2f %10.2f %7.1fx\n", "start", start, alone0, start / alone0);
  double base = 0;
  for (auto k : points) {
    const double step = answer[k];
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
