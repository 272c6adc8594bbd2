// Outbox storage: paths, create-once writes, the attempt journal and the fold of a journal into a state.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>

#include <re2/re2.h>

#include "internal/base/path.h"
#include "internal/base/quote.h"
#include "internal/json/value.h"
#include "internal/outbox/outbox.h"
#include "internal/sys/file.h"
#include "internal/sys/publish.h"

namespace zskill::outbox {
namespace {

// digestName strips this prefix, pendingDigests adds it back, and diagnosticDigest slices it off
// both stream hashes.
constexpr std::string_view kDigestPrefix = "sha256:";

const RE2& sinkIDPattern() {
  // The first character must be a letter or digit, so ".", ".." and names beginning with "-" fail;
  // "/" is never allowed, and the 64-character limit is checked in validateSinkID.
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9._-]*$");
  return re;
}

bool isHex(std::string_view s) {
  // An empty string passes; callers check the length first.
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// These are the only codes validateAttempt allows on a delivery_failed record.
bool isFailureCode(std::string_view code) {
  return code == kCodeProcessFailed || code == kCodeTimeout || code == kCodeNonzeroExit ||
         code == kCodeInvalidPendingReceipt;
}

struct AcceptedMarker {
  std::string ReceiptDigest;
  static const json::Fields<AcceptedMarker>& jsonFields() {
    static const json::Fields<AcceptedMarker> f{json::field("receipt_digest", &AcceptedMarker::ReceiptDigest)};
    return f;
  }
};

// Entries of a directory as (name, is a directory); "." and ".." are left out. A symbolic link is not a directory.
Result<std::vector<std::pair<std::string, bool>>> listDir(const std::string& dir) {
  std::vector<std::pair<std::string, bool>> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fail(sys::pathError("open", dir, errno));
  // readdir returns null both at the end and on an error, so errno is cleared before every call
  // and read afterwards to tell the two apart.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") {
      errno = 0;
      continue;
    }
    bool isDir = e->d_type == DT_DIR;
    // When the filesystem does not report a type, lstat is used, so a symbolic link to a directory
    // still counts as not a directory.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir = ::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.emplace_back(std::move(name), isDir);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return fail(sys::pathError("readdirent", dir, err));
  // The pairs sort by name first, so listings come back in byte order.
  std::sort(out.begin(), out.end());
  return out;
}

std::string hexToBytes(std::string_view hex) {
  std::string out;
  // Only digits and lowercase letters are mapped; "0aff" becomes the bytes 0x0a and 0xff, and a
  // lone trailing digit is dropped.
  auto val = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(val(hex[i]) * 16 + val(hex[i + 1])));
  return out;
}

}  // namespace

const json::Fields<AttemptEvent>& AttemptEvent::jsonFields() {
  // With Omit::Empty, started, accepted and retry records carry no code, exit_code or
  // diagnostic_digest keys, matching what validateAttempt demands of those types.
  static const json::Fields<AttemptEvent> f{
      json::field("sequence", &AttemptEvent::Sequence),
      json::field("at", &AttemptEvent::At),
      json::field("type", &AttemptEvent::Type),
      json::field("code", &AttemptEvent::Code, json::Omit::Empty),
      json::field("exit_code", &AttemptEvent::ExitCode, json::Omit::Empty),
      json::field("diagnostic_digest", &AttemptEvent::DiagnosticDigest, json::Omit::Empty)};
  return f;
}

std::size_t digestWriter::Write(std::string_view bytes) {
  h.update(bytes);
  // diagnosticDigest reads the byte count to tell whether a stream received any output.
  n += static_cast<std::int64_t>(bytes.size());
  return bytes.size();
}

Manager New(std::string_view runsDir) {
  Manager m;
  // For runsDir "/x/skill/.zelvo/runs" the root is "/x/skill/.zelvo/outbox".
  m.root = base::joinPath(base::dirName(runsDir), "outbox");
  m.now = [] { return base::Time::now(); };
  return m;
}

zskill::Status validateSinkID(std::string_view sinkID) {
  if (sinkID.empty() || sinkID.size() > 64 ||
      !RE2::FullMatch(re2::StringPiece(sinkID.data(), sinkID.size()), sinkIDPattern()))
    return failf("outbox: sink id must be a portable identifier of at most 64 characters");
  return {};
}

