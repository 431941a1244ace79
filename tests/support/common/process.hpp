// Runs a program to its end and captures what it printed.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quib::test {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct ProcessOptions {
  // Variables set (a value) or removed (nullopt) over this process's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string cwd;    // empty: this process's working folder
  std::string input;  // written to the program's standard input
};

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace quib::test
