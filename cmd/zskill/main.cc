#include <signal.h>

#include <iostream>

#include "cmd/zskill/entry.h"

int main(int argc, char** argv) {
  // A reader that goes away (`zskill help | head -1`) must not end the process by signal: the write fails instead,
  // and everything after it (teardown, clean-up) still runs. Programs started later get the default back.
  signal(SIGPIPE, SIG_IGN);
  // Flushed after every write, so the verb's own output and that of the programs it starts (which write to the
  // same descriptors directly) appear in the order they were produced.
  std::cout << std::unitbuf;
  zskill::cmd::Args args(argv + (argc > 0 ? 1 : 0), argv + argc);
  zskill::cmd::IO io{std::cin, std::cout, std::cerr};
  const int status = zskill::cmd::runMain(args, io);
  std::cout.flush();
  std::cerr.flush();
  return status;
}
