/*
 * Gathers facts about the host from procfs, sysfs, os-release and the environment, and turns them
 * into JSON. The small text helpers at the top split and parse; the readers built on them return
 * an empty value when a source is missing or malformed, so one bad source does not stop the rest.
 * collect_system_info assembles the lasting facts and then judges from memory and processor count
 * whether the machine is weak. collect_live_stats reads the changing figures; its processor share
 * depends on the CpuSample that the caller keeps and passes in again for the next reading.
 */
#include "host/system_info.hpp"

#include "base/json_text.hpp"
#include "host/mounts.hpp"

#include <fmt/format.h>
#include <glib.h>
#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace quib {

namespace {

// Equals 4.5 * 1073741824. The comparison in low_resource_reasons is strict, so a machine with
// exactly this much is not counted as low.
constexpr std::uint64_t kLowMemoryBytes = 4831838208ull;  // 4.5 GiB
// Limits of this size or more count as no limit: cgroup v1 reports an unlimited group as a number
// close to 2^63, not as a word.
constexpr std::uint64_t kNoCgroupLimit = 1ull << 60;

std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  // Copies until the end of the stream and does not ask for the size first, since files in /proc
  // report a size of 0.
  s << in.rdbuf();
  // An empty file is no error: inserting nothing sets the fail bit on s, not the bad bit on in,
  // and the result is an empty string.
  if (in.bad()) return std::nullopt;
  return s.str();
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// An unsigned decimal integer with an optional leading "+", nothing else.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // Catches both an empty input and a lone "+".
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Trailing characters and values beyond 64 bits are refused, so "12kB" and "max" give nullopt,
  // not a partial number. A minus sign fails too, because from_chars does not accept one for
  // unsigned types.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// The views point into text, which must outlive them. A final newline adds no empty last line
// ("a\nb\n" gives two entries), but blank lines in between are kept.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Splits on runs of whitespace, so no word is empty. Like lines_of, it returns views into the
// caller's text.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

std::optional<std::string> env_text(const EnvLookup& env, const std::string& name) {
  auto value = env(name);
  // A variable that is set but empty counts as unset, so callers can go on to their next choice.
  if (!value || value->empty()) return std::nullopt;
  // These values end up in JSON, and nlohmann's default dump throws on invalid UTF-8; such a value
  // is dropped here instead.
  if (!g_utf8_validate(value->data(), static_cast<gssize>(value->size()), nullptr)) return std::nullopt;
  return value;
}

}  // namespace

namespace {

std::vector<std::pair<std::string, std::string>> read_os_release(const HostFiles& files) {
  auto text = read_text(files.os_release);
  // The fallback is used when the first file cannot be read, not when it can be read but lacks a
  // key.
  if (!text) text = read_text(files.os_release_fallback);
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!text) return pairs;
  for (auto line : lines_of(*text)) {
    if (auto pair = parse_os_release_line(line)) pairs.push_back(std::move(*pair));
  }
  return pairs;
}

