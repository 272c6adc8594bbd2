// The process entry of zskill, callable in-process: dispatches the first argument as the verb and returns the
// exit status instead of ending the process.
#pragma once

#include "cmd/zskill/verbs.h"

namespace zskill::cmd {

// args are the process arguments after the program name; verbs is the dispatch table. Returns 0, 1 or 2 (or the
// status an exit-mode option set asked for).
int runMain(const Args& args, IO& io, const std::vector<Verb>& verbs = verbTable());

}  // namespace zskill::cmd
