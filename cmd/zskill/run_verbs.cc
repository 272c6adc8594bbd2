/*
 * Implements the command-line verbs that drive a run of a skill. Each verb parses its own flags,
 * builds an engine for a skill directory with `newEngine`, calls one engine operation and prints
 * the result. run starts a run from an optional input file and experiment metadata. resume and
 * respond advance a waiting run; respond first validates the answer as JSON and checks it against
 * the pending operation. inspect lists runs or prints one run's event log, and replay prints the
 * progress the engine reaches by replaying a log; the advancing verbs end through `finish`.
 */
#include "cmd/zskill/run_verbs.h"

#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <iterator>
#include <optional>

#include <fmt/format.h>

#include "cmd/zskill/progress.h"
#include "internal/base/time.h"
#include "internal/flag/flag.h"
#include "internal/json/utf8.h"
#include "internal/json/value.h"
#include "internal/receipt/experiment.h"
#include "internal/sys/file.h"
#include "internal/sys/publish.h"

namespace zskill::cmd {

namespace {

// Help text for the --skill option shared by resume, respond, inspect and replay; each of them
// defaults that option to ".", while run takes the directory as its positional argument.
constexpr std::string_view kSkillUsage = "skill directory the run belongs to";
// Counted in bytes, not characters.
constexpr std::size_t kInspectDataLimit = 140;
// Counted in code points by `padRight`, so non-ASCII type names still line up.
constexpr std::size_t kInspectTypeWidth = 22;

// Reads everything up to the end of input. The process's own standard input is read from its descriptor, so that a
// failure (a directory, a closed descriptor) is reported as itself instead of looking like an empty input.
Status readAll(std::istream& in, std::string& out) {
  out.clear();
  // Comparing stream buffers detects the process's standard input even when it reaches this
  // function through `IO`.
  if (in.rdbuf() == std::cin.rdbuf()) {
    char buf[65536];
    while (true) {
      // `read` returns 0 at end of input and a negative value on error; EINTR is retried by going
      // round the loop again.
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0) {
        return {};
      } else if (errno != EINTR) {
        return fail(sys::pathError("read", "/dev/stdin", errno));
      }
    }
  }
  // Any other stream is read to its end; reaching end of file is normal, and only `bad()` marks a
  // read failure.
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) return failf("read standard input: input stream failed");
  return {};
}

// The end of an advancing verb: a failure is returned as it is (even when the call also reached a progress),
// otherwise the progress is printed.
Status finish(engine::ProgressResult r, IO& io) {
  // The error is checked first, so a result that carries both an error and a progress reports the
  // error.
  if (r.error) return fail(std::move(*r.error));
  // A result with neither set is turned into an error rather than printing nothing.
  if (!r.progress) return failf("the engine reported neither progress nor failure");
  return printProgress(*r.progress, io.out);
}

}  // namespace

// Pads text with blanks to width characters (UTF-8 code points); a longer text stays whole.
std::string padRight(std::string_view text, std::size_t width) {
  std::size_t chars = 0;
  // Each byte that is not a continuation byte (10xxxxxx) starts a code point. For example "é" is
  // two bytes but counts as one, so `padRight("é", 3)` appends two blanks.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++chars;
  std::string s(text);
  // When `chars` is at least `width`, nothing is appended and nothing is cut.
  if (chars < width) s.append(width - chars, ' ');
  return s;
}

std::string compact(std::string_view data) {
  // For example, 200 bytes of data give their first 140 bytes plus the ellipsis, which is three
  // UTF-8 bytes, so 143 bytes in all.
  if (data.size() <= kInspectDataLimit) return std::string(data);
  return std::string(data.substr(0, kInspectDataLimit)) + "\u2026";
}

Status cmdRun(const Args& args, IO& io) {
  flag::FlagSet fs("run", flag::ErrorMode::Exit, io.err);
  const std::string& input = fs.stringOption("input", "", "path to a JSON input file");
  const std::string& experiment = fs.stringOption("experiment", "", "path to experiment metadata JSON");
  if (auto st = flag::parseOnePositional(fs, args); !st) return st;
  // The single positional argument is the skill directory the engine is built for.
  if (fs.args().size() != 1) return failf("run takes exactly one skill directory");

  auto eng = newEngine(fs.args()[0]);
  if (!eng) return fail(std::move(eng.error()));

  // An absent --input leaves `nullopt`, so the engine can tell "no input" apart from an empty
  // input file.
  std::optional<std::string> inputBytes;
  if (!input.empty()) {
    auto bytes = sys::readFile(input);
    if (!bytes) return fail(std::move(bytes.error()));
    inputBytes = std::move(*bytes);
  }
  std::optional<receipt::ExperimentContext> context;
  if (!experiment.empty()) {
    auto bytes = sys::readFile(experiment);
    if (!bytes) return fail(std::move(bytes.error()));
    // The metadata is decoded before the run starts, so malformed metadata fails before anything
    // is created.
    auto decoded = receipt::DecodeExperiment(*bytes);
    if (!decoded) return fail(std::move(decoded.error()));
    context = std::move(*decoded);
  }

  // The view points into `inputBytes`, which lives until `StartRunWithOptions` returns.
  std::optional<std::string_view> inputView;
  if (inputBytes) inputView = *inputBytes;
  return finish(eng->StartRunWithOptions(inputView, std::move(context)), io);
}

