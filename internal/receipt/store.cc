/*
 * Keeps sealed receipts in a content-addressed store under Root: each receipt's canonical JSON
 * bytes live at objects/sha256/<first two hex>/<hex>.json, and runs/<id>.ref holds the digest text
 * of a run's receipt. Put validates and verifies a receipt before touching disk, writes the object
 * once, then replaces the ref. LoadRun reads and trims a ref and passes the digest to LoadDigest,
 * whose decodeObject step requires one strict JSON value whose digest and canonical bytes match.
 * ListRuns returns the ids of the .ref files, sorted. Directories are checked with checkDir before
 * they are created, listed or read.
 */
#include "internal/receipt/store.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>

#include "internal/base/path.h"
#include "internal/base/quote.h"
#include "internal/json/record.h"
#include "internal/json/value.h"
#include "internal/sys/file.h"
#include "internal/sys/publish.h"

namespace zskill::receipt {

namespace {

// A run id names exactly one file inside the runs directory.
Status checkRunID(std::string_view id) {
  // Ids that are empty, "." or "..", or that contain a slash or NUL, are rejected, so an id always
  // maps to a single entry in the runs directory.
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos ||
      id.find('\0') != std::string_view::npos)
    return failf("receipt store: run id {} is not a plain file name", base::quote(id));
  return {};
}

// The store's directories resolve inside the directory that holds its state directory (the skill directory of
// <skill>/.zelvo/receipts): nothing is created, re-moded, written or read through a link that leads out of it.
Status checkDir(const Store& store, const std::string& dir) {
  // Root is <skill>/.zelvo/receipts, so two dirName steps give the skill directory that every path
  // must stay inside.
  return sys::ensureResolvesInside(base::dirName(base::dirName(store.Root)), dir);
}

}  // namespace

// e.g. "<dir>/.zelvo/runs" gives a store rooted at "<dir>/.zelvo/receipts".
Store StoreForRunsDir(std::string_view runsDir) { return Store{base::joinPath(base::dirName(runsDir), "receipts")}; }

std::string Store::objectPath(std::string_view digestText) const {
  // The first 7 characters ("sha256:") are dropped; the min keeps substr from throwing on shorter
  // text. A hex of "ab..." maps to objects/sha256/ab/ab....json.
  std::string_view hex = digestText.substr(std::min<std::size_t>(7, digestText.size()));
  return Root + "/objects/sha256/" + std::string(hex.substr(0, 2)) + "/" + std::string(hex) + ".json";
}

std::string Store::refPath(std::string_view runID) const { return Root + "/runs/" + std::string(runID) + ".ref"; }

Status expectEOF(std::string_view text, std::size_t pos) {
  // Only whitespace may follow the first value; if the rest parses as another value, the error is
  // "multiple JSON values", otherwise it wraps the parse error of the leftover.
  pos = json::skipSpace(text, pos);
  if (pos >= text.size()) return {};
  auto next = json::parseAt(text, pos);
  if (next) return fail(Error::wrap("receipt store: trailing content", Error("multiple JSON values")));
  return fail(Error::wrap("receipt store: trailing content", next.error()));
}

Status Store::Put(const RunReceipt* r, std::string_view bytes) const {
  // Every check runs before anything is created on disk, so a rejected receipt leaves no
  // directories or files behind.
  if (!r || r->ReceiptDigest.empty() || r->Run.ID.empty()) return failf("receipt store: incomplete receipt");
  if (auto st = checkRunID(r->Run.ID); !st) return st;
  if (auto st = r->Validate(); !st) return st;
  if (auto st = VerifyCanonical(r, bytes); !st) return st;
  std::string_view hex = std::string_view(r->ReceiptDigest).substr(std::min<std::size_t>(7, r->ReceiptDigest.size()));
  // 64 characters is the hex length of a SHA-256 digest; the object path is built from this text.
  if (hex.size() != 64) return failf("receipt store: invalid receipt digest");

  std::string objectDir = Root + "/objects/sha256/" + std::string(hex.substr(0, 2));
  // Both directories are checked before secureMkdirAll, so creation does not go through a link
  // that leads outside the skill directory.
  if (auto st = checkDir(*this, objectDir); !st) return st;
  if (auto st = checkDir(*this, Root + "/runs"); !st) return st;
  if (auto st = sys::secureMkdirAll(objectDir); !st) return st;
  if (auto st = sys::secureMkdirAll(Root + "/runs"); !st) return st;

  sys::CreateOnceOptions once;
  once.tempPrefix = ".receipt-object-";
  once.collision = [](const std::string& path) { return Error("receipt store: digest collision at " + path); };
  once.collisionAfterLostRace = true;
  // The object file is written under a temporary prefix and never overwritten; different content
  // already at that path is reported as a digest collision.
  if (auto st = sys::writeOnce(objectDir + "/" + std::string(hex) + ".json", bytes, once); !st) return st;

  // The ref is replaced only after its object has been written, and it ends with "\n", which
  // LoadRun trims.
  return sys::writeReplace(refPath(r->Run.ID), r->ReceiptDigest + "\n", {".receipt-ref-", 0600, true});
}