Result<std::string> digestName(std::string_view digest) {
  // Only one prefix is removed, so "sha256:sha256:<64 hex>" fails the length check.
  if (digest.starts_with(kDigestPrefix)) digest.remove_prefix(kDigestPrefix.size());
  if (digest.size() != 64 || !isHex(digest)) return failf("outbox: invalid receipt digest");
  return std::string(digest);
}

namespace {
Result<std::string> sinkPath(const std::string& root, std::string_view sinkID, std::string_view digest,
                             std::string_view dir, std::string_view suffix) {
  auto name = digestName(digest);
  if (!name) return fail(name.error());
  // For sink "s" and "sha256:<64 hex>" the pending path is "<root>/s/pending/<64 hex>.json"; the
  // sink id is joined without any check.
  return base::joinPath(root, sinkID, dir, *name + std::string(suffix));
}
}  // namespace

Result<std::string> Manager::pendingPath(std::string_view sinkID, std::string_view digest) const {
  return sinkPath(root, sinkID, digest, "pending", ".json");
}
Result<std::string> Manager::attemptPath(std::string_view sinkID, std::string_view digest) const {
  return sinkPath(root, sinkID, digest, "attempts", ".jsonl");
}
Result<std::string> Manager::acceptedPath(std::string_view sinkID, std::string_view digest) const {
  return sinkPath(root, sinkID, digest, "accepted", ".json");
}
Result<std::string> Manager::lockPath(std::string_view sinkID, std::string_view digest) const {
  return sinkPath(root, sinkID, digest, "locks", ".lock");
}

zskill::Status Manager::checkDir(const std::string& dir) const {
  // Two parent steps from root reach the skill directory: "/x/skill/.zelvo/outbox" gives
  // "/x/skill".
  return sys::ensureResolvesInside(base::dirName(base::dirName(root)), dir);
}

zskill::Status secureMkdirAll(const std::string& dir) { return sys::secureMkdirAll(dir); }

zskill::Status syncDir(const std::string& dir) { return sys::syncDir(dir); }

zskill::Status writeImmutable(const std::string& path, std::string_view data) {
  if (auto st = secureMkdirAll(base::dirName(path)); !st) return st;
  sys::CreateOnceOptions once;
  once.tempPrefix = ".outbox-";
  once.collision = [](const std::string& p) { return Error("outbox: content collision at " + p); };
  // A writer that loses the race to different bytes reports its link error.
  once.collisionAfterLostRace = false;
  return sys::writeOnce(path, data, once);
}

zskill::Status validateAttempt(const AttemptEvent& e) {
  // Only positivity is checked here; readAttempts separately requires each sequence to equal the
  // record's position.
  if (e.Sequence <= 0) return failf("outbox: invalid attempt sequence");
  if (!base::parseRFC3339(e.At)) return failf("outbox: invalid attempt timestamp");
  if (e.Type == kDeliveryFailed) {
    if (!isFailureCode(e.Code)) return failf("outbox: invalid delivery failure code");
    // The diagnostic digest is optional, but when present it must be a sha256 digest of 64
    // hexadecimal digits.
    if (!e.DiagnosticDigest.empty() && !digestName(e.DiagnosticDigest))
      return failf("outbox: invalid diagnostic digest");
    return {};
  }
  if (e.Type == kDeliveryStarted || e.Type == kDeliveryAccepted || e.Type == kRetryRequested) {
    // Every type other than delivery_failed must carry no diagnostics at all.
    if (!e.Code.empty() || e.ExitCode || !e.DiagnosticDigest.empty())
      return failf("outbox: unexpected attempt diagnostics");
    return {};
  }
  return failf("outbox: unknown attempt type {}", base::quote(e.Type));
}

Result<std::vector<AttemptEvent>> Manager::readAttempts(std::string_view sinkID, std::string_view digest) const {
  auto path = attemptPath(sinkID, digest);
  if (!path) return fail(path.error());
  std::vector<AttemptEvent> records;
  if (auto st = checkDir(base::dirName(*path)); !st) return fail(st.error());
  auto content = sys::readFileNoFollow(*path);
  if (!content) {
    // A missing journal has no records, which statusOne folds to pending.
    if (content.error().is(ErrorKind::NotExist)) return records;
    return fail(content.error());
  }
  std::string_view text = *content;
  // Only lines ended by a line feed are complete; what follows the last one is a torn write.
  std::size_t end = text.rfind('\n');
  // "A\nB\nC" keeps "A\nB\n"; text with no line feed at all keeps nothing.
  text = end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl - start);
    start = nl + 1;
    // Blank lines are skipped and take no sequence number.
    if (line.empty()) continue;
    AttemptEvent e;
    if (auto st = json::decode(line, e, json::Mode::Lenient); !st)
      return fail(Error::wrap("outbox: corrupt attempt journal", st.error()));
    // Sequences must run 1, 2, 3 with no gap or repeat; a first record numbered 2 stops the read.
    if (e.Sequence != static_cast<std::int64_t>(records.size()) + 1)
      return failf("outbox: attempt sequence is not monotone");
    if (auto st = validateAttempt(e); !st) return fail(st.error());
    records.push_back(std::move(e));
  }
  return records;
}

