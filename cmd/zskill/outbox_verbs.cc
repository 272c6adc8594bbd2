// outbox enqueue, deliver, status and retry.
#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "cmd/zskill/progress.h"
#include "cmd/zskill/run_verbs.h"
#include "cmd/zskill/store_verbs.h"
#include "internal/base/quote.h"
#include "internal/flag/flag.h"
#include "internal/outbox/outbox.h"

namespace zskill::cmd {

namespace {

// Help texts shared by the verbs' --skill and --sink options.
constexpr std::string_view kRunSkillUsage = "skill directory the run belongs to";
constexpr std::string_view kReceiptsSkillUsage = "skill directory the receipts belong to";
constexpr std::string_view kSinkUsage = "sink identifier";

}  // namespace

Status cmdOutbox(const Args& args, IO& io) {
  // The first word picks the subcommand, and the remaining words go to it unchanged.
  if (args.empty()) return failf("outbox requires enqueue, deliver, status, or retry");
  const Args rest(args.begin() + 1, args.end());
  if (args[0] == "enqueue") return cmdOutboxEnqueue(rest, io);
  if (args[0] == "deliver") return cmdOutboxDeliver(rest, io);
  if (args[0] == "status") return cmdOutboxStatus(rest, io);
  if (args[0] == "retry") return cmdOutboxRetry(rest, io);
  return failf("unknown outbox subcommand {}", base::quote(args[0]));
}

Status cmdOutboxEnqueue(const Args& args, IO& io) {
  flag::FlagSet fs("outbox enqueue", flag::ErrorMode::Exit, io.err);
  const std::string& skill = fs.stringOption("skill", ".", std::string(kRunSkillUsage));
  const std::string& sink = fs.stringOption("sink", "", std::string(kSinkUsage));
  const bool& allTerminal = fs.boolOption("all-terminal", false, "enqueue all terminal receipts");
  if (auto st = flag::parseOnePositional(fs, args); !st) return st;
  // Exactly one of the two forms: a run id with --all-terminal, or neither, is refused below.
  const bool one = fs.args().size() == 1 && !allTerminal;
  const bool every = fs.args().empty() && allTerminal;
  if (sink.empty() || (!one && !every))
    return failf("outbox enqueue takes one run id or --all-terminal and requires --sink");

  auto eng = newEngine(skill);
  if (!eng) return fail(std::move(eng.error()));
  std::vector<std::string> runs;
  if (allTerminal) {
    auto listed = bulkRuns(*eng);
    if (!listed) return fail(std::move(listed.error()));
    runs = std::move(*listed);
  } else {
    // A single run id is enqueued whatever its phase; only the bulk path filters.
    runs.push_back(fs.args()[0]);
  }
  const outbox::Manager mgr = outbox::New(eng->RunsDir);

  for (const std::string& id : runs) {
    auto r = eng->MaterializeReceipt(id);
    if (!r) return fail(std::move(r.error()));
    if (allTerminal) {
      const std::string& phase = r->Receipt.Outcome.Phase;
      // In bulk mode, receipts that are neither terminal nor failed at initialization are skipped
      // silently.
      if (phase != receipt::kPhaseTerminal && phase != receipt::kPhaseInitializationFailed) continue;
    }
    // The first failure stops the loop. Earlier enqueues stay done and were already printed.
    if (auto st = mgr.Enqueue(sink, r->Receipt, r->Bytes); !st) return st;
    io.out << "outbox: enqueued " << r->Receipt.ReceiptDigest << " for " << sink << '\n';
    io.out.flush();
  }
  return {};
}

Status cmdOutboxDeliver(const Args& args, IO& io) {
  // Only words before the first "--" are flags. Everything after it, at least one word, is the
  // sink command run for deliveries.
  const auto dashes = std::find(args.begin(), args.end(), std::string("--"));
  if (dashes == args.end() || dashes + 1 == args.end())
    return failf("outbox deliver requires -- followed by a sink command");

  flag::FlagSet fs("outbox deliver", flag::ErrorMode::Exit, io.err);
  const std::string& skill = fs.stringOption("skill", ".", std::string(kReceiptsSkillUsage));
  const std::string& sink = fs.stringOption("sink", "", std::string(kSinkUsage));
  const base::Duration& timeout =
      fs.durationOption("timeout", outbox::kDefaultTimeout, "timeout for each receipt delivery");
  if (auto st = fs.parse(Args(args.begin(), dashes)); !st) return st;
  if (sink.empty() || !fs.args().empty())
    return failf("outbox deliver requires --sink and no positional arguments before --");

  auto eng = newEngine(skill);
  if (!eng) return fail(std::move(eng.error()));
  const outbox::Manager mgr = outbox::New(eng->RunsDir);

  const std::vector<std::string> command(dashes + 1, args.end());
  outbox::DeliverResult res = mgr.Deliver(outbox::Context{}, sink, command, timeout);
  // Entries are printed even when delivery failed, so partial progress is visible before res.error
  // is returned.
  for (const outbox::EntryStatus& e : res.entries) io.out << "outbox: " << e.ReceiptDigest << ' ' << e.State << '\n';
  io.out.flush();
  return res.error;
}

Status cmdOutboxStatus(const Args& args, IO& io) {
  flag::FlagSet fs("outbox status", flag::ErrorMode::Exit, io.err);
  const std::string& skill = fs.stringOption("skill", ".", std::string(kReceiptsSkillUsage));
  const std::string& sink = fs.stringOption("sink", "", "optional sink identifier");
  if (auto st = fs.parse(args); !st) return st;
  if (!fs.args().empty()) return failf("outbox status takes no positional arguments");

  auto eng = newEngine(skill);
  if (!eng) return fail(std::move(eng.error()));
  const outbox::Manager mgr = outbox::New(eng->RunsDir);

  // An empty sink asks for entries of all sinks.
  auto entries = mgr.Status(sink);
  if (!entries) return fail(std::move(entries.error()));
  std::string text;
  for (const outbox::EntryStatus& e : *entries) {
    // Fixed-width columns: sink padded to 20, state to 18.
    text += fmt::format("{} {} {} attempts={}", padRight(e.SinkID, 20), padRight(e.State, 18), e.ReceiptDigest,
                        e.Attempts);
    if (!e.LastCode.empty()) text += " code=" + e.LastCode;
    text += '\n';
  }
  io.out << text;
  io.out.flush();
  return {};
}

Status cmdOutboxRetry(const Args& args, IO& io) {
  flag::FlagSet fs("outbox retry", flag::ErrorMode::Exit, io.err);
  const std::string& skill = fs.stringOption("skill", ".", std::string(kReceiptsSkillUsage));
  const std::string& sink = fs.stringOption("sink", "", std::string(kSinkUsage));
  const bool& failed = fs.boolOption("failed", false, "retry every failed receipt");
  const bool& unknown = fs.boolOption("unknown", false, "retry every delivery-unknown receipt");
  if (auto st = flag::parseOnePositional(fs, args); !st) return st;
  const std::size_t positional = fs.args().size();
  const bool one = positional == 1 && !failed && !unknown;
  // By state needs exactly one of --failed or --unknown; both together are refused.
  const bool byState = positional == 0 && (failed != unknown);
  if (sink.empty() || (!one && !byState))
    return failf("outbox retry requires --sink and one digest, --failed, or --unknown");

  auto eng = newEngine(skill);
  if (!eng) return fail(std::move(eng.error()));
  const outbox::Manager mgr = outbox::New(eng->RunsDir);

  std::vector<std::string> digests;
  if (one) {
    // A single digest is passed to Retry without checking it against the status listing.
    digests.push_back(fs.args()[0]);
  } else {
    auto entries = mgr.Status(sink);
    if (!entries) return fail(std::move(entries.error()));
    const std::string_view wanted = failed ? outbox::kStateFailed : outbox::kStateDeliveryUnknown;
    for (const outbox::EntryStatus& e : *entries)
      if (e.State == wanted) digests.push_back(e.ReceiptDigest);
  }
  for (const std::string& d : digests) {
    if (auto st = mgr.Retry(sink, d); !st) return st;
    io.out << "outbox: retry requested for " << d << '\n';
    io.out.flush();
  }
  return {};
}

}  // namespace zskill::cmd
