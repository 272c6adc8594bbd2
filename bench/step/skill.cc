// A minimal native skill program: it reads its replay journal and asks for one more operation than the journal
// holds, forever. It stands for the cheapest program a skill can have.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/protocol/types.h"

using namespace zskill;

int main() {
  const char* path = std::getenv("ZELVO_JOURNAL");
  if (!path) {
    std::fprintf(stderr, "bench_step_skill: ZELVO_JOURNAL is not set\n");
    return 2;
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  auto journal = json::decodeAs<protocol::Journal>(ss.str());
  if (!journal) {
    std::fprintf(stderr, "bench_step_skill: %s\n", journal.error().message().c_str());
    return 2;
  }
  const auto n = static_cast<std::int64_t>(journal->Entries.size()) + 1;
  protocol::ProgramOutput out;
  out.Type = protocol::OutputRequest;
  out.Envelope = protocol::RequestEnvelope{protocol::ProtocolVersion, journal->RunID, journal->Skill, n,
                                           protocol::Request{"step-" + std::to_string(n), protocol::OpAskUser,
                                                             json::Raw{"{\"n\":" + std::to_string(n) + "}"}, {}}};
  std::string text = json::encode(out) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}
