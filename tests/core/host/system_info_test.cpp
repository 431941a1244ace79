/*
 * Checks how host facts are read from proc, sys and os-release files and from environment
 * variables, and how they are turned into JSON. Most tests write a small tree into a TempDir,
 * point HostFiles at it through staged, and replace the environment with env_of, so results do not
 * depend on the machine. Files that a case leaves out are simply missing, which is how the
 * fallbacks are reached. Processor load needs two readings, so a CpuSample is carried from call to
 * call. The last test runs against the real machine and can therefore check only ranges and
 * presence.
 */
#include "host/system_info.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "temp_dir.hpp"

namespace quib {
namespace {

using test::TempDir;
using test::write_file;

// The lambda holds its own copy of the map, so the lookup stays valid after the argument is gone.
// A name missing from the map gives nullopt, while one mapped to "" gives an empty string; several
// cases below depend on that difference.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Nothing is created here: the four paths may or may not exist, depending on what the test wrote
// under dir.
HostFiles staged(const TempDir& dir) {
  return HostFiles{dir / "proc", dir / "sys", dir / "etc/os-release", dir / "usr/lib/os-release"};
}

TEST(SysInfo, OsReleaseLines) {
  using Pair = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    std::string line;
    Pair expected;
  };
  // Quotes are removed only as a pair, so an unclosed quote, or a value that is a single quote
  // character, stays as it is. Inside a pair, a backslash before a double quote is dropped, but a
  // doubled backslash keeps both characters. An empty value is still a pair; comments, blanks and
  // lines without an equals sign are not.
  const Case cases[] = {
      {" NAME = \"Debian GNU/Linux\" ", Pair{{"NAME", "Debian GNU/Linux"}}},
      {"ID=debian", Pair{{"ID", "debian"}}},
      {"X='a \\\"b\\\" c'", Pair{{"X", "a \"b\" c"}}},
      {"X=\"open", Pair{{"X", "\"open"}}},
      {"X=\"", Pair{{"X", "\""}}},
      {"X=\"a\\\\b\"", Pair{{"X", "a\\\\b"}}},
      {"# comment=1", std::nullopt},
      {"   ", std::nullopt},
      {"no equals sign", std::nullopt},
      {"EMPTY=", Pair{{"EMPTY", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_os_release_line(c.line), c.expected);
  }
}

TEST(SysInfo, OsNameFallbacks) {
  struct Case {
    std::string etc, usr_lib;
    std::string name;
    std::optional<std::string> id, version;
  };
  // PRETTY_NAME wins over NAME, the first of two NAME lines wins over the second, and the usr/lib
  // file serves when the one in etc is missing. With neither file the name becomes "linux", while
  // id and version stay empty.
  const Case cases[] = {
      {"PRETTY_NAME=\"Debian 12\"\nNAME=Debian\nID=debian\nVERSION_ID=\"12\"\n", "", "Debian 12", "debian",
       "12"},
      {"NAME=Fedora\nNAME=Other\n", "", "Fedora", std::nullopt, std::nullopt},
      {"", "ID=arch\nPRETTY_NAME=Arch Linux", "Arch Linux", "arch", std::nullopt},
      {"", "", "linux", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // An empty string in a case means the file is not written at all, so the code meets a missing
    // file and not an empty one.
    if (!c.etc.empty()) write_file(dir / "etc/os-release", c.etc);
    if (!c.usr_lib.empty()) write_file(dir / "usr/lib/os-release", c.usr_lib);
    auto info = collect_system_info(staged(dir), env_of({}));
    EXPECT_EQ(info.os_name, c.name);
    EXPECT_EQ(info.os_id, c.id);
    EXPECT_EQ(info.os_version, c.version);
  }
}

TEST(SysInfo, DisplayServerAndDesktop) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string server;
    bool xwayland;
    std::optional<std::string> session_type, desktop;
  };
  // WAYLAND_DISPLAY outweighs a session type of X11, which is still reported, in lower case.
  // xwayland needs a Wayland session with DISPLAY set as well. Empty session and display variables
  // count as unset. The desktop is the text before the first colon, so ":GNOME" gives an empty
  // string and not a fallback; DESKTOP_SESSION steps in when XDG_CURRENT_DESKTOP is empty or not
  // valid UTF-8.
  const Case cases[] = {
      {{{"XDG_SESSION_TYPE", "X11"}, {"WAYLAND_DISPLAY", "wayland-0"}},
       "wayland",
       false,
       "x11",
       std::nullopt},
      {{{"DISPLAY", ":0"}}, "x11", false, std::nullopt, std::nullopt},
      {{}, "unknown", false, std::nullopt, std::nullopt},
      {{{"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ":1"}}, "wayland", true, "wayland", std::nullopt},
      {{{"XDG_SESSION_TYPE", ""}, {"DISPLAY", ""}}, "unknown", false, std::nullopt, std::nullopt},
      {{{"XDG_SESSION_TYPE", "tty"}}, "unknown", false, "tty", std::nullopt},
      {{{"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}}, "unknown", false, std::nullopt, "ubuntu"},
      {{{"XDG_CURRENT_DESKTOP", ":GNOME"}}, "unknown", false, std::nullopt, ""},
      {{{"XDG_CURRENT_DESKTOP", ""}, {"DESKTOP_SESSION", "xfce"}}, "unknown", false, std::nullopt, "xfce"},
      {{{"XDG_CURRENT_DESKTOP", "\xff"}, {"DESKTOP_SESSION", "lxde"}},
       "unknown",
       false,
       std::nullopt,
       "lxde"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + " " + c.session_type.value_or("-"));
    auto env = env_of(c.env);
    auto display = detect_display(env);
    EXPECT_EQ(display.server, c.server);
    EXPECT_EQ(display.xwayland, c.xwayland);
    EXPECT_EQ(display.session_type, c.session_type);
    EXPECT_EQ(detect_desktop(env), c.desktop);
  }
}

TEST(SysInfo, MemoryWithCgroupLimits) {
  // 16777216 kB times 1024 is 17179869184 bytes, the total expected wherever no cgroup limit
  // lowers it.
  const std::string meminfo16 = "MemTotal:       16777216 kB\nMemFree: 1 kB\nMemAvailable:    8388608 kB\n";
  struct Case {
    std::string name, meminfo, memory_max, legacy_limit;
    std::optional<std::uint64_t> total;
  };
  // A limit counts only when it is a number above zero and below the total, so "max", "0" and
  // 34359738368 change nothing, and the legacy file is used when memory.max gives no usable limit.
  // Without MemAvailable the total is unknown unless a limit supplies it, as 4096 does. A MemTotal
  // line that does not parse is skipped for a later one: +2 kB gives 2048.
  const Case cases[] = {
      {"no limit", meminfo16, "", "", 17179869184ull},
      {"max and legacy no-limit", meminfo16, "max\n", "9223372036854771712\n", 17179869184ull},
      {"2 GiB cgroup", meminfo16, "2147483648\n", "", 2147483648ull},
      {"legacy limit", meminfo16, "", "1073741824", 1073741824ull},
      {"limit above total", meminfo16, "34359738368", "", 17179869184ull},
      {"zero limit skipped", meminfo16, "0", "1073741824", 1073741824ull},
      {"available missing, no limit", "MemTotal: 1024 kB\n", "", "", std::nullopt},
      {"available missing, limit", "MemTotal: 1024 kB\n", "4096", "", 4096},
      {"bad first line, good later", "MemTotal: x kB\nMemTotal: +2 kB\nMemAvailable: 1 kB\n", "", "", 2048},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "proc/meminfo", c.meminfo);
    if (!c.memory_max.empty()) write_file(dir / "sys/fs/cgroup/memory.max", c.memory_max);
    if (!c.legacy_limit.empty())
      write_file(dir / "sys/fs/cgroup/memory/memory.limit_in_bytes", c.legacy_limit);
    EXPECT_EQ(collect_system_info(staged(dir), env_of({})).mem_total_bytes, c.total);
  }
}

TEST(SysInfo, LowResourceSentences) {
  struct Case {
    std::optional<std::uint64_t> mem;
    std::uint64_t cpus;
    std::vector<std::string> reasons;
  };
  // The memory threshold is 4.5 times 2^30, or 4831838208 bytes: that value gives no reason, while
  // one byte less does and still rounds to "4.5 GB". Two cores or fewer give a reason, three do
  // not. Unknown memory adds no sentence.
  const Case cases[] = {
      {4831838207ull, 4, {"This computer has 4.5 GB of memory."}},
      {4831838208ull, 4, {}},
      {2147483648ull, 1, {"This computer has 2.0 GB of memory.", "It has 1 processor core."}},
      {std::nullopt, 2, {"It has 2 processor cores."}},
      {std::nullopt, 3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cpus);
    EXPECT_EQ(low_resource_reasons(c.mem, c.cpus), c.reasons);
  }
}

TEST(SysInfo, ProcessorModel) {
  struct Case {
    std::string cpuinfo;
    std::optional<std::string> model;
  };
  // The first matching key settles the answer even when its value is blank, so an empty model name
  // is not replaced by the Hardware line after it.
  const Case cases[] = {
      {"processor\t: 0\nvendor_id : GenuineIntel\nmodel name\t: Intel(R) Xeon(R)  \nmodel name : Other\n",
       "Intel(R) Xeon(R)"},
      {"Hardware\t: BCM2835\n", "BCM2835"},
      {"model name\t:\nHardware : later\n", std::nullopt},
      {"no colon here\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cpuinfo);
    TempDir dir;
    write_file(dir / "proc/cpuinfo", c.cpuinfo);
    EXPECT_EQ(collect_system_info(staged(dir), env_of({})).cpu_model, c.model);
  }
}

TEST(SysInfo, ProcessorLoadFromStatDeltas) {
  // The steps share this sample and must run in order, since each percentage is measured against
  // the last reading that was stored.
  CpuSample sample;
  struct Step {
    std::string stat;
    std::optional<float> percent;
  };
  // Idle time is the fourth number plus the fifth, if there is one. Step one stores total 1000 and
  // idle 800; step three has 2000 and 1600, so 200 of 1000 were busy. After the step back to 1000,
  // the line with x adds 100 to the total and nothing to idle, hence 100 percent; the next adds
  // 100 to both, hence 0.
  const Step steps[] = {
      {"cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 2 3 4\n", std::nullopt},  // first call of the session
      {"cpu  100 0 100 700 100 0 0 0 0 0\n", std::nullopt},                // counters did not move
      {"cpu  200 0 200 1400 200 0 0 0 0 0\n", 20.0f},                      // 200 busy of 1000
      {"cpu  100 0 100 700 100\n", std::nullopt},                          // went backwards: stored
      {"cpu  1 2 3\n", std::nullopt},                                      // three numbers: unchanged
      {"cpu  150 0 150 700 100 x 0\n", 100.0f},                            // a word that is no number
      {"cpu  150 0 150 900\n", 0.0f},                                      // four numbers: idle alone
      {"cpu0 1 2 3 4\n", std::nullopt},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.stat);
    EXPECT_EQ(cpu_percent_from_stat(s.stat, sample), s.percent);
  }
  // 150 + 0 + 150 + 900 from the last usable line; the cpu0 line did not touch the sample.
  EXPECT_EQ(sample.total, 1200u);
}

TEST(SysInfo, BatteriesAndNetwork) {
  TempDir dir;
  auto supply = [&](const std::string& name, const std::string& type, const std::string& scope,
                    const std::string& capacity, const std::string& status) {
    write_file(dir / "sys/class/power_supply" / name / "type", type + "\n");
    if (!scope.empty()) write_file(dir / "sys/class/power_supply" / name / "scope", scope + "\n");
    if (!capacity.empty()) write_file(dir / "sys/class/power_supply" / name / "capacity", capacity + "\n");
    write_file(dir / "sys/class/power_supply" / name / "status", status + "\n");
  };
  // Only BAT0 and BAT1 count, so the level is (40 + 60) / 2 = 50. The Device scope, the Mains type
  // and the missing capacity of BAT2 each rule a supply out, and their "Charging" or "Full" status
  // must not leak into the result.
  supply("BAT0", "Battery", "", "40", "Discharging");
  supply("BAT1", "Battery", "System", "60", "Not charging");
  supply("hidpp_battery_0", "Battery", "Device", "5", "Charging");
  supply("AC", "Mains", "", "", "Charging");
  supply("BAT2", "Battery", "", "", "Full");
  write_file(dir / "sys/class/net/lo/operstate", "unknown\n");
  write_file(dir / "sys/class/net/eth0/operstate", "unknown\n");
  CpuSample sample;
  auto stats = collect_live_stats(staged(dir), sample, dir.path());
  ASSERT_TRUE(stats.battery.has_value());
  EXPECT_EQ(stats.battery->percent, 50.0f);
  EXPECT_FALSE(stats.battery->charging);
  EXPECT_FALSE(stats.online);

  // "Full" counts as charging, and one such battery is enough although BAT0 is still discharging.
  // Likewise one interface that is "up" makes the host online, which "unknown" did not.
  write_file(dir / "sys/class/power_supply/BAT1/status", "Full\n");
  write_file(dir / "sys/class/net/wlan0/operstate", "up\n");
  stats = collect_live_stats(staged(dir), sample, dir.path());
  EXPECT_TRUE(stats.battery->charging);
  EXPECT_TRUE(stats.online);
  EXPECT_TRUE(stats.storage_free_bytes.has_value());

  TempDir empty;
  stats = collect_live_stats(staged(empty), sample, empty / "missing");
  EXPECT_FALSE(stats.battery.has_value());
  EXPECT_FALSE(stats.online);
  EXPECT_FALSE(stats.mem_total_bytes.has_value());
  EXPECT_FALSE(stats.storage_free_bytes.has_value());
}

TEST(SysInfo, JsonMembersInOrder) {
  TempDir dir;
  CpuSample sample;
  // Marking the sample as present with zero counters makes the first reading a real delta: total
  // 3, idle 2, so one third busy. The expected text has the short digits of a float, not the
  // longer ones of a double.
  sample.present = true;
  sample.idle = 0;
  sample.total = 0;
  write_file(dir / "proc/stat", "cpu  1 0 0 2 0 0 0 0\n");
  auto stats = collect_live_stats(staged(dir), sample, dir / "missing");
  EXPECT_EQ(to_json(stats).dump(),
            "{\"cpuPercent\":33.333336,\"memTotalBytes\":null,\"memAvailableBytes\":null,\"battery\":null,"
            "\"online\":false,\"storageFreeBytes\":null}");
  // An APPIMAGE variable that is set but empty still counts as running inside an AppImage.
  auto info = collect_system_info(staged(dir), env_of({{"APPIMAGE", ""}}));
  const std::string text = to_json(info).dump();
  // 92 is the exact length of the expected prefix, so a change to these members must change the
  // number too.
  EXPECT_EQ(text.substr(0, 92),
            "{\"osName\":\"linux\",\"osId\":null,\"osVersion\":null,\"kernel\":null,\"arch\":\"x86_64\","
            "\"desktop\":null,");
  EXPECT_NE(text.find("\"display\":{\"server\":\"unknown\",\"xwayland\":false,\"sessionType\":null}"),
            std::string::npos);
  EXPECT_NE(text.find("\"inAppImage\":true"), std::string::npos);
}

TEST(SysInfo, ThisMachine) {
  auto info = collect_system_info();
  EXPECT_GE(info.cpu_count, 1u);
  EXPECT_LE(info.cpu_count, static_cast<std::uint64_t>(sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_TRUE(info.kernel.has_value());
  EXPECT_TRUE(info.mem_total_bytes.has_value());

  CpuSample sample;
  auto first = collect_live_stats(HostFiles{}, sample, "/");
  EXPECT_FALSE(first.cpu_percent.has_value());
  // The counters have to move between the two readings, because an unchanged total gives no
  // percentage.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  auto second = collect_live_stats(HostFiles{}, sample, "/");
  ASSERT_TRUE(second.cpu_percent.has_value());
  EXPECT_GE(*second.cpu_percent, 0.0f);
  EXPECT_LE(*second.cpu_percent, 100.0f);
  EXPECT_TRUE(second.storage_free_bytes.has_value());
}

}  // namespace
}  // namespace quib
