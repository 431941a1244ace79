// A private X display for window tests: Xvfb at 1920x1080, a session bus and,
// when asked, the openbox window manager; plus a background child process
// that is stopped and reaped at the end of its scope.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "posix/fd.hpp"

extern char** environ;

namespace quib::test {

using Env = std::map<std::string, std::optional<std::string>>;

// True where the tests must not skip for want of a tool (the CI machine).
inline bool on_ci() {
  const char* ci = std::getenv("CI");
  return ci && *ci;
}

inline std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(start, end - start);
    if (!dir.empty() && dir.front() == '/') {
      const std::string candidate = dir + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

// A process running in the background in a process group of its own.
class Child {
 public:
  // Starts argv[0] (looked up in PATH) with `env` over this environment.
  // `keep_fd` stays open in the child (for -displayfd and the like).
  static std::unique_ptr<Child> start(const std::vector<std::string>& argv, const Env& env = {},
                                      int keep_fd = -1) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      const std::size_t eq = entry.find('=');
      if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [key, value] : env) {
      if (value) {
        vars[key] = *value;
      } else {
        vars.erase(key);
      }
    }
    std::vector<std::string> env_strings;
    for (const auto& [key, value] : vars) env_strings.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& s : args) argp.push_back(s.data());
    argp.push_back(nullptr);

    // fork + exec rather than posix_spawn: the child must die with this
    // process even when a test crashes, or an X server would be left behind.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return nullptr;
    if (pid == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      if (keep_fd >= 0) ::fcntl(keep_fd, F_SETFD, 0);
      ::execvpe(argp[0], argp.data(), envp.data());
      ::_exit(127);
    }
    ::setpgid(pid, pid);
    return std::unique_ptr<Child>(new Child(pid));
  }

  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // The exit status (128 + signal) once it ended, waiting at most `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int raw = 0;
      const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
      if (done == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return status_;
      }
      if (done < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  bool running() { return !wait_exit(std::chrono::milliseconds(0)).has_value(); }

  // Ends the process group this child leads: SIGTERM, then SIGKILL.
  void stop() {
    if (status_ || pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    if (!wait_exit(std::chrono::seconds(5))) {
      ::kill(-pid_, SIGKILL);
      wait_exit(std::chrono::seconds(5));
    }
    ::kill(-pid_, SIGKILL);  // whatever of the group is left
  }

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Reads one line a child writes to the pipe, waiting at most `limit`.
inline std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return line.empty() ? std::nullopt : std::optional(line);
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// Xvfb (1920x1080x24 unless told), a session bus, optionally openbox.
class XSession {
 public:
  static bool available() { return find_program("Xvfb").has_value(); }

  static std::unique_ptr<XSession> start(bool window_manager = false,
                                         const std::string& screen = "1920x1080x24") {
    auto session = std::unique_ptr<XSession>(new XSession());
    auto display_pipe = open_pipe();
    if (!display_pipe) return nullptr;
    const int display_fd = display_pipe->write.get();
    session->x_ = Child::start({"Xvfb", "-displayfd", std::to_string(display_fd), "-screen", "0", screen,
                                "-nolisten", "tcp", "-noreset"},
                               {}, display_fd);
    display_pipe->write.reset();
    auto number = session->x_ ? read_line(display_pipe->read.get(), std::chrono::seconds(20)) : std::nullopt;
    display_pipe->read.reset();
    if (!number || number->empty()) return nullptr;
    session->display_ = ":" + *number;

    auto bus_pipe = open_pipe();
    if (!bus_pipe) return nullptr;
    const int bus_fd = bus_pipe->write.get();
    session->bus_ = Child::start(
        {"dbus-daemon", "--session", "--nofork", "--nosyslog", "--print-address=" + std::to_string(bus_fd)},
        {{"DISPLAY", session->display_}}, bus_fd);
    bus_pipe->write.reset();
    auto address = session->bus_ ? read_line(bus_pipe->read.get(), std::chrono::seconds(20)) : std::nullopt;
    bus_pipe->read.reset();
    if (!address || address->empty()) return nullptr;
    session->bus_address_ = *address;

    if (window_manager) {
      session->wm_ = Child::start({"openbox", "--sm-disable"}, session->env());
      if (!session->wm_ || !session->wait_for_window_manager()) return nullptr;
    }
    return session;
  }

  const std::string& display() const { return display_; }
  const std::string& bus_address() const { return bus_address_; }

  // The variables a program needs to use this display and bus.
  Env env() const {
    return {{"DISPLAY", display_},
            {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
            {"NO_AT_BRIDGE", "1"},
            {"GDK_BACKEND", "x11"},
            {"WAYLAND_DISPLAY", std::nullopt}};
  }

  // Sets this process's environment to use the display and bus.
  void enter() const {
    for (const auto& [key, value] : env()) {
      if (value) {
        ::setenv(key.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(key.c_str());
      }
    }
  }

 private:
  XSession() = default;

  // openbox announces itself (_NET_SUPPORTING_WM_CHECK, an empty
  // _NET_CLIENT_LIST) before it has finished starting, and a window mapped
  // in that gap is never managed: its map request is lost to the start-up.
  // So the window manager counts as up only once it manages a probe window
  // of ours; the probe is mapped again while it is not managed, and gone
  // from the client list before this returns.
  bool wait_for_window_manager() {
    xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
    struct Disconnect {
      xcb_connection_t* c;
      ~Disconnect() { xcb_disconnect(c); }
    } disconnect{c};
    if (xcb_connection_has_error(c)) return false;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    static constexpr std::string_view kClientList = "_NET_CLIENT_LIST";
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(kClientList.size()), kClientList.data()),
        nullptr);
    if (!atom) return false;
    const xcb_atom_t client_list = atom->atom;
    std::free(atom);
    const auto listed = [&](xcb_window_t window) {
      xcb_get_property_reply_t* reply = xcb_get_property_reply(
          c, xcb_get_property(c, 0, root, client_list, XCB_ATOM_WINDOW, 0, 4096), nullptr);
      if (!reply) return false;
      const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(reply));
      const int count = reply->format == 32 ? xcb_get_property_value_length(reply) / 4 : 0;
      const bool found = std::find(ids, ids + count, window) != ids + count;
      std::free(reply);
      return found;
    };

    const xcb_window_t probe = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool managed = false;
    auto mapped_at = std::chrono::steady_clock::time_point{};
    while (!managed && std::chrono::steady_clock::now() < deadline && !xcb_connection_has_error(c)) {
      if (std::chrono::steady_clock::now() - mapped_at > std::chrono::seconds(2)) {
        xcb_unmap_window(c, probe);
        xcb_map_window(c, probe);
        xcb_flush(c);
        mapped_at = std::chrono::steady_clock::now();
      }
      managed = listed(probe);
      if (!managed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    xcb_destroy_window(c, probe);
    xcb_flush(c);
    while (managed && listed(probe)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return managed;
  }

  std::unique_ptr<Child> x_;
  std::unique_ptr<Child> bus_;
  std::unique_ptr<Child> wm_;
  std::string display_;
  std::string bus_address_;

 public:
  ~XSession() {
    wm_.reset();
    bus_.reset();
    x_.reset();
  }
};

}  // namespace quib::test
