#include <iostream>

#include "cmd/zskill/entry.h"

int main(int argc, char** argv) {
  zskill::cmd::Args args(argv + (argc > 0 ? 1 : 0), argv + argc);
  zskill::cmd::IO io{std::cin, std::cout, std::cerr};
  const int status = zskill::cmd::runMain(args, io);
  std::cout.flush();
  std::cerr.flush();
  return status;
}
