// Times ValidateResult (read, compile and validate once per call) for a schema and a result file and prints
// "<microseconds per call> <calls>".
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/protocol/validate_result.h"

namespace {

// Reads the whole file as raw bytes, so schema and result are timed exactly as stored.
std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_schema SCHEMA RESULT [SECONDS]\n");
    return 2;
  }
  std::string schema = slurp(argv[1]), result = slurp(argv[2]);
  double seconds = argc > 3 ? std::stod(argv[3]) : 2.0;
  // One untimed call first: a schema and result that fail are reported with their message and end
  // the run before timing, instead of the loop's bare exit code 1.
  if (auto st = zskill::protocol::ValidateResult(schema, result); !st) {
    std::fprintf(stderr, "bench_schema: %s\n", st.error().message().c_str());
    return 1;
  }
  using clock = std::chrono::steady_clock;
  long calls = 0;
  auto start = clock::now();
  auto deadline = start + std::chrono::duration<double>(seconds);
  // The clock is read once per batch of 10 calls, so calls is always a multiple of 10; the average
  // divides the full elapsed time by every call made, e.g. 2.0 s over 40,000 calls prints "50.00
  // 40000".
  while (clock::now() < deadline) {
    for (int i = 0; i < 10; ++i) {
      if (!zskill::protocol::ValidateResult(schema, result)) return 1;
    }
    calls += 10;
  }
  double us = std::chrono::duration<double, std::micro>(clock::now() - start).count() / double(calls);
  std::printf("%.2f %ld\n", us, calls);
  return 0;
}