// A linear search in file order; if a key occurs twice, the first one wins.
std::optional<std::string> lookup(const std::vector<std::pair<std::string, std::string>>& pairs,
                                  std::string_view key) {
  for (const auto& [k, v] : pairs) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::optional<std::string> read_cpu_model(const HostFiles& files) {
  auto text = read_text(files.proc / "cpuinfo");
  if (!text) return std::nullopt;
  for (auto line : lines_of(*text)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto key = trim(line.substr(0, colon));
    // The key must match exactly after trimming, so the numeric "model" line that x86 prints as
    // well is passed over. The names differ because each architecture writes its own cpuinfo
    // layout.
    if (key == "model name" || key == "Hardware" || key == "cpu model" || key == "Model") {
      auto value = trim(line.substr(colon + 1));
      // The first matching line settles the answer: an empty value ends the search instead of
      // moving on to a later line.
      if (value.empty()) return std::nullopt;
      return std::string(value);
    }
  }
  return std::nullopt;
}

// The processors this process may run on, reduced by a cgroup quota.
std::uint64_t read_cpu_count(const HostFiles& files) {
  std::uint64_t count = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) count = static_cast<std::uint64_t>(CPU_COUNT(&set));
  // A failed affinity call leaves the count at 0. Answering 1 keeps the result at one or more, and
  // the quota is not consulted because it could not lower that.
  if (count == 0) return 1;

  std::optional<std::uint64_t> quota_cpus;
  // cgroup v2 keeps quota and period in one file. If that file is readable, the v1 files below are
  // not tried, even when it sets no quota.
  if (auto max = read_trimmed_text(files.sys / "fs/cgroup/cpu.max")) {
    auto words = words_of(*max);
    if (words.size() == 2) {
      auto quota = parse_u64(words[0]);
      auto period = parse_u64(words[1]);
      // Rounds up so that a fraction of a processor counts as a whole one: "150000 100000" gives
      // 249999 / 100000 = 2. For "max 100000" the quota does not parse and the count stays as it
      // is.
      if (quota && period && *period > 0) quota_cpus = (*quota + *period - 1) / *period;
    }
  } else {
    auto quota = read_trimmed_text(files.sys / "fs/cgroup/cpu/cpu.cfs_quota_us");
    auto period = read_trimmed_text(files.sys / "fs/cgroup/cpu/cpu.cfs_period_us");
    if (quota && period) {
      auto q = parse_u64(*quota);  // -1 (no quota) does not parse
      auto p = parse_u64(*period);
      if (q && p && *p > 0) quota_cpus = (*q + *p - 1) / *p;
    }
  }
  // The quota can only lower the count. A quota of 0 is ignored, since it would report no
  // processors at all.
  if (quota_cpus && *quota_cpus > 0) count = std::min(count, *quota_cpus);
  return count;
}

std::optional<std::uint64_t> cgroup_memory_limit(const HostFiles& files) {
  // The v2 name is tried first, then the v1 name. A file that is missing or holds no real limit
  // moves the search on to the next one.
  for (const char* name : {"fs/cgroup/memory.max", "fs/cgroup/memory/memory.limit_in_bytes"}) {
    auto text = read_trimmed_text(files.sys / name);
    if (!text || text->empty() || *text == "max") continue;
    auto limit = parse_u64(*text);
    if (!limit || *limit == 0 || *limit >= kNoCgroupLimit) continue;
    return limit;
  }
  return std::nullopt;
}

// Averages the capacity of all system batteries without weighting them by size: 80 and 40 give 60.
// Charging is true as soon as one of them reports "Charging" or "Full".
std::optional<Battery> read_battery(const HostFiles& files) {
  std::error_code ec;
  std::filesystem::directory_iterator it(files.sys / "class/power_supply", ec);
  if (ec) return std::nullopt;
  double sum = 0;
  int count = 0;
  bool charging = false;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto dir = it->path();
    // An unreadable file gives an empty optional, which compares unequal to the text, so entries
    // without a type are skipped here.
    if (read_trimmed_text(dir / "type") != "Battery") continue;
    // Scope "Device" marks the battery of a peripheral such as a mouse, which says nothing about
    // the computer's own power.
    if (read_trimmed_text(dir / "scope") == "Device") continue;
    auto capacity_text = read_trimmed_text(dir / "capacity");
    if (!capacity_text || capacity_text->empty()) continue;
    char* end = nullptr;
    double capacity = std::strtod(capacity_text->c_str(), &end);
    // The whole text must be a number; otherwise the entry is left out of both the sum and the
    // count.
    if (end != capacity_text->c_str() + capacity_text->size()) continue;
    sum += capacity;
    ++count;
    auto status = read_trimmed_text(dir / "status");
    if (status == "Full" || status == "Charging") charging = true;
  }
  if (count == 0) return std::nullopt;
  Battery battery;
  float percent = static_cast<float>(sum / count);
  // strtod also accepts "nan" and "inf". The battery is then still reported, but without a
  // percentage.
  if (std::isfinite(percent)) battery.percent = percent;
  battery.charging = charging;
  return battery;
}

