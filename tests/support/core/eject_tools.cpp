/*
 * Puts small shell scripts in place of the programs the eject script calls, runs that script
 * against them and reads back what they wrote. The constructor writes the scripts and their first
 * settings into one temporary folder. The udisksctl script reads its settings from files at each
 * call, so a setter must come before the run() it is meant for, and calls() and context() after
 * it.
 */
#include "eject_tools.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "process.hpp"
#include "session/shutdown.hpp"

namespace quib::test {

namespace fs = std::filesystem;

EjectTools::EjectTools(bool with_notify_send) {
  fs::create_directories(bin());
  write_tool("sleep", "");
  // The count of unmounts lives in a file because each call is a new process. With 2 failures set,
  // calls 1 and 2 exit with 1 and call 3 with 0, as 3 is greater than 2. The count carries over
  // from one run() to the next.
  write_tool("udisksctl", R"(case "$1" in
  unmount)
    n=0
    [ -f STATE/unmounts ] && read -r n < STATE/unmounts
    n=$((n + 1))
    echo "$n" > STATE/unmounts
    read -r fail < STATE/unmount-failures
    [ "$n" -gt "$fail" ]
    exit $? ;;
  power-off)
    read -r status < STATE/power-off-status
    exit "$status" ;;
esac
exit 3
)");
  if (with_notify_send) {
    // The links are read through /proc/$$ because readlink's own output is a pipe here. Splitting
    // the parent's stat line puts its process id in $1 and its group in $5.
    write_tool("notify-send", R"(links=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)
pwd > STATE/context
echo "$links" >> STATE/context
read -r stat < /proc/$PPID/stat
set -- $stat
echo "helper=$1 group=$5" >> STATE/context
)");
  }
  for (const char* real : {"rm", "readlink"}) fs::create_symlink(fs::path("/usr/bin") / real, bin() / real);
  set_unmount_failures(0);
  set_power_off_status(0);
}

void EjectTools::set_unmount_failures(int n) const {
  write_file(state() / "unmount-failures", std::to_string(n) + "\n");
}

void EjectTools::set_power_off_status(int status) const {
  write_file(state() / "power-off-status", std::to_string(status) + "\n");
}

std::vector<std::string> EjectTools::calls() const {
  std::vector<std::string> lines;
  std::istringstream in(read_file(state() / "calls"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string EjectTools::context() const {
  return read_file(state() / "context");
}

int EjectTools::run(const std::string& cache, const std::string& partition, const std::string& disk) const {
  ProcessOptions options;
  options.env["PATH"] = bin().string();
  options.cwd = "/";
  // The word after the script becomes its $0, so cache, partition and disk arrive as $1 to $3.
  const ProcessResult result =
      run_process({"/bin/sh", "-c", eject_script(), "quibos-eject", cache, partition, disk}, options);
  EXPECT_EQ(result.err, "");
  return result.status;
}

void EjectTools::write_tool(const std::string& name, std::string body) const {
  for (std::size_t at; (at = body.find("STATE")) != std::string::npos;) body.replace(at, 5, state().string());
  const std::string watch = "[ -e '" + watched().string() + "' ] && printf ' +cache'; ";
  // The record runs ahead of the body, so a call that then exits with a failure is still listed.
  const std::string record = "{ printf '" + name + "'; for a; do printf ' [%s]' \"$a\"; done; " +
                             (name == "sleep" ? watch : std::string()) + "echo; } >> '" +
                             (state() / "calls").string() + "'\n";
  const fs::path path = bin() / name;
  write_file(path, "#!/bin/sh\n" + record + body);
  fs::permissions(path, fs::perms::owner_all);
}

std::string sleep_call(bool cache_present) {
  return cache_present ? "sleep [1] +cache" : "sleep [1]";
}

std::string unmount_call(const std::string& partition) {
  return "udisksctl [unmount] [-b] [" + partition + "]";
}

std::string power_off_call(const std::string& disk) {
  return "udisksctl [power-off] [-b] [" + disk + "]";
}

std::string notify_call(std::string_view icon, std::string_view message) {
  return "notify-send [-i] [" + std::string(icon) + "] [QuibOS] [" + std::string(message) + "]";
}

}  // namespace quib::test
