// A private D-Bus session bus for tests, optionally with a real secret
// service (gnome-keyring, unlocked) on it.
#pragma once

#include <glib.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "glib/handles.hpp"
#include "posix/fd.hpp"
#include "temp_dir.hpp"

namespace quib::test {

// Starts `dbus-daemon` with a configuration of its own that can activate
// nothing, so that no service of the host is ever started on it. While the
// object lives, DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR name this bus
// and DISPLAY is unset (so nothing can launch another bus); the destructor
// stops what it started, by process id, and restores the three variables.
class SessionBus {
 public:
  enum class Secrets { None, GnomeKeyring };

  explicit SessionBus(Secrets secrets);
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // Empty when everything started; else why not.
  const std::string& problem() const { return problem_; }
  const std::string& address() const { return address_; }
  // Where gnome-keyring keeps its files (its HOME), outside any portable root.
  std::filesystem::path keyring_home() const { return dir_ / "home"; }
  // What gnome-keyring has printed so far.
  std::string keyring_log() const { return read_file(dir_ / "keyring.log"); }

 private:
  void start_bus();
  void start_keyring();
  void set_environment();

  TempDir dir_;
  std::string problem_;
  std::string address_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
  std::optional<std::string> saved_address_, saved_runtime_, saved_display_;
  bool environment_set_ = false;
};

// Calls a method on the bus named by `address` and waits at most 5 s;
// returns the reply, or null with the error text in `error`. A floating
// `parameters` is consumed.
glib::Variant call_bus_method(const std::string& address, const char* destination, const char* path,
                              const char* interface, const char* method, GVariant* parameters,
                              std::string* error = nullptr);

// Collects what is written to standard error (fd 2) while it lives.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  // Stops capturing (once) and returns everything written.
  std::string finish();

 private:
  TempDir dir_;
  UniqueFd saved_;  // the real standard error while it is captured
  std::string text_;
};

}  // namespace quib::test