Status cmdResume(const Args& args, IO& io) {
  flag::FlagSet fs("resume", flag::ErrorMode::Exit, io.err);
  const std::string& response = fs.stringOption("response", "", "path to the response envelope JSON");
  const std::string& skill = fs.stringOption("skill", ".", std::string(kSkillUsage));
  const bool& acceptNewDigest =
      fs.boolOption("accept-new-digest", false, "explicitly rebind the run to the current skill source digest");
  if (auto st = flag::parseOnePositional(fs, args); !st) return st;
  // Both the run id and --response are required; --skill falls back to ".".
  if (fs.args().size() != 1 || response.empty()) return failf("resume takes a run id and --response file");

  auto eng = newEngine(skill);
  if (!eng) return fail(std::move(eng.error()));
  auto bytes = sys::readFile(response);
  if (!bytes) return fail(std::move(bytes.error()));

  return finish(eng->Resume(fs.args()[0], *bytes, acceptNewDigest), io);
}

Status cmdRespond(const Args& args, IO& io) {
  flag::FlagSet fs("respond", flag::ErrorMode::Exit, io.err);
  const std::string& value = fs.stringOption("value", "", "answer value for an ask_user operation");
  const std::string& resultJSON = fs.stringOption("result-json", "", "JSON result, or - to read JSON from stdin");
  const std::string& skill = fs.stringOption("skill", ".", std::string(kSkillUsage));
  if (auto st = flag::parseOnePositional(fs, args); !st) return st;
  // `isSet` tells an explicitly empty flag from an absent one. The check `valueSet == resultSet`
  // rejects both "neither given" and "both given".
  const bool valueSet = fs.isSet("value");
  const bool resultSet = fs.isSet("result-json");
  if (fs.args().size() != 1 || valueSet == resultSet)
    return failf("respond takes one run id and exactly one of --value or --result-json");
  const std::string& runID = fs.args()[0];

  auto eng = newEngine(skill);
  if (!eng) return fail(std::move(eng.error()));

  std::string result;
  if (valueSet) {
    // --value is wrapped as {"value": ...} by the writer, which escapes the text, so any plain
    // string becomes valid JSON.
    json::Writer w;
    w.beginObject();
    w.key("value");
    w.string(value);
    w.endObject();
    result = w.take();
  } else if (resultJSON == "-") {
    if (auto st = readAll(io.in, result); !st) return st;
  } else {
    result = resultJSON;
  }
  // Three checks run in order: JSON syntax, then UTF-8 bytes, then unpaired surrogate escapes. The
  // last two report the offending position.
  if (!json::valid(result)) return failf("result is not valid JSON");
  if (auto bad = json::utf8::invalidAt(result); bad != std::string_view::npos)
    return failf("result is not valid JSON: byte {} is not part of valid UTF-8", bad);
  if (auto bad = json::unpairedSurrogateAt(result); bad != std::string_view::npos)
    return failf("result is not valid JSON: {}", json::unpairedSurrogateReason(bad));

  // The pending operation is fetched only to check that --value answers an ask_user; the engine
  // still validates the response itself.
  auto pending = eng->Pending(runID);
  if (pending) {
    if (valueSet && pending->Request.Kind != protocol::OpAskUser)
      return failf("--value is only valid for ask_user; use --result-json for {}", pending->Request.Kind);
  } else {
    // A run with nothing pending may still take a repetition of its last committed answer: the engine decides.
    const std::string& msg = pending.error().message();
    // Errors are classified by their message text. Only "no pending operation" and "terminal
    // state" are let through; any other error, such as an unknown run, is returned.
    if (msg.find("has no pending operation") == std::string::npos && msg.find("terminal state") == std::string::npos)
      return fail(std::move(pending.error()));
  }

  return finish(eng->Respond(runID, result), io);
}

Status cmdInspect(const Args& args, IO& io) {
  flag::FlagSet fs("inspect", flag::ErrorMode::Exit, io.err);
  const std::string& skill = fs.stringOption("skill", ".", std::string(kSkillUsage));
  if (auto st = flag::parseOnePositional(fs, args); !st) return st;

  auto eng = newEngine(skill);
  if (!eng) return fail(std::move(eng.error()));

  // With no run id, inspect lists the run ids one per line.
  if (fs.args().empty()) {
    auto runs = eng->ListRuns();
    if (!runs) return fail(std::move(runs.error()));
    for (const std::string& id : *runs) io.out << id << '\n';
    io.out.flush();
    return {};
  }
  auto log = eng->Log(fs.args()[0]);
  if (!log) return fail(std::move(log.error()));
  for (const runlog::Event& ev : log->Events()) {
    // Each line holds the sequence number padded with zeros to three digits (7 becomes "007"), the
    // padded type, the RFC 3339 time and the compacted data.
    io.out << fmt::format("{:03d}  {} {}  {}\n", ev.Seq, padRight(ev.Type, kInspectTypeWidth),
                          base::formatRFC3339(ev.At), compact(ev.Data.text));
  }
  io.out.flush();
  return {};
}

Status cmdReplay(const Args& args, IO& io) {
  flag::FlagSet fs("replay", flag::ErrorMode::Exit, io.err);
  const std::string& skill = fs.stringOption("skill", ".", std::string(kSkillUsage));
  if (auto st = flag::parseOnePositional(fs, args); !st) return st;
  if (fs.args().size() != 1) return failf("replay takes exactly one run id");

  auto eng = newEngine(skill);
  if (!eng) return fail(std::move(eng.error()));
  auto progress = eng->Replay(fs.args()[0]);
  // The "deterministic" line is printed only after `Replay` succeeds; a failed replay returns only
  // its error.
  if (!progress) return fail(std::move(progress.error()));
  io.out << "replay: deterministic \u2014 the log reproduces the run's frontier\n";
  return printProgress(*progress, io.out);
}

}  // namespace zskill::cmd
