/*
 * Reduces the argument list to one choice by whole-string search and builds the two texts a choice
 * can print. The position of an option never matters; the fixed order of the tests settles a
 * conflict.
 */
#include "options.hpp"

#include <algorithm>

#include "base/version.hpp"

namespace quibos {

namespace {

bool has(const std::vector<std::string>& args, std::string_view option) {
  return std::ranges::any_of(args, [&](const std::string& a) { return a == option; });
}

}  // namespace

Options scan_options(const std::vector<std::string>& args) {
  Options options;
  // The first test that matches wins: "--help --version" gives Version.
  if (has(args, "--version") || has(args, "-V")) {
    options.choice = Choice::Version;
  } else if (has(args, "--help") || has(args, "-h")) {
    options.choice = Choice::Help;
  } else if (has(args, "--self-test")) {
    options.choice = Choice::SelfTest;
    // Looked for only here, so "--json" alone leaves the desktop choice and a false json.
    options.json = has(args, "--json");
  }
  return options;
}

std::string version_line() {
  // Brings its own newline, as write_out adds none.
  return std::string("QuibOS ") + quib::kVersion + "\n";
}

std::string help_text() {
  std::string text = "QuibOS ";
  text += quib::kVersion;
  text += ": a portable desktop with Claude, run from a USB drive.\n";
  text += "\n";
  text += "Usage: QuibOS.AppImage [option]   (or ./launch.sh [option])\n";
  text += "\n";
  text += "Options:\n";
  text += "  --self-test         Check that this computer and drive can run QuibOS, then exit.\n";
  text += "  --self-test --json  The same, as JSON (for scripts).\n";
  text += "  --version           Print the version and exit.\n";
  text += "  --help              Show this help.\n";
  text += "\n";
  text += "With no option, QuibOS starts normally.\n";
  return text;
}

}  // namespace quibos
