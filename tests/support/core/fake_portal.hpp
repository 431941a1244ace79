// A stand-in for the desktop's XDG portal service on a private session bus:
// it owns org.freedesktop.portal.Desktop, answers the RemoteDesktop,
// ScreenCast, Registry, Screenshot and Session calls of a remote-desktop session with
// the Response signals the real portal sends, and records every call.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quib::test {

class FakePortal {
 public:
  struct Script {
    std::uint32_t start_response = 0;  // 1: the user declined
    std::uint32_t devices = 3;
    std::optional<std::string> restore_token = "token-1";
    bool registry = true;  // offers org.freedesktop.host.portal.Registry
    // Before answering Start, another peer sends a Response of its own on
    // the request's path.
    bool forge_start = false;
  };
  // The Screenshot call's answer: its response code and "uri"; another peer
  // may answer first on the request's path with a uri of its own.
  struct Shot {
    std::uint32_t response = 0;
    std::string uri = "file:///nonexistent.png";
    std::optional<std::string> forged_uri;
  };

  // Connects to the bus at `address` and owns the portal's name; `problem`
  // says why not when it could not.
  FakePortal(const std::string& address, Script script);
  FakePortal(const std::string& address, Script script, Shot shot);
  ~FakePortal();
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;

  const std::string& problem() const { return problem_; }
  // "Interface.Method options" of each call so far, the options printed by
  // GLib with the handle tokens left out.
  std::vector<std::string> calls() const;
  // How many times a method (as "Interface.Method") was called.
  int count(const std::string& method) const;
  // Ends the newest session from the desktop's side (its Closed signal).
  void close_session_from_desktop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::string problem_;
};

}  // namespace quib::test
