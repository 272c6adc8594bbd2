/*
 * Dispatches zskill's first argument. The help and version words are answered before the verb
 * table is searched, and any other word runs the matching handler on the remaining arguments. The
 * result is 2 for no arguments or an unknown verb, 0 on success, the status carried by an exit
 * request, and otherwise 1 with the error message on stderr.
 */
#include "cmd/zskill/entry.h"

#include "cmd/zskill/usage.h"
#include "cmd/zskill/version.h"
#include "internal/base/quote.h"

namespace zskill::cmd {

int runMain(const Args& args, IO& io, const std::vector<Verb>& verbs) {
  if (args.empty()) {
    io.err << kUsage;
    return 2;
  }
  const std::string& word = args.front();
  if (word == "help" || word == "-h" || word == "--help") {
    io.out << kUsage;
    return 0;
  }
  if (word == "version" || word == "--version") {
    io.out << versionLine();
    return 0;
  }
  const Verb* verb = nullptr;
  // The loop does not stop at the first match, so if two entries share a word the later one runs;
  // a table entry named help or version is never reached.
  for (const Verb& v : verbs)
    if (v.word == word) verb = &v;
  if (verb == nullptr) {
    io.err << "zskill: unknown verb " << base::quote(word) << "\n\n" << kUsage;
    return 2;
  }
  Status st = verb->handler(Args(args.begin() + 1, args.end()), io);
  if (st) return 0;
  // An exit-mode option set has written its texts already and chosen the status.
  if (const Error* exit = st.error().find(ErrorKind::ExitRequested)) {
    const int* status = exit->fields<int>();
    // An exit request that carries no int status ends as 2.
    return status != nullptr ? *status : 2;
  }
  io.err << "zskill: " << st.error().message() << "\n";
  return 1;
}

}  // namespace zskill::cmd
