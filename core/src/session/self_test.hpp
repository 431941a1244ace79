// The readiness self-test: can this computer run QuibOS from this drive?
//
// Eleven checks in a fixed order (the computer, its display session, its
// resources, the host's secret store, the host programs, then the drive:
// finding the root, preparing its folders, a timed write and read-back, the
// storage it lives on, the instance lock, the database). It works on the real
// drive: it prepares the root as a session start does, writes and deletes one
// test file, takes and gives back the instance lock and opens the database.
// Nothing is raised to the caller; every problem is a check's detail.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/version.hpp"
#include "host/mounts.hpp"
#include "host/system_info.hpp"
#include "session/portable.hpp"

namespace quib {

enum class CheckStatus : std::uint8_t { Pass, Warn, Fail, Skip };

// "pass", "warn", "fail", "skip".
std::string_view check_status_name(CheckStatus status);

struct BootCheck {
  std::string_view id;
  std::string_view title;
  CheckStatus status = CheckStatus::Pass;
  std::string detail;
};

struct BootReport {
  std::string_view version = kVersion;
  bool ok = true;  // no check failed
  bool low_resource = false;
  std::vector<BootCheck> checks;
};

// The size of the write test's file: 4 MiB.
inline constexpr std::size_t kWriteTestBytes = 4194304;

// The write test's bytes, the same in every run: byte i is bits 13 to 20 of
// i * 1538481 taken modulo 2^32.
void fill_write_test_pattern(std::span<std::uint8_t> buffer);

// What of the host the self-test reads. The defaults are this computer's
// own; tests replace what they cannot stage.
struct SelfTestHost {
  std::function<SystemInfo()> system_info = [] { return collect_system_info(); };
  // PATH and SHELL are read through this.
  EnvLookup env = process_env_lookup();
  // The shell used when SHELL names no regular file.
  std::filesystem::path fallback_shell = "/bin/sh";
  // Empty: the host's secret store is asked, within its time limit.
  std::function<bool()> keyring_available;
  MountRoots mounts;
  std::function<std::chrono::steady_clock::time_point()> monotonic_now = [] {
    return std::chrono::steady_clock::now();
  };
};

// Runs the checks against the launch inputs and the host.
BootReport boot_self_test(const LaunchEnv& env);
BootReport boot_self_test(const LaunchEnv& env, const SelfTestHost& host);

// The report as JSON, indented by two spaces: version, ok, lowResource and
// checks (each id, title, status, detail), in this order.
Result<std::string> serialize_boot_report(const BootReport& report);

// True when no entry of this process's PATH holds a regular file of this
// name (links followed, execute permission not looked at). An empty entry
// stands for the current folder; an unset PATH finds nothing.
bool missing_from_path(std::string_view name);
// The same rule on a given value of PATH (nullopt = unset).
bool missing_from_path(std::string_view name, const std::optional<std::string>& path_value);

}  // namespace quib
