#include "internal/runlog/log.h"

#include <fcntl.h>

#include <fmt/format.h>

#include <mutex>
#include <unordered_map>

#include "internal/base/path.h"
#include "internal/json/utf8.h"
#include "internal/sys/file.h"
#include "internal/sys/publish.h"

namespace zskill::runlog {

namespace {

json::FieldDef<Event> timeField() {
  json::FieldDef<Event> f;
  f.name = "at";
  f.read = [](Event& e, const json::Value& v, const json::ReadContext&, const std::string& path) -> Status {
    if (v.kind == json::Kind::Null) return {};
    if (v.kind != json::Kind::String) return fail(json::kindError(v, path, "time"));
    auto t = base::parseRFC3339(v.text);
    if (!t) return fail(Error(fmt::format("cannot read time {} into field {}: {}", json::quote(v.text), path,
                                          t.error().message()),
                              ErrorKind::Parse));
    e.At = *t;
    return {};
  };
  f.write = [](const Event& e, json::Writer& w) { w.string(base::formatRFC3339Nano(e.At)); };
  f.isEmpty = [](const Event& e) { return e.At.isZero(); };
  return f;
}

}  // namespace

const json::Fields<Event>& Event::jsonFields() {
  static const json::Fields<Event> f{json::field("seq", &Event::Seq), json::field("type", &Event::Type), timeField(),
                                     json::field("data", &Event::Data, json::Omit::Empty)};
  return f;
}

std::string logPath(std::string_view runsDir, std::string_view runID) {
  return base::joinPath(runsDir, std::string(runID) + ".jsonl");
}

Result<std::string> RunsDir(std::string_view skillDir) {
  std::string dir = base::joinPath(skillDir, ".zelvo", "runs");
  // Nothing is created or re-moded through a link that leads out of the skill directory.
  if (auto st = sys::ensureResolvesInside(std::string(skillDir), dir); !st) return fail(st.error());
  if (auto st = sys::mkdirAll(dir, 0700); !st) return fail(st.error());
  (void)sys::chmod(dir, 0700);  // best effort: the directory is usable either way
  return dir;
}

Result<Log> Create(std::string_view runsDir, std::string_view runID) {
  std::string path = logPath(runsDir, runID);
  if (auto st = sys::createExclusive(path, 0600); !st) {
    if (st.error().kind() == ErrorKind::Exist) return fail(Error(fmt::format("run log already exists: {}", path)));
    return fail(st.error());
  }
  std::string dir(runsDir);
  if (auto dirFile = sys::File::open(dir, O_RDONLY | O_DIRECTORY); !dirFile) {
    return fail(dirFile.error());
  } else {
    if (auto st = dirFile->sync(); !st) return fail(st.error());
    if (auto st = dirFile->close(); !st) return fail(st.error());
  }
  return Log(std::move(path), {});
}

namespace {

// The data of events as parsed values, by their text, with spans into that text. Parsing is a function of the text
// alone, so a value kept here is the one a fresh parse of the same text gives.
struct ParsedData {
  std::unordered_map<std::string, json::Value> byText;
  std::size_t bytes = 0;
};
std::mutex parsedDataMu;
ParsedData& parsedData = *new ParsedData;  // never destroyed: the process ends without freeing it
// Past this much data text the memory starts over (the parsed values take several times as much).
constexpr std::size_t kParsedDataMaxBytes = 8 << 20;

// Keeps v as the parsed value of text; parsedDataMu is held. Returns the value kept for text.
const json::Value& keepData(const std::string& text, json::Value&& v) {
  if (parsedData.bytes + text.size() > kParsedDataMaxBytes) parsedData = ParsedData{};
  auto [it, added] = parsedData.byText.try_emplace(text, std::move(v));
  if (added) parsedData.bytes += text.size();
  return it->second;
}

// Moves every span of v back by base.
void rebase(json::Value& v, std::size_t base) {
  v.begin -= base;
  v.end -= base;
  for (auto& item : v.items) rebase(item, base);
  for (auto& m : v.members) rebase(m.value, base);
}

// Keeps the data member of a line just read (value, parsed from line) for ev, so that reading the data later parses
// nothing. Any member whose text is the data text will do: the same text parses to the same value.
void keepLineData(std::string_view line, json::Value& value, const Event& ev) {
  if (ev.Data.text.empty()) return;
  for (auto m = value.members.rbegin(); m != value.members.rend(); ++m) {
    json::Value& d = m->value;
    if (d.end - d.begin != ev.Data.text.size() || line.substr(d.begin, d.end - d.begin) != ev.Data.text) continue;
    const std::size_t base = d.begin;
    json::Value kept = std::move(d);
    rebase(kept, base);
    std::lock_guard lock(parsedDataMu);
    keepData(ev.Data.text, std::move(kept));
    return;
  }
}

}  // namespace

Status Event::readData(const std::function<Status(std::string_view, const json::Value&)>& read) const {
  {
    std::lock_guard lock(parsedDataMu);
    if (auto it = parsedData.byText.find(Data.text); it != parsedData.byText.end()) return read(Data.text, it->second);
  }
  auto v = json::parse(Data.text);
  if (!v) return fail(v.error());
  std::lock_guard lock(parsedDataMu);
  return read(Data.text, keepData(Data.text, std::move(*v)));
}

namespace {

// Where a parse stands: the events read so far, the byte after the last line read and that line's number.
struct ParsePoint {
  std::vector<Event> events;
  std::size_t pos = 0;
  std::int64_t lineNo = 0;
};

// Reads the lines of bytes from where at stands, moving it on.
Status parseFrom(std::string_view bytes, ParsePoint& at) {
  std::vector<Event>& events = at.events;
  std::size_t& pos = at.pos;
  std::int64_t& lineNo = at.lineNo;
  while (pos < bytes.size()) {
    std::size_t nl = bytes.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? bytes.size() : nl;
    std::string_view line = bytes.substr(pos, end - pos);
    // The reader holds the line and the byte after it (its line feed, or the look-ahead that finds the end).
    if (line.size() + 1 > kMaxLineBuffer) return fail(Error("token too long"));
    pos = nl == std::string_view::npos ? bytes.size() : nl + 1;
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    Event ev;
    // Every line is an object: a null, which a record reader would take as "nothing given", is corrupt too.
    auto value = json::parse(line);
    if (value && value->kind != json::Kind::Object) value = fail(json::kindError(*value, "", "object"));
    if (!value) return fail(wrapf(value.error(), "corrupt run log at line {}", lineNo));
    if (auto st = json::decodeValue(line, *value, ev, json::Mode::Lenient); !st)
      return fail(wrapf(st.error(), "corrupt run log at line {}", lineNo));
    auto want = static_cast<std::int64_t>(events.size()) + 1;
    if (ev.Seq != want)
      return fail(Error(fmt::format("run log sequence broken at line {}: got seq {}, want {}", lineNo, ev.Seq, want)));
    keepLineData(line, *value, ev);
    events.push_back(std::move(ev));
  }
  return {};
}

// The run log read last in this process, up to its last line feed, with its events. A log only grows by whole
// lines, so a later read of the same file whose bytes begin with these parses only the lines added since; the
// comparison of the bytes keeps the result exactly that of a full parse, whatever happened to the file.
struct ParsedLog {
  std::string path;
  std::string bytes;
  ParsePoint end;
};
std::mutex parsedMu;
ParsedLog& parsed = *new ParsedLog;  // never destroyed: the process ends without freeing it

Result<std::vector<Event>> parseCached(const std::string& path, std::string_view bytes) {
  const bool endsWithLine = !bytes.empty() && bytes.back() == '\n';
  const std::size_t lines = endsWithLine ? bytes.size() : bytes.rfind('\n') + 1;  // 0 when there is no line feed
  ParsePoint at;
  {
    std::lock_guard lock(parsedMu);
    if (parsed.path != path || !bytes.starts_with(parsed.bytes)) parsed = ParsedLog{path, {}, {}};
    if (auto st = parseFrom(bytes.substr(0, lines), parsed.end); !st) {
      parsed = ParsedLog{};
      return fail(st.error());
    }
    parsed.bytes.append(bytes.substr(parsed.bytes.size(), lines - parsed.bytes.size()));
    at = parsed.end;
  }
  if (!endsWithLine)
    if (auto st = parseFrom(bytes, at); !st) return fail(st.error());
  return std::move(at.events);
}

}  // namespace

Result<std::vector<Event>> parseEvents(std::string_view bytes) {
  ParsePoint at;
  if (auto st = parseFrom(bytes, at); !st) return fail(st.error());
  return std::move(at.events);
}

Result<Snapshot> OpenSnapshot(std::string_view runsDir, std::string_view runID) {
  std::string path = logPath(runsDir, runID);
  auto bytes = sys::readFileNoFollow(path);
  if (!bytes) return fail(wrapf(bytes.error(), "no such run: {}", runID));
  auto events = parseCached(path, *bytes);
  if (!events) return fail(events.error());
  return Snapshot{Log(std::move(path), std::move(*events)), std::move(*bytes)};
}

Result<Log> Open(std::string_view runsDir, std::string_view runID) {
  auto snap = OpenSnapshot(runsDir, runID);
  if (!snap) return fail(snap.error());
  return std::move(snap->log);
}

Error Log::invalidData(std::string_view type) {
  return Error(fmt::format("run log: data of {} event is not valid JSON", type));
}

namespace {

// checkLine, with slack: room kept for what the caller cannot know yet, left out of the message.
Status checkLineWithSlack(std::string_view type, std::string_view line, std::size_t reserve, std::size_t slack) {
  if (line.size() + 1 + reserve + slack > kMaxLineBuffer) {
    std::string room = reserve == 0 ? std::string() : fmt::format(" and room for {} more", reserve);
    return failf("run log: {} line of {} bytes{} is too long; the reader takes lines of less than {} bytes", type,
                 line.size(), room, kMaxLineBuffer);
  }
  if (json::utf8::invalidAt(line) != std::string_view::npos)
    return failf("run log: {} data holds bytes that are not valid UTF-8", type);
  if (json::unpairedSurrogateAt(line) != std::string_view::npos)
    return failf("run log: {} data holds an unpaired surrogate escape", type);
  // The data is one JSON value by now, so the line fails only by its nesting.
  if (!json::valid(line))
    return failf("run log: {} data is nested too deep; the reader takes at most {} levels in a line", type,
                 json::kMaxDepth);
  return {};
}

}  // namespace

Status checkLine(std::string_view type, std::string_view line, std::size_t reserve) {
  return checkLineWithSlack(type, line, reserve, 0);
}

Event Log::nextEvent(std::string_view type, std::string dataJSON) const {
  Event ev;
  ev.Seq = static_cast<std::int64_t>(events_.size()) + 1;
  ev.Type = std::string(type);
  ev.At = base::Time::now();
  ev.Data.text = std::move(dataJSON);
  return ev;
}

Status Log::checkJSON(std::string_view type, const std::string& dataJSON, std::size_t reserve) const {
  if (!json::valid(dataJSON)) return fail(invalidData(type));
  // Later appends have longer sequence numbers and times with more fraction digits: leave room for both.
  constexpr std::size_t kGrowth = 48;
  return checkLineWithSlack(type, json::encode(nextEvent(type, dataJSON)), reserve, kGrowth);
}

Result<Event> Log::appendJSON(std::string_view type, std::string dataJSON) {
  // Data that is not one JSON value, or a line the reader would refuse, would leave the log unreadable; nothing is
  // written then.
  if (!json::valid(dataJSON)) return fail(invalidData(type));
  Event ev = nextEvent(type, std::move(dataJSON));
  std::string line = json::encode(ev);
  if (auto st = checkLine(type, line); !st) return fail(st.error());
  line += '\n';
  if (unsure_) return fail(Error(fmt::format("run log: an earlier append to {} failed; open the log again", Path)));
  // Opened without creating: the log must exist. Closing is not checked once the line is flushed.
  auto file = sys::File::open(Path, O_WRONLY | O_APPEND | O_NOFOLLOW);
  if (!file) return fail(file.error());
  // A write that fails or writes short is undone, so that a full disk never leaves a torn line behind.
  Status st = file->appendOnce(line);
  if (st) st = file->sync();
  if (!st) {
    unsure_ = true;
    return fail(st.error());
  }
  events_.push_back(ev);
  return ev;
}

}  // namespace zskill::runlog
