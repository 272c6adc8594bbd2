// Run logs: one append-only file of JSON lines per run, <runs dir>/<run id>.jsonl.
//
// Every line is one Event with seq 1, 2, 3, ... and no gaps. Appends are durable when they return; reading is
// strict about the line form and the sequence but leaves the meaning of types and data to the event catalogue
// (events.h). Nothing here takes a lock: appends to one run are serialised by the run lock held by the engine.
// A log is never opened through a symbolic link: a log file that is one is refused, naming it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/json/record.h"

namespace zskill::protocol {
struct RequestEnvelope;
}

namespace zskill::runlog {

// The event-type name, such as "run.started". Any text is a valid event type for the log itself.
using EventType = std::string;

// One line of a run log.
struct Event {
  std::int64_t Seq = 0;
  EventType Type;
  base::Time At;   // the zero time when the line has no "at"
  json::Raw Data;  // the event's data as JSON text; empty when the line has none

  // Reads the data into target by plain JSON reading (undeclared members ignored). Empty data fails with the
  // reader's end-of-input error.
  template <class T>
  Status Decode(T& target) const {
    if constexpr (std::is_same_v<T, protocol::RequestEnvelope>) {
      return decodeRequest(target);
    } else {
      return readData([&](std::string_view src, const json::Value& v) {
        return json::decodeValue(src, v, target, json::Mode::Lenient);
      });
    }
  }
  // Hands read the data as a parsed value (spans into the data text), or returns the reader's error. The value of
  // the same data text is parsed once per process: when a log is read, with the line it is part of.
  Status readData(const std::function<Status(std::string_view, const json::Value&)>& read) const;
  // Decode for request envelopes, which the state fold, the journal and the receipt projection each read from the
  // same operation.requested events: an envelope read before from the same data is copied instead of read again.
  Status decodeRequest(protocol::RequestEnvelope& target) const;

  bool operator==(const Event&) const = default;

  static const json::Fields<Event>& jsonFields();
};

// Line reader limits: the buffer starts at 1 MiB and grows up to 16 MiB; a line that does not fit, its line feed
// included, fails the whole read with "token too long".
inline constexpr std::size_t kInitialLineBuffer = 1 << 20;
inline constexpr std::size_t kMaxLineBuffer = 16 << 20;

// Nothing when the reader takes this line (given without its line feed) back as it was written: with its line feed
// it fits kMaxLineBuffer, it is nested no deeper than the JSON reader allows, it is valid UTF-8 throughout and holds
// no unpaired surrogate escape (the journal handed to the skill program repeats parts of it, and strict readers
// refuse both). reserve: bytes the line must leave free for content that is added to it later. type names the
// event in the refusal.
Status checkLine(std::string_view type, std::string_view line, std::size_t reserve = 0);

// An open run log: its file and the events it held when opened, plus this Log's own successful appends.
class Log {
 public:
  Log() = default;
  Log(std::string path, std::vector<Event> events) : Path(std::move(path)), events_(std::move(events)) {}

  std::string Path;

  // The events in file order.
  const std::vector<Event>& Events() const { return events_; }

  // Appends one event durably and returns it. The data is anything the ordinary JSON writer can write; the
  // overload without data writes null. On failure the in-memory events are unchanged. A write that fails or writes
  // short is undone (the file is cut back to its length before it, so a full disk leaves no torn line); a line whose
  // flush failed stays, and so does a part of one when the undoing fails too. Once a write or flush has failed, the
  // file may hold a line this Log does not count, so every later append through it is refused (appending would
  // repeat a sequence number); open the log again to continue.
  template <class T>
  Result<Event> Append(std::string_view type, const T& data) {
    if constexpr (std::is_same_v<T, json::Raw>) {
      if (!data.empty() && !json::valid(data.text)) return fail(invalidData(type));
    }
    return appendJSON(type, json::encode(data));
  }
  Result<Event> Append(std::string_view type) { return appendJSON(type, "null"); }

  // The test Append makes before it writes, for callers that refuse what cannot be recorded before they change
  // anything: nothing when an event of this type and data, appended next, would make a line the reader takes (see
  // checkLine; reserve as there). Room is left for the event's sequence number and time to grow.
  template <class T>
  Status Check(std::string_view type, const T& data, std::size_t reserve = 0) const {
    if constexpr (std::is_same_v<T, json::Raw>) {
      if (!data.empty() && !json::valid(data.text)) return fail(invalidData(type));
    }
    return checkJSON(type, json::encode(data), reserve);
  }

 private:
  static Error invalidData(std::string_view type);
  Result<Event> appendJSON(std::string_view type, std::string dataJSON);
  Status checkJSON(std::string_view type, const std::string& dataJSON, std::size_t reserve) const;
  Event nextEvent(std::string_view type, std::string dataJSON) const;
  std::vector<Event> events_;
  bool unsure_ = false;  // a write or flush failed: the file may be ahead of events_
};

// <skill dir>/.zelvo/runs, created with mode 0700 (and its missing parents) when missing; its mode is then set to
// exactly 0700 when possible. Refused first, naming the link, when .zelvo or runs is a symbolic link that leads out
// of the skill directory (sys::ensureResolvesInside).
Result<std::string> RunsDir(std::string_view skillDir);

// Creates the empty log of a new run; "run log already exists: <path>" when the file is there.
Result<Log> Create(std::string_view runsDir, std::string_view runID);

// Reads and parses an existing log; a failed read is "no such run: <run id>: <cause>".
Result<Log> Open(std::string_view runsDir, std::string_view runID);

// As Open, also returning the exact bytes that were parsed.
struct Snapshot {
  Log log;
  std::string bytes;
};
Result<Snapshot> OpenSnapshot(std::string_view runsDir, std::string_view runID);

// The path of a run's log in a runs directory.
std::string logPath(std::string_view runsDir, std::string_view runID);

// Parses the bytes of a run log into its events (the rules of Open after the read).
Result<std::vector<Event>> parseEvents(std::string_view bytes);

}  // namespace zskill::runlog
