// Stand-ins for the programs the eject helper calls (udisksctl, notify-send
// and sleep), in a folder to put first on the search path. Each records its
// call with its arguments, so tests see the helper's exact calls and texts,
// and none waits.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace quib::test {

class EjectTools {
 public:
  // Without notify-send the folder lacks it, as a host without it does.
  explicit EjectTools(bool with_notify_send = true);

  // The folder of programs; it also holds the real rm and readlink, so it
  // can be the whole search path.
  std::filesystem::path bin() const { return dir_ / "bin"; }
  // A path whose presence the sleep stand-in notes as " +cache" after its
  // call.
  std::filesystem::path watched() const { return dir_ / "watched"; }

  // The udisksctl stand-in fails the first n unmounts.
  void set_unmount_failures(int n) const;
  // ... and ends every power-off with this status.
  void set_power_off_status(int status) const;

  // One line per call: the program's name, then each argument in brackets.
  std::vector<std::string> calls() const;
  // Written by notify-send: its working folder, the targets of its three
  // standard streams (as the helper's) and "helper={pid} group={pgid}" of
  // the helper, one per line.
  std::string context() const;

  // Runs the helper's script in the root folder with bin() as the whole
  // search path, waits for it and gives its exit status.
  int run(const std::string& cache, const std::string& partition, const std::string& disk) const;

 private:
  void write_tool(const std::string& name, std::string body) const;
  std::filesystem::path state() const { return dir_.path(); }

  TempDir dir_{"quib-eject"};
};

// The records of the stand-ins, as calls() gives them.
std::string sleep_call(bool cache_present = false);
std::string unmount_call(const std::string& partition);
std::string power_off_call(const std::string& disk);
std::string notify_call(std::string_view icon, std::string_view message);

}  // namespace quib::test
