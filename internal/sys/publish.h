// Crash-safe publication of files: create-once (temporary file, fsync, hard link) and atomic replacement
// (temporary file, rename), with the directory helpers they need.
//
// Create-once targets are never replaced, truncated or rewritten: a writer that finds the same bytes already in
// place succeeds, one that finds other bytes fails. Replaced targets are always whole: a reader sees the old
// content or the new, never a partial file. Temporary files are created exclusively beside the target with a
// unique name made from a caller's prefix, and never outlive the call.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace zskill::sys {

// Creates dir and every missing parent with mode 0700, then sets the mode of dir itself to 0700 (also when it
// existed). Nothing is fsynced.
Status secureMkdirAll(const std::string& dir);

// Opens dir for reading and fsyncs it. Errors of opening and of the fsync are returned; closing is not checked.
Status syncDir(const std::string& dir);

// The whole content of a file. Errors read "<op> <path>: <reason>"; a missing file has kind NotExist.
Result<std::string> readFile(const std::string& path);
// As readFile, but a final symbolic link is refused (O_NOFOLLOW, see openError): for the files zskill keeps itself.
Result<std::string> readFileNoFollow(const std::string& path);

struct CreateOnceOptions {
  // Prefix of the temporary file's name, e.g. ".receipt-object-".
  std::string tempPrefix;
  // The error for a target that exists with other content.
  std::function<Error(const std::string& path)> collision;
  // When the link loses a race to another writer whose bytes differ: true reports the collision, false returns
  // the link's own error.
  bool collisionAfterLostRace = true;
};

// Named temporary files are created with createLockedTemp after the pattern prefix + "*" and stay locked until
// they are removed; each writer first removes the unlocked ones of its prefix in the target's directory, which
// writers killed before they could remove them left behind.

// Create-once write of bytes to path (the directory must exist). The temporary file is unnamed (O_TMPFILE) where
// the file system allows, so that nothing is left when the writer is killed; otherwise it is named.
//  1. an existing target with the same bytes is success, with other bytes the collision; a read error other than
//     absence is returned (a target that is a symbolic link is refused, never read through);
//  2. a temporary file beside the target gets mode 0600 and the bytes, is fsynced and closed;
//  3. it is hard-linked to the target (retried when interrupted); a failed link re-reads the target: the same
//     bytes are success, anything else fails (see collisionAfterLostRace), an unreadable target returns the link
//     error;
//  4. after a successful link the directory is fsynced, and that is the result.
// The temporary name is removed in every case.
Status writeOnce(const std::string& path, std::string_view bytes, const CreateOnceOptions& options);

struct ReplaceOptions {
  // Prefix of the temporary file's name, e.g. ".receipt-ref-".
  std::string tempPrefix;
  // Mode of the published file.
  unsigned mode = 0600;
  // fsync the file before the rename and the directory after it.
  bool durable = true;
};

// Atomic replacement of path by bytes: a temporary file beside it is written (and fsynced when durable), closed
// and renamed over path; then, when durable, the directory is fsynced and that is the result. The temporary name
// is removed when it still exists.
Status writeReplace(const std::string& path, std::string_view bytes, const ReplaceOptions& options);

}  // namespace zskill::sys