// Online means that at least one interface other than loopback has the operstate "up". This is the
// link's state, not proof that the internet can be reached.
bool read_online(const HostFiles& files) {
  std::error_code ec;
  std::filesystem::directory_iterator it(files.sys / "class/net", ec);
  if (ec) return false;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().filename() == "lo") continue;
    if (read_trimmed_text(it->path() / "operstate") == "up") return true;
  }
  return false;
}

// A single-precision number written with the shortest digits that read back
// as the same float, not as the widened double.
nlohmann::ordered_json float_json(std::optional<float> value) {
  if (!value || !std::isfinite(*value)) return nullptr;
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, *value);
  if (ec != std::errc()) return nullptr;
  // For 0.1f the buffer holds "0.1", which reads back as the double 0.1; widening the float
  // directly would print 0.10000000149011612. The temporary string supplies the terminating zero
  // that strtod needs and to_chars does not write.
  return std::strtod(std::string(buffer, end).c_str(), nullptr);
}

}  // namespace

EnvLookup process_env_lookup() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    // Copies the value, because the pointer from getenv may become invalid when the environment
    // changes.
    return std::string(value);
  };
}

// Splits at the first "=", so a value may contain more of them. Blank lines, comments and lines
// without "=" give nullopt.
std::optional<std::pair<std::string, std::string>> parse_os_release_line(std::string_view line) {
  line = trim(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string key(trim(line.substr(0, eq)));
  std::string_view raw = trim(line.substr(eq + 1));
  std::string value;
  // The size check keeps a lone quote from being taken as both the opening and the closing one.
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
    value = raw.substr(1, raw.size() - 2);
  } else if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') {
    value = raw.substr(1, raw.size() - 2);
  } else {
    value = raw;
  }
  std::string unescaped;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Only \" is undone; other backslashes stay as written. The text "A \"B\"" between outer
    // quotes becomes A "B".
    if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '"') {
      unescaped += '"';
      ++i;
    } else {
      unescaped += value[i];
    }
  }
  return std::pair{std::move(key), std::move(unescaped)};
}

// Returns total and available memory in bytes, in that order, or nothing if either is missing.
std::optional<std::pair<std::uint64_t, std::uint64_t>> read_meminfo(const HostFiles& files) {
  auto text = read_text(files.proc / "meminfo");
  if (!text) return std::nullopt;
  auto find = [&](std::string_view key) -> std::optional<std::uint64_t> {
    for (auto line : lines_of(*text)) {
      // The character after the key must be the colon, so a longer name with the same beginning
      // does not match. The size test comes first to keep that index in range.
      if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') continue;
      auto words = words_of(line.substr(key.size() + 1));
      if (words.empty()) continue;
      auto kib = parse_u64(words[0]);
      // The file counts in KiB. Checking before multiplying keeps a huge figure from wrapping
      // around: 16384 becomes 16777216 bytes.
      if (!kib || *kib > UINT64_MAX / 1024) continue;
      return *kib * 1024;
    }
    return std::nullopt;
  };
  auto total = find("MemTotal");
  auto available = find("MemAvailable");
  if (!total || !available) return std::nullopt;
  return std::pair{*total, *available};
}

