// lumoctl: lumo's alarms from the shell and from scripts.

#include <csignal>
#include <iostream>
#include <string_view>
#include <vector>

#include "base/timezone.hpp"
#include "cli/run.hpp"

#ifndef LUMO_VERSION
#error "LUMO_VERSION must be given by the build"
#endif

int main(int argc, char** argv) {
  // A reader that goes away (lumoctl list | head) ends the output, not the program.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string_view> args(argv + 1, argv + argc);
  cli::Context ctx{
      .out = std::cout,
      .err = std::cerr,
      .in = std::cin,
      .zone = base::ResolveLocalZone(),
      .now = [] { return std::chrono::system_clock::now(); },
      .version = LUMO_VERSION,
  };
  return cli::Run(args, ctx);
}
