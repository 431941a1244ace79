/*
 * Checks how command-line arguments become one choice, what the built program prints for them, and
 * how the help text is laid out. The first test calls scan_options directly with a table of
 * argument lists, program name included. The second runs the real binary and compares its output,
 * so it also covers the step from choice to printed text. The help is written out in full there
 * and measured again in the last test, so a changed option line has to satisfy both.
 */
#include "options.hpp"

#include <gtest/gtest.h>

#include "process.hpp"

namespace quibos {
namespace {

// Version beats help and help beats the self-test, whatever their order: "--help --version" gives
// Version, "-h --self-test" gives Help. Anything that isn't an exact, case-sensitive match is
// passed over, which leaves Desktop.
TEST(Options, PrecedenceAndNonOptions) {
  struct Case {
    std::vector<std::string> args;
    Choice choice;
    bool json;
  };
  // The byte 0xff can't occur in UTF-8. The argument must be scanned without failing and must not
  // pass for the option it begins with.
  const std::string not_utf8 = "--version\xff";
  const Case cases[] = {
      {{"quibos"}, Choice::Desktop, false},
      {{"quibos", "--version"}, Choice::Version, false},
      {{"quibos", "-V"}, Choice::Version, false},
      {{"quibos", "--help"}, Choice::Help, false},
      {{"quibos", "-h"}, Choice::Help, false},
      {{"quibos", "--help", "--version"}, Choice::Version, false},
      {{"quibos", "-h", "--self-test"}, Choice::Help, false},
      {{"quibos", "--self-test", "-V"}, Choice::Version, false},
      {{"quibos", "--self-test"}, Choice::SelfTest, false},
      {{"quibos", "--self-test", "--json"}, Choice::SelfTest, true},
      {{"quibos", "--json", "--self-test"}, Choice::SelfTest, true},
      {{"quibos", "--json"}, Choice::Desktop, false},
      {{"quibos", "--Version"}, Choice::Desktop, false},
      {{"quibos", "--versions"}, Choice::Desktop, false},
      {{"quibos", "--version=1"}, Choice::Desktop, false},
      {{"quibos", "-v"}, Choice::Desktop, false},
      {{"quibos", "-H"}, Choice::Desktop, false},
      {{"quibos", not_utf8}, Choice::Desktop, false},
      {{"quibos", "\xff\xfe"}, Choice::Desktop, false},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const Options o = scan_options(c.args);
    EXPECT_EQ(o.choice, c.choice);
    // The json flag is compared for the self-test alone; in the other rows the last column isn't
    // checked.
    if (c.choice == Choice::SelfTest) {
      EXPECT_EQ(o.json, c.json);
    }
  }
}

TEST(Options, VersionAndHelpFromTheProgram) {
  const std::string help =
      "QuibOS 0.1.0: a portable desktop with Claude, run from a USB drive.\n"
      "\n"
      "Usage: QuibOS.AppImage [option]   (or ./launch.sh [option])\n"
      "\n"
      "Options:\n"
      "  --self-test         Check that this computer and drive can run QuibOS, then exit.\n"
      "  --self-test --json  The same, as JSON (for scripts).\n"
      "  --version           Print the version and exit.\n"
      "  --help              Show this help.\n"
      "\n"
      "With no option, QuibOS starts normally.\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The last row shows that help wins before the self-test runs: the output is the help text and
  // nothing else.
  const Case cases[] = {
      {{QUIBOS_BIN, "--version"}, "QuibOS 0.1.0\n"},
      {{QUIBOS_BIN, "--help", "-V"}, "QuibOS 0.1.0\n"},
      {{QUIBOS_BIN, "--help"}, help},
      {{QUIBOS_BIN, "--self-test", "-h"}, help},
  };
  for (const auto& c : cases) {
    // Rows need at least one option after the program, as the trace reads the second argument.
    SCOPED_TRACE(c.args[1]);
    auto r = quib::test::run_process(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST(Options, HelpTextShape) {
  const std::string text = help_text();
  int lines = 0;
  for (char ch : text) lines += ch == '\n';
  EXPECT_EQ(lines, 11);
  // The longest option takes 20 characters with its indent; two spaces after it put its
  // description in the same column as the others.
  EXPECT_EQ(text.find("  --self-test --json  The same"), text.find("  --self-test --json"));
  // Option descriptions start at column 23 (1-based).
  const auto line = text.find("  --version");
  EXPECT_EQ(text.substr(line + 22, 5), "Print");
}

}  // namespace
}  // namespace quibos
