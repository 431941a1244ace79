/*
 * Turns one readiness report into text or JSON, prints it and derives the process status from it.
 * run_self_test runs the checks once and hands the same report to a formatter and to
 * self_test_exit_status, so the printed text and the status describe the same run. The text
 * summary rests on the counted check statuses, while the exit status rests on the report's own ok
 * flag.
 */
#include "self_test_cli.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "session/portable.hpp"

namespace quibos {

namespace {

// The texts of the report.
constexpr std::string_view kHeader = "QuibOS {} self-test\n\n";
// Titles shorter than 12 columns are padded so that the details line up; a longer title is not cut
// and shifts its own detail to the right.
constexpr std::string_view kCheckLine = "{} {:<12} {}\n";
constexpr std::string_view kNotReady = "Not ready: {} check{} failed (see above).\n";
constexpr std::string_view kReadyWithWarnings = "Ready, with {} warning{} (see above).\n";
constexpr std::string_view kReady = "Ready: QuibOS can run here.\n";

std::string_view label(quib::CheckStatus status) {
  switch (status) {
    case quib::CheckStatus::Pass:
      return "[ ok ]";
    case quib::CheckStatus::Warn:
      return "[warn]";
    case quib::CheckStatus::Fail:
      return "[FAIL]";
    case quib::CheckStatus::Skip:
      return "[skip]";
  }
  // Reached just for a value outside the four enumerators; without a default label the compiler
  // can warn when a new status has no case.
  return "";
}

std::string_view plural(std::size_t n) {
  return n == 1 ? "" : "s";
}

std::size_t count(const quib::BootReport& report, quib::CheckStatus status) {
  return static_cast<std::size_t>(
      std::count_if(report.checks.begin(), report.checks.end(),
                    [status](const quib::BootCheck& c) { return c.status == status; }));
}

}  // namespace

std::string format_text_report(const quib::BootReport& report) {
  std::string text = fmt::format(kHeader, report.version);
  for (const quib::BootCheck& check : report.checks) {
    text += fmt::format(kCheckLine, label(check.status), check.title, check.detail);
  }
  text += '\n';
  const std::size_t failed = count(report, quib::CheckStatus::Fail);
  const std::size_t warned = count(report, quib::CheckStatus::Warn);
  // Failures outrank warnings: 1 failed and 2 warned checks end with "Not ready: 1 check failed
  // (see above).", and the warnings show only in their own lines.
  if (failed > 0) {
    text += fmt::format(kNotReady, failed, plural(failed));
  } else if (warned > 0) {
    text += fmt::format(kReadyWithWarnings, warned, plural(warned));
  } else {
    text += kReady;
  }
  return text;
}

std::string format_json_report(const quib::BootReport& report) {
  auto json = quib::serialize_boot_report(report);
  return json ? *json + '\n' : std::string("\n");
}

int self_test_exit_status(const quib::BootReport& report) {
  return report.ok ? 0 : 1;
}

int run_self_test(bool json) {
  const quib::BootReport report = quib::boot_self_test(quib::read_launch_env());
  const std::string out = json ? format_json_report(report) : format_text_report(report);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return self_test_exit_status(report);
}

}  // namespace quibos
