// receipt and receipt materialize.
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <string>

#include "cmd/zskill/progress.h"
#include "cmd/zskill/store_verbs.h"
#include "internal/flag/flag.h"
#include "internal/sys/file.h"

namespace zskill::cmd {

namespace {
constexpr std::string_view kSkillUsage = "skill directory the run belongs to";

// Writes the bytes in one write. When the stream is the process's standard output they go straight to its
// descriptor: its stdio buffer would cut anything longer than the buffer into several writes.
Status writeInOneWrite(std::ostream& out, std::string_view bytes) {
  // Any other stream, such as a test buffer, is written and flushed normally; only the process's
  // own standard output takes the descriptor path below.
  if (out.rdbuf() != std::cout.rdbuf()) {
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) return failf("write standard output: output stream failed");
    return {};
  }
  // Flushing first sends any earlier << output still held in the stdio buffer, so those bytes
  // reach the descriptor before these.
  if (!out.flush()) return failf("write standard output: output stream failed");
  while (!bytes.empty()) {  // a blocking descriptor takes everything at once; a short write goes on with the rest
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failf("write standard output: {}", sys::errnoText(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}
}  // namespace

Status cmdReceipt(const Args& args, IO& io) {
  // A leading "materialize" hands the remaining arguments to that subcommand; anything else is
  // parsed as a plain receipt request.
  if (!args.empty() && args[0] == "materialize") return cmdReceiptMaterialize(Args(args.begin() + 1, args.end()), io);

  flag::FlagSet fs("receipt", flag::ErrorMode::Exit, io.err);
  const std::string& skill = fs.stringOption("skill", ".", std::string(kSkillUsage));
  if (auto st = flag::parseOnePositional(fs, args); !st) return st;
  if (fs.args().size() != 1) return failf("receipt takes exactly one run id");

  auto eng = newEngine(skill);
  if (!eng) return fail(std::move(eng.error()));
  auto r = eng->Receipt(fs.args()[0]);
  if (!r) return fail(std::move(r.error()));

  // The receipt and its line feed go out through one write, so a reader of the pipe gets the whole
  // receipt together.
  std::string line = std::move(r->Bytes);
  line += '\n';
  return writeInOneWrite(io.out, line);
}

Status cmdReceiptMaterialize(const Args& args, IO& io) {
  flag::FlagSet fs("receipt materialize", flag::ErrorMode::Exit, io.err);
  const std::string& skill = fs.stringOption("skill", ".", std::string(kSkillUsage));
  const bool& all = fs.boolOption("all", false, "materialize every run");
  if (auto st = flag::parseOnePositional(fs, args); !st) return st;
  // Exactly one form is accepted: a single run id without --all, or --all with no run id.
  // "materialize --all abc" makes both flags false and is refused.
  const bool one = fs.args().size() == 1 && !all;
  const bool every = fs.args().empty() && all;
  if (!one && !every) return failf("receipt materialize takes one run id or --all");

  auto eng = newEngine(skill);
  if (!eng) return fail(std::move(eng.error()));
  std::vector<std::string> runs;
  if (all) {
    auto listed = bulkRuns(*eng);
    if (!listed) return fail(std::move(listed.error()));
    runs = std::move(*listed);
  } else {
    runs.push_back(fs.args()[0]);
  }
  // Runs are materialized in order, and the first failure stops the loop; lines already printed
  // for earlier runs remain. Each line is flushed so progress shows as it happens.
  for (const std::string& id : runs) {
    auto r = eng->MaterializeReceipt(id);
    if (!r) return fail(std::move(r.error()));
    io.out << "receipt: " << id << ' ' << r->Receipt.ReceiptDigest << '\n';
    io.out.flush();
  }
  return {};
}

}  // namespace zskill::cmd
