// Facts about the host computer (SystemInfo) and its changing figures
// (LiveStats), read from /proc, /sys, os-release and the environment. Reading
// never fails: a source that cannot be read leaves its field empty.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quib {

// Where the host's pseudo-files are read from; tests stage their own trees.
struct HostFiles {
  std::filesystem::path proc = "/proc";
  std::filesystem::path sys = "/sys";
  std::filesystem::path os_release = "/etc/os-release";
  std::filesystem::path os_release_fallback = "/usr/lib/os-release";
};

// Reads one environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
EnvLookup process_env_lookup();

struct DisplayInfo {
  std::string server;  // "wayland", "x11" or "unknown"
  bool xwayland = false;
  std::optional<std::string> session_type;
};

struct SystemInfo {
  std::string os_name;
  std::optional<std::string> os_id;
  std::optional<std::string> os_version;
  std::optional<std::string> kernel;
  std::string arch;
  std::optional<std::string> desktop;
  DisplayInfo display;
  std::optional<std::string> cpu_model;
  std::uint64_t cpu_count = 1;
  std::optional<std::uint64_t> mem_total_bytes;
  bool in_app_image = false;
  bool low_resource = false;
  std::vector<std::string> low_resource_reasons;
};

struct Battery {
  std::optional<float> percent;
  bool charging = false;
};

struct LiveStats {
  std::optional<float> cpu_percent;
  std::optional<std::uint64_t> mem_total_bytes;
  std::optional<std::uint64_t> mem_available_bytes;
  std::optional<Battery> battery;
  bool online = false;
  std::optional<std::uint64_t> storage_free_bytes;
};

// The previous processor counters of the session, shared by every caller
// (the session keeps it behind a lock of its own).
struct CpuSample {
  bool present = false;
  std::uint64_t idle = 0;
  std::uint64_t total = 0;
};

std::optional<std::pair<std::string, std::string>> parse_os_release_line(std::string_view line);
std::optional<std::pair<std::uint64_t, std::uint64_t>> read_meminfo(const HostFiles& files = {});
DisplayInfo detect_display(const EnvLookup& env);
std::optional<std::string> detect_desktop(const EnvLookup& env);
std::vector<std::string> low_resource_reasons(std::optional<std::uint64_t> mem_total,
                                              std::uint64_t cpu_count);

// The share of busy processor time since the stored sample, from the text of
// /proc/stat; updates the sample as a reading does.
std::optional<float> cpu_percent_from_stat(std::string_view stat_text, CpuSample& sample);

SystemInfo collect_system_info(const HostFiles& files, const EnvLookup& env);
SystemInfo collect_system_info();

// Updates the sample as the processor reading does; a caller that shares the
// sample holds its lock for the whole collection. The free space is that of
// the file system holding root.
LiveStats collect_live_stats(const HostFiles& files, CpuSample& sample, const std::filesystem::path& root);

nlohmann::ordered_json to_json(const SystemInfo& info);
nlohmann::ordered_json to_json(const LiveStats& stats);

}  // namespace quib