zskill::Status repairTrailingPartial(const std::string& path) {
  auto content = sys::readFileNoFollow(path);
  if (!content) {
    if (content.error().is(ErrorKind::NotExist)) return {};
    return fail(content.error());
  }
  // An empty journal or one ending in a line feed has no torn tail to cut.
  if (content->empty() || content->back() == '\n') return {};
  std::size_t nl = content->rfind('\n');
  // "a\nxy" is cut to 2 bytes, and "xy" to 0.
  off_t size = nl == std::string::npos ? 0 : static_cast<off_t>(nl + 1);
  int rc;
  do rc = ::truncate(path.c_str(), size);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(sys::pathError("truncate", path, errno));
  return {};
}

Result<AttemptEvent> Manager::appendAttempt(std::string_view sinkID, std::string_view digest,
                                            AttemptEvent record) const {
  auto path = attemptPath(sinkID, digest);
  if (!path) return fail(path.error());
  if (auto st = checkDir(base::dirName(*path)); !st) return fail(st.error());
  // The directory is checked before it is created, so no directory is made through a link that
  // leads outside the skill directory.
  if (auto st = secureMkdirAll(base::dirName(*path)); !st) return fail(st.error());
  // Reading first gives the next sequence number and refuses to append after a corrupt record.
  auto records = readAttempts(sinkID, digest);
  if (!records) return fail(records.error());
  // Whatever sequence and stamp the caller passed are replaced here.
  record.Sequence = static_cast<std::int64_t>(records->size()) + 1;
  record.At = base::formatRFC3339Nano(now ? now() : base::Time::now());
  std::string line = json::encode(record) + "\n";
  // readAttempts already ignored any torn tail, so cutting it before the append keeps the new
  // record on a line of its own and its number matching its position.
  if (auto st = repairTrailingPartial(*path); !st) return fail(st.error());
  // O_NOFOLLOW refuses a symbolic link as the journal itself, and O_APPEND puts every write at the
  // current end.
  auto file = sys::File::open(*path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
  if (!file) return fail(file.error());
  if (auto st = file->appendOnce(line); !st) return fail(st.error());
  // The sync makes the record durable before this returns.
  if (auto st = file->sync(); !st) return fail(st.error());
  if (auto st = file->close(); !st) return fail(st.error());
  return record;
}

std::pair<EntryStatus, zskill::Status> Manager::statusOne(std::string_view sinkID, std::string_view digest) const {
  EntryStatus entry{std::string(sinkID), std::string(digest), std::string(kStatePending), 0, ""};
  auto records = readAttempts(sinkID, digest);
  if (!records) return {entry, fail(records.error())};
  for (const auto& r : *records)
    if (r.Type == kDeliveryStarted) ++entry.Attempts;
  if (records->empty()) return {entry, {}};
  const AttemptEvent& last = records->back();
  // LastCode comes from the last record alone, so it is empty again after a retry.
  entry.LastCode = last.Code;
  // A journal ending in delivery_started recorded no outcome, which is why it folds to
  // delivery_unknown.
  if (last.Type == kDeliveryFailed) entry.State = kStateFailed;
  else if (last.Type == kRetryRequested) entry.State = kStatePending;
  else if (last.Type == kDeliveryStarted) entry.State = kStateDeliveryUnknown;
  else if (last.Type == kDeliveryAccepted) entry.State = kStateAccepted;
  else return {entry, failf("outbox: unknown attempt type {}", base::quote(last.Type))};
  return {entry, {}};
}

Result<std::vector<std::string>> Manager::pendingDigests(std::string_view sinkID) const {
  std::vector<std::string> digests;
  std::string dir = base::joinPath(root, sinkID, "pending");
  if (auto st = checkDir(dir); !st) return fail(st.error());
  auto entries = listDir(dir);
  if (!entries) {
    if (entries.error().is(ErrorKind::NotExist)) return digests;
    return fail(entries.error());
  }
  for (const auto& [name, isDir] : *entries) {
    // 69 is 64 characters plus ".json"; the stem is not checked for hexadecimal digits here, so
    // such names surface later when digestName rejects them.
    if (isDir || !name.ends_with(".json") || name.size() != 64 + 5) continue;
    digests.push_back(std::string(kDigestPrefix) + name.substr(0, 64));
  }
  std::sort(digests.begin(), digests.end());
  return digests;
}

zskill::Status Manager::ensureAcceptedMarker(std::string_view sinkID, std::string_view digest) const {
  auto path = acceptedPath(sinkID, digest);
  if (!path) return fail(path.error());
  if (auto st = checkDir(base::dirName(*path)); !st) return st;
  // The marker holds the digest exactly as passed; writing the same bytes again succeeds, so
  // repeating this call changes nothing.
  return writeImmutable(*path, json::encode(AcceptedMarker{std::string(digest)}));
}

zskill::Status verifyReceipt(std::string_view bytes, std::string_view digest) {
  receipt::RunReceipt r;
  std::size_t pos = 0;
  // Only the first JSON value is parsed, leaving pos at its end for the trailing-content check
  // below.
  auto value = json::parseAt(bytes, pos);
  if (!value) return fail(Error::wrap("outbox: pending receipt does not decode", value.error()));
  if (auto st = json::decodeValue(bytes, *value, r, json::Mode::Strict); !st)
    return fail(Error::wrap("outbox: pending receipt does not decode", st.error()));
  // Only whitespace may follow the receipt value.
  if (json::skipSpace(bytes, pos) != bytes.size()) return failf("outbox: pending receipt has trailing content");
  // The digest stored inside the receipt must equal the one its file name was read as.
  if (r.ReceiptDigest != digest) return failf("outbox: pending receipt digest does not match its name");
  return receipt::VerifyCanonical(r, bytes);
}

std::string digestBytes(std::string_view bytes) { return protocol::DigestBytes(bytes); }

std::string diagnosticDigest(digestWriter& stdoutW, digestWriter& stderrW) {
  // Both streams silent gives no digest, as with a sink that only runs "exit 3".
  if (stdoutW.n == 0 && stderrW.n == 0) return "";
  std::string out = stdoutW.h.digest(), err = stderrW.h.digest();
  // The two stream hashes lose their prefix, are decoded to raw bytes and joined standard output
  // first, and that joined string is hashed again, so swapping the streams changes the result.
  return digestBytes(hexToBytes(std::string_view(out).substr(kDigestPrefix.size())) +
                     hexToBytes(std::string_view(err).substr(kDigestPrefix.size())));
}

Result<std::vector<EntryStatus>> Manager::Status(std::string_view sinkFilter) const {
  // An empty filter means every sink; a non-empty one is validated before any path is built from
  // it.
  if (!sinkFilter.empty())
    if (auto st = validateSinkID(sinkFilter); !st) return fail(st.error());
  std::vector<EntryStatus> entries;
  if (auto st = checkDir(root); !st) return fail(st.error());
  auto sinks = listDir(root);
  if (!sinks) {
    if (sinks.error().is(ErrorKind::NotExist)) return entries;
    return fail(sinks.error());
  }
  for (const auto& [sink, isDir] : *sinks) {
    // Stray files and links are skipped because listDir reports only real directories as
    // directories.
    if (!isDir || (!sinkFilter.empty() && sink != sinkFilter)) continue;
    auto digests = pendingDigests(sink);
    if (!digests) return fail(digests.error());
    for (const auto& d : *digests) {
      auto [entry, st] = statusOne(sink, d);
      // The first unreadable receipt aborts the whole listing.
      if (!st) return fail(st.error());
      entries.push_back(std::move(entry));
    }
  }
  // The listing is sorted by sink id and then digest here, whatever order the directory walk
  // produced.
  std::sort(entries.begin(), entries.end(), [](const EntryStatus& a, const EntryStatus& b) {
    return std::tie(a.SinkID, a.ReceiptDigest) < std::tie(b.SinkID, b.ReceiptDigest);
  });
  return entries;
}

}  // namespace zskill::outbox
