// The command-line option scan: which path the program takes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quibos {

enum class Choice { Version, Help, SelfTest, Desktop };

struct Options {
  Choice choice = Choice::Desktop;
  bool json = false;  // only meaningful with SelfTest
};

// Arguments are compared as whole byte strings, so an argument that is not
// valid UTF-8 is simply no option. The program path may be included.
Options scan_options(const std::vector<std::string>& args);

std::string version_line();
std::string help_text();

}  // namespace quibos