Result<LoadedReceipt> Store::LoadRun(std::string_view runID) const {
  if (auto st = checkRunID(runID); !st) return fail(st.error());
  if (auto st = checkDir(*this, Root + "/runs"); !st) return fail(st.error());
  auto ref = sys::readFileNoFollow(refPath(runID));
  if (!ref) return fail(ref.error());
  std::string_view d = *ref;
  // Both ends are trimmed of ASCII whitespace, so the trailing newline written by Put is not part
  // of the digest.
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!d.empty() && isSpace(d.front())) d.remove_prefix(1);
  while (!d.empty() && isSpace(d.back())) d.remove_suffix(1);
  return LoadDigest(d);
}

Result<LoadedReceipt> Store::LoadDigest(std::string_view digestText) const {
  if (!validDigest(digestText)) return failf("receipt store: invalid receipt digest");
  const std::string path = objectPath(digestText);
  // The object's shard directory is checked before the file is read, as for every other directory
  // the store touches.
  if (auto st = checkDir(*this, base::dirName(path)); !st) return fail(st.error());
  auto bytes = sys::readFileNoFollow(path);
  if (!bytes) return fail(bytes.error());

  auto receipt = decodeObject(*bytes, digestText);
  if (!receipt) return fail(receipt.error());
  return LoadedReceipt{std::move(*receipt), std::move(*bytes)};
}

Result<RunReceipt> decodeObject(std::string_view bytes, std::string_view digestText) {
  RunReceipt r;
  std::size_t pos = 0;
  // The parsed value is decoded strictly, then trailing content is rejected, then the digest is
  // compared, and the canonical form is verified last against the exact stored bytes.
  auto value = json::parseAt(bytes, pos);
  if (!value) return fail(Error::wrap("receipt store: decode object", value.error()));
  if (auto st = json::decodeValue(bytes, *value, r, json::Mode::Strict); !st)
    return fail(Error::wrap("receipt store: decode object", st.error()));
  if (auto st = expectEOF(bytes, pos); !st) return fail(st.error());
  // The object must carry the digest its ref named, so a ref that points at another receipt's
  // object fails here.
  if (r.ReceiptDigest != digestText) return failf("receipt store: reference and object digest differ");
  if (auto st = VerifyCanonical(r, bytes); !st) return fail(st.error());
  return r;
}

Result<std::vector<std::string>> Store::ListRuns() const {
  std::string dir = Root + "/runs";
  std::vector<std::string> ids;
  if (auto st = checkDir(*this, dir); !st) return fail(st.error());
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    // A missing runs directory means the store holds no runs yet, so the result is an empty list
    // rather than an error.
    if (errno == ENOENT) return ids;
    return fail(sys::pathError("open", dir, errno));
  }
  // errno is cleared before each readdir call, so a nonzero value after it returns null signals a
  // read error rather than the end of the directory.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    bool isDir = e->d_type == DT_DIR;
    // Some filesystems report DT_UNKNOWN; lstat then decides, without following a link, whether
    // the entry is a directory.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir = ::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    // Non-directory entries ending in ".ref" give ids, e.g. "run-1.ref" gives "run-1"; a file
    // named just ".ref" gives an empty id, which LoadRun rejects.
    if (!isDir && name.size() >= 4 && name.compare(name.size() - 4, 4, ".ref") == 0)
      ids.push_back(name.substr(0, name.size() - 4));
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return fail(sys::pathError("readdir", dir, err));
  // Sorting makes the order independent of the directory's own order, and the reported order
  // follows it.
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace zskill::receipt
