#include <iostream>

#include "cmd/zskill/entry.h"

int main(int argc, char** argv) {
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
