// receipt and receipt materialize.
#include <string>

#include "cmd/zskill/progress.h"
#include "cmd/zskill/store_verbs.h"
#include "internal/flag/flag.h"

namespace zskill::cmd {

namespace {
constexpr std::string_view kSkillUsage = "skill directory the run belongs to";
}  // namespace

Status cmdReceipt(const Args& args, IO& io) {
  if (!args.empty() && args[0] == "materialize") return cmdReceiptMaterialize(Args(args.begin() + 1, args.end()), io);

  flag::FlagSet fs("receipt", flag::ErrorMode::Exit, io.err);
  const std::string& skill = fs.stringOption("skill", ".", std::string(kSkillUsage));
  if (auto st = flag::parseOnePositional(fs, args); !st) return st;
  if (fs.args().size() != 1) return failf("receipt takes exactly one run id");

  auto eng = newEngine(skill);
  if (!eng) return fail(std::move(eng.error()));
  auto r = eng->Receipt(fs.args()[0]);
  if (!r) return fail(std::move(r.error()));

  std::string line = std::move(r->Bytes);
  line += '\n';
  io.out.write(line.data(), static_cast<std::streamsize>(line.size()));
  if (!io.out.flush()) return failf("write standard output: output stream failed");
  return {};
}

Status cmdReceiptMaterialize(const Args& args, IO& io) {
  flag::FlagSet fs("receipt materialize", flag::ErrorMode::Exit, io.err);
  const std::string& skill = fs.stringOption("skill", ".", std::string(kSkillUsage));
  const bool& all = fs.boolOption("all", false, "materialize every run");
  if (auto st = flag::parseOnePositional(fs, args); !st) return st;
  const bool one = fs.args().size() == 1 && !all;
  const bool every = fs.args().empty() && all;
  if (!one && !every) return failf("receipt materialize takes one run id or --all");

  auto eng = newEngine(skill);
  if (!eng) return fail(std::move(eng.error()));
  std::vector<std::string> runs;
  if (all) {
    auto listed = eng->ListRuns();
    if (!listed) return fail(std::move(listed.error()));
    runs = std::move(*listed);
  } else {
    runs.push_back(fs.args()[0]);
  }
  for (const std::string& id : runs) {
    auto r = eng->MaterializeReceipt(id);
    if (!r) return fail(std::move(r.error()));
    io.out << "receipt: " << id << ' ' << r->Receipt.ReceiptDigest << '\n';
    io.out.flush();
  }
  return {};
}

}  // namespace zskill::cmd