DisplayInfo detect_display(const EnvLookup& env) {
  DisplayInfo display;
  if (auto type = env_text(env, "XDG_SESSION_TYPE")) {
    std::string lower = *type;
    for (char& c : lower) {
      // Lowers ASCII letters only, independent of the locale, and leaves the bytes of multi-byte
      // UTF-8 characters alone.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    display.session_type = lower;
  }
  const bool wayland_display = env_text(env, "WAYLAND_DISPLAY").has_value();
  const bool x_display = env_text(env, "DISPLAY").has_value();
  // Wayland is tested first because a Wayland session usually sets DISPLAY as well, for XWayland;
  // the other order would report such a session as x11.
  if (display.session_type == "wayland" || wayland_display) {
    display.server = "wayland";
  } else if (display.session_type == "x11" || x_display) {
    display.server = "x11";
  } else {
    display.server = "unknown";
  }
  display.xwayland = display.server == "wayland" && x_display;
  return display;
}

std::optional<std::string> detect_desktop(const EnvLookup& env) {
  // The variable is a colon-separated list and its first entry is taken: "ubuntu:GNOME" gives
  // "ubuntu". Without a colon, find returns npos and substr keeps the whole text.
  if (auto current = env_text(env, "XDG_CURRENT_DESKTOP")) return current->substr(0, current->find(':'));
  if (auto session = env_text(env, "DESKTOP_SESSION")) return session;
  return std::nullopt;
}

// Each reason is a finished sentence, and an empty list means the machine is not weak. Unknown
// memory gives no reason: 4 GiB and 4 processors yield just "This computer has 4.0 GB of memory."
std::vector<std::string> low_resource_reasons(std::optional<std::uint64_t> mem_total,
                                              std::uint64_t cpu_count) {
  std::vector<std::string> reasons;
  if (mem_total && *mem_total < kLowMemoryBytes) {
    reasons.push_back(fmt::format("This computer has {:.1f} GB of memory.",
                                  static_cast<double>(*mem_total) / 1073741824.0));
  }
  if (cpu_count <= 2) {
    reasons.push_back(fmt::format("It has {} processor core{}.", cpu_count, cpu_count == 1 ? "" : "s"));
  }
  return reasons;
}

std::optional<float> cpu_percent_from_stat(std::string_view stat_text, CpuSample& sample) {
  std::optional<std::string_view> cpu_line;
  for (auto line : lines_of(stat_text)) {
    // The trailing space picks the line that sums all processors and not "cpu0", "cpu1" and so on.
    if (line.substr(0, 4) == "cpu ") {
      cpu_line = line;
      break;
    }
  }
  if (!cpu_line) return std::nullopt;
  auto words = words_of(*cpu_line);
  std::vector<std::uint64_t> numbers;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (auto n = parse_u64(words[i])) numbers.push_back(*n);
  }
  if (numbers.size() < 4) return std::nullopt;
  std::uint64_t total = 0;
  // Stops after eight fields because the guest times that follow are already contained in the user
  // and nice times; adding them would count them twice.
  for (std::size_t i = 0; i < std::min<std::size_t>(8, numbers.size()); ++i) total += numbers[i];
  // The fifth field is the time spent waiting for I/O, counted here as idle. It is absent if the
  // line has just four figures.
  const std::uint64_t idle = numbers.size() == 4 ? numbers[3] : numbers[3] + numbers[4];

  std::optional<float> percent;
  // Without an earlier sample, after counters ran backwards, or with no time passed there is no
  // share to give. The tests also keep the unsigned subtractions below from wrapping and the
  // division from having a zero divisor.
  if (sample.present && total >= sample.total && idle >= sample.idle && total != sample.total) {
    const std::uint64_t d_total = total - sample.total;
    const std::uint64_t d_idle = idle - sample.idle;
    const std::uint64_t busy = d_idle > d_total ? 0 : d_total - d_idle;
    // From a stored total of 1000 and idle of 800 to 1200 and 900, d_total is 200, d_idle is 100,
    // and the share is 50 percent.
    percent = static_cast<float>(busy) / static_cast<float>(d_total) * 100.0f;
  }
  // The sample is replaced even when no percentage came out, so the next call has a baseline. The
  // early returns above leave it untouched.
  sample.present = true;
  sample.idle = idle;
  sample.total = total;
  return percent;
}

