/*
 * Routes the `helper` verb: its only subcommand, install, passes the remaining arguments to the
 * bootstrap verb's handler. Anything else, or no subcommand, is an error.
 */
#include "cmd/zskill/verbs.h"

#include "internal/base/quote.h"

namespace zskill::cmd {

Status cmdHelper(const Args& args, IO& io) {
  if (args.empty()) return failf("helper requires a subcommand; use 'zskill helper install'");
  if (args.front() == "install") {
    // "helper install" is the bootstrap verb under another name.
    const Verb* bootstrap = findVerb("bootstrap");
    // findVerb gives null when no bootstrap verb is registered.
    if (bootstrap == nullptr) return failf("helper install is not available in this build");
    return bootstrap->handler(Args(args.begin() + 1, args.end()), io);
  }
  return failf("unknown helper subcommand {}; use 'zskill helper install'", base::quote(args.front()));
}

}  // namespace zskill::cmd
