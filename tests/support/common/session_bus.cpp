/*
 * Starts a dbus-daemon, and if asked a gnome-keyring-daemon, as background children with their
 * files in a temporary folder. Start-up runs in order: the bus gives its address, the address goes
 * into this process's environment, and the keyring then joins that bus. The first failure is
 * recorded as text and stops the later steps, so a caller has to look at problem() before using
 * the bus. Daemons count as ready when their log or a D-Bus call shows it, by polling. The code
 * also makes single calls on a bus by address and diverts standard error to a file.
 */
#include "session_bus.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <thread>
#include <vector>

extern char** environ;

namespace quib::test {

namespace {

// An unlock password for the test keyring: gnome-keyring creates no login
// collection for an empty one, so there would be nothing to store into.
constexpr const char* kKeyringPassword = "quib-test-keyring";

// Keeps an unset variable apart from an empty one, so that restore_env can bring back either
// state.
std::optional<std::string> get_env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

void restore_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

// Builds NAME=value strings from the current environment with the changes applied. Going through a
// map leaves one entry per name, where simply appending a changed variable could leave two.
std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// Starts a program in the background with `input` on its standard input and
// both outputs going to `log`. The program is sent SIGTERM should this
// process die first, so that a crashed test leaves no daemon behind.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& input, const std::filesystem::path& log) {
  // The PATH lookup is done before the fork because it allocates memory, which is not allowed in
  // the child before exec.
  const glib::String found(g_find_program_in_path(argv[0].c_str()));
  if (!found) return -1;
  const std::string path = found.get();
  auto in = open_pipe();
  if (!in) return -1;
  const UniqueFd out(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  // These arrays only point into argv and env, which outlive the execve call; they too are filled
  // before the fork.
  std::vector<char*> c_argv, c_env;
  for (const auto& a : argv) c_argv.push_back(const_cast<char*>(a.c_str()));
  c_argv.push_back(nullptr);
  for (const auto& e : env) c_env.push_back(const_cast<char*>(e.c_str()));
  c_env.push_back(nullptr);
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal would come; a changed parent id
    // reveals that case.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(in->read.get(), 0);
    ::dup2(out.get(), 1);
    ::dup2(out.get(), 2);
    ::execve(path.c_str(), c_argv.data(), c_env.data());
    ::_exit(127);
  }
  in->read.reset();
  if (pid > 0 && !input.empty()) {
    [[maybe_unused]] const ssize_t n = ::write(in->write.get(), input.data(), input.size());
  }
  // A positive pid means only that the fork worked. A failed exec shows up later as exit status
  // 127, so callers wait for a sign of readiness.
  return pid;
}

// Ends the process and reaps it, then sets the pid to -1 so that a second call does nothing. The
// guard also matters for kill itself, where 0 and -1 address whole sets of processes.
void stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // 250 rounds of 20 ms give the program about 5 s to end by itself before SIGKILL.
  for (int i = 0; i < 250; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// Polls 500 times with 20 ms between, so about 10 s plus the time the checks themselves take.
bool wait_until(const std::function<bool()>& ready) {
  for (int i = 0; i < 500; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

SessionBus::SessionBus(Secrets secrets) : dir_("quib-bus") {
  start_bus();
  if (problem_.empty()) set_environment();
  if (problem_.empty() && secrets == Secrets::GnomeKeyring) start_keyring();
}

SessionBus::~SessionBus() {
  // The keyring is a client of the bus and goes first. Both are gone before dir_, a member, is
  // destroyed and removes the folder they write in.
  stop(keyring_pid_);
  stop(bus_pid_);
  // Without this check, a bus that failed to start would leave the saved values empty and the
  // three variables would be unset.
  if (environment_set_) {
    restore_env("DBUS_SESSION_BUS_ADDRESS", saved_address_);
    restore_env("XDG_RUNTIME_DIR", saved_runtime_);
    restore_env("DISPLAY", saved_display_);
  }
}

void SessionBus::start_bus() {
  std::filesystem::create_directories(dir_ / "run");
  // A runtime folder is meant to be accessible to its owner alone.
  std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
  std::filesystem::create_directories(dir_ / "services");  // stays empty: nothing can be activated
  const std::string config =
      "<busconfig>\n"
      "  <type>session</type>\n"
      "  <listen>unix:path=" +
      (dir_ / "bus").string() +
      "</listen>\n"
      "  <auth>EXTERNAL</auth>\n"
      "  <servicedir>" +
      (dir_ / "services").string() +
      "</servicedir>\n"
      "  <policy context=\"default\">\n"
      "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
      "    <allow eavesdrop=\"true\"/>\n"
      "    <allow own=\"*\"/>\n"
      "  </policy>\n"
      "</busconfig>\n";
  write_file(dir_ / "bus.conf", config);

  const auto log = dir_ / "bus.log";
  // --print-address=1 sends the address to standard output, which spawn points at the log.
  // --nofork keeps the daemon under the pid that stop later signals.
  bus_pid_ =
      spawn({"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--print-address=1"},
            environment_with({}), "", log);
  if (bus_pid_ < 0) {
    problem_ = "dbus-daemon could not be started";
    return;
  }
  // It prints its address once it listens.
  if (!wait_until([&] { return read_file(log).find('\n') != std::string::npos; })) {
    problem_ = "dbus-daemon did not start: " + read_file(log);
    return;
  }
  const std::string printed = read_file(log);
  address_ = printed.substr(0, printed.find('\n'));
}

void SessionBus::set_environment() {
  saved_address_ = get_env("DBUS_SESSION_BUS_ADDRESS");
  saved_runtime_ = get_env("XDG_RUNTIME_DIR");
  saved_display_ = get_env("DISPLAY");
  environment_set_ = true;
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
  unsetenv("DISPLAY");
}

void SessionBus::start_keyring() {
  std::filesystem::create_directories(keyring_home() / "data");
  const auto log = dir_ / "keyring.log";
  // --unlock takes the password from standard input. HOME and XDG_DATA_HOME point into the
  // temporary folder, so the user's own keyrings are not touched.
  keyring_pid_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                       environment_with({{"HOME", keyring_home().string()},
                                         {"XDG_DATA_HOME", (keyring_home() / "data").string()},
                                         {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
                                         {"DBUS_SESSION_BUS_ADDRESS", address_},
                                         {"DISPLAY", std::nullopt}}),
                       kKeyringPassword, log);
  if (keyring_pid_ < 0) {
    problem_ = "gnome-keyring-daemon could not be started";
    return;
  }
  // Ready once the service answers with an unlocked default collection.
  const bool ready = wait_until([&] {
    const glib::Variant reply =
        call_bus_method(address_, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                        "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"));
    // No reply yet is normal while the daemon is starting; the next round asks again.
    if (!reply) return false;
    const gchar* path = nullptr;
    // "&o" lends a pointer into the reply, valid only while the reply lives. The path "/" means
    // that no collection has the alias yet.
    g_variant_get(reply.get(), "(&o)", &path);
    return std::string(path) != "/";
  });
  if (!ready) problem_ = "gnome-keyring-daemon did not come up: " + read_file(log);
}

glib::Variant call_bus_method(const std::string& address, const char* destination, const char* path,
                              const char* interface, const char* method, GVariant* parameters,
                              std::string* error_text) {
  // Sinking the floating reference here releases the parameters even when no connection is made
  // and the call never happens.
  const glib::Variant held(parameters ? g_variant_ref_sink(parameters) : nullptr);
  GError* error = nullptr;
  // A connection of its own, not GLib's shared one, which could still belong to a bus from an
  // earlier test.
  const glib::Ref<GDBusConnection> connection(g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  glib::Variant reply;
  if (connection) {
    // The same error variable serves both steps, since the call is made only if connecting
    // succeeded and left it null.
    reply.reset(g_dbus_connection_call_sync(connection.get(), destination, path, interface, method,
                                            held.get(), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                            &error));
    g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
  }
  const glib::Error failure(error);
  if (failure && error_text) *error_text = failure->message;
  return reply;
}

StderrCapture::StderrCapture() : dir_("quib-stderr") {
  // Text already buffered belongs to the real standard error and must leave before the switch.
  std::fflush(stderr);
  const UniqueFd file(::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  saved_.reset(::dup(2));
  ::dup2(file.get(), 2);
}

StderrCapture::~StderrCapture() {
  finish();
}

std::string StderrCapture::finish() {
  // saved_ doubles as the mark that capturing is on, so later calls, the destructor's included,
  // return or keep the same text.
  if (saved_) {
    // Flushed while fd 2 still leads to the file, or the last buffered text would miss the
    // capture.
    std::fflush(stderr);
    ::dup2(saved_.get(), 2);
    saved_.reset();
    text_ = read_file(dir_ / "stderr");
  }
  return text_;
}

}  // namespace quib::test