SystemInfo collect_system_info(const HostFiles& files, const EnvLookup& env) {
  SystemInfo info;
  const auto os = read_os_release(files);
  info.os_name = lookup(os, "PRETTY_NAME").value_or(lookup(os, "NAME").value_or("linux"));
  info.os_id = lookup(os, "ID");
  info.os_version = lookup(os, "VERSION_ID");
  info.kernel = read_trimmed_text(files.proc / "sys/kernel/osrelease");
  info.arch = "x86_64";
  info.desktop = detect_desktop(env);
  info.display = detect_display(env);
  info.cpu_model = read_cpu_model(files);
  info.cpu_count = read_cpu_count(files);
  const auto meminfo = read_meminfo(files);
  const auto limit = cgroup_memory_limit(files);
  if (limit) {
    // A container's limit may exceed the physical memory, so the smaller figure is taken; the
    // limit alone serves if meminfo is unreadable.
    info.mem_total_bytes = meminfo ? std::min(*limit, meminfo->first) : *limit;
  } else if (meminfo) {
    info.mem_total_bytes = meminfo->first;
  }
  info.in_app_image = env("APPIMAGE").has_value();
  // Must follow the memory and processor fields above, which it judges after the cgroup limits
  // have been applied.
  info.low_resource_reasons = low_resource_reasons(info.mem_total_bytes, info.cpu_count);
  info.low_resource = !info.low_resource_reasons.empty();
  return info;
}

SystemInfo collect_system_info() {
  return collect_system_info(HostFiles{}, process_env_lookup());
}

LiveStats collect_live_stats(const HostFiles& files, CpuSample& sample, const std::filesystem::path& root) {
  LiveStats stats;
  if (auto meminfo = read_meminfo(files)) {
    // These are the host's own figures; the cgroup limit that collect_system_info applies is not
    // considered here.
    stats.mem_total_bytes = meminfo->first;
    stats.mem_available_bytes = meminfo->second;
  }
  // With a fresh sample the percentage stays empty; it appears from the second successful reading
  // on.
  if (auto stat = read_text(files.proc / "stat")) stats.cpu_percent = cpu_percent_from_stat(*stat, sample);
  stats.battery = read_battery(files);
  stats.online = read_online(files);
  if (auto space = disk_space(root)) stats.storage_free_bytes = space->free_bytes;
  return stats;
}

nlohmann::ordered_json to_json(const SystemInfo& info) {
  nlohmann::ordered_json display;
  display["server"] = info.display.server;
  display["xwayland"] = info.display.xwayland;
  display["sessionType"] = optional_json(info.display.session_type);
  nlohmann::ordered_json j;
  j["osName"] = info.os_name;
  j["osId"] = optional_json(info.os_id);
  j["osVersion"] = optional_json(info.os_version);
  j["kernel"] = optional_json(info.kernel);
  j["arch"] = info.arch;
  j["desktop"] = optional_json(info.desktop);
  j["display"] = std::move(display);
  j["cpuModel"] = optional_json(info.cpu_model);
  j["cpuCount"] = info.cpu_count;
  j["memTotalBytes"] = optional_json(info.mem_total_bytes);
  j["inAppImage"] = info.in_app_image;
  j["lowResource"] = info.low_resource;
  j["lowResourceReasons"] = info.low_resource_reasons;
  return j;
}

nlohmann::ordered_json to_json(const LiveStats& stats) {
  nlohmann::ordered_json j;
  j["cpuPercent"] = float_json(stats.cpu_percent);
  j["memTotalBytes"] = optional_json(stats.mem_total_bytes);
  j["memAvailableBytes"] = optional_json(stats.mem_available_bytes);
  if (stats.battery) {
    nlohmann::ordered_json battery;
    battery["percent"] = float_json(stats.battery->percent);
    battery["charging"] = stats.battery->charging;
    j["battery"] = std::move(battery);
  } else {
    // The key is written in either case, so a reader finds null and not a missing member on a
    // machine without a battery.
    j["battery"] = nullptr;
  }
  j["online"] = stats.online;
  j["storageFreeBytes"] = optional_json(stats.storage_free_bytes);
  return j;
}

}  // namespace quib
