// The command-line self-test: runs the readiness checks and prints their
// report for a person (text) or a script (JSON).
#pragma once

#include <string>

#include "session/self_test.hpp"

namespace quibos {

// The report for a person: a header, one line per check and a summary.
std::string format_text_report(const quib::BootReport& report);
// The report as JSON and a line feed; only the line feed when it cannot be
// turned into JSON.
std::string format_json_report(const quib::BootReport& report);
// 0 when the report is ready, 1 otherwise.
int self_test_exit_status(const quib::BootReport& report);

// Reads the launch environment (no fallback folder), runs the checks,
// writes the report to standard output in one piece and returns the exit
// status.
int run_self_test(bool json);

}  // namespace quibos
