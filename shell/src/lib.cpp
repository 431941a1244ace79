/*
 * Copies the arguments, lets the option scan pick one choice, and either prints a text, runs the
 * self-test or starts the desktop, whose status becomes the result.
 */
#include "lib.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include "desktop.hpp"
#include "options.hpp"
#include "self_test_cli.hpp"
#include "store/db.hpp"

namespace quibos {

namespace {

int write_out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int run(std::span<char*> args) {
  std::vector<std::string> arguments;
  arguments.reserve(args.size());
  // A null entry becomes an empty string, since a std::string cannot be built from null.
  for (char* a : args) arguments.emplace_back(a ? a : "");

  const Options options = scan_options(arguments);
  switch (options.choice) {
    case Choice::Version:
      return write_out(version_line());
    case Choice::Help:
      return write_out(help_text());
    case Choice::SelfTest:
      return run_self_test(options.json);
    case Choice::Desktop:
      // Before the desktop starts any thread.
      quib::configure_engine();
      return run_desktop();
  }
  // Reached only by a value outside the four enumerators.
  return 1;
}

}  // namespace quibos
