// A small WebDriver client over HTTP for WebKitWebDriver, and a session that
// runs a program on a private X display with it.
#pragma once

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>
#include <string>

#include "x_session.hpp"

namespace quib::test {

inline int free_port() {
  const UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = socket_fd.get();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  return port;
}

// The output of a command run on the display (stdout, trimmed).
inline std::string x_tool(const XSession& x, const std::string& command) {
  const std::string full = "DISPLAY=" + x.display() + " " + command + " 2>/dev/null";
  std::string out;
  if (FILE* pipe = ::popen(full.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

class WebDriver {
 public:
  static bool available() { return find_program("WebKitWebDriver").has_value(); }

  // Starts WebKitWebDriver on the display inside its own session bus
  // (dbus-run-session), or on the bus that `extra` names in
  // DBUS_SESSION_BUS_ADDRESS (a test's SessionBus with its keyring); the
  // program it launches inherits `extra` as environment.
  static std::unique_ptr<WebDriver> start(const XSession& x, const Env& extra = {}) {
    auto driver = std::unique_ptr<WebDriver>(new WebDriver());
    driver->port_ = free_port();
    Env env = x.env();
    env.erase("DBUS_SESSION_BUS_ADDRESS");
    for (const auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> argv = {"WebKitWebDriver", "--port=" + std::to_string(driver->port_)};
    if (const auto bus = env.find("DBUS_SESSION_BUS_ADDRESS"); bus == env.end() || !bus->second)
      argv.insert(argv.begin(), {"dbus-run-session", "--"});
    driver->process_ = Child::start(argv, env);
    if (!driver->process_) return nullptr;
    driver->client_ = std::make_unique<httplib::Client>("127.0.0.1", driver->port_);
    driver->client_->set_read_timeout(120, 0);
    driver->client_->set_write_timeout(30, 0);
    for (int i = 0; i < 1000; ++i) {
      if (auto r = driver->client_->Get("/status"); r && r->status == 200) return driver;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
  }

  ~WebDriver() {
    if (!session_.empty()) call("DELETE", "");
  }

  // One request; the response's "value" (an object with "error" on failure).
  nlohmann::json call(const std::string& method, const std::string& path, const nlohmann::json& body = {}) {
    const std::string url = "/session" + (session_.empty() ? std::string() : "/" + session_) + path;
    httplib::Result r = method == "GET" ? client_->Get(url)
                        : method == "DELETE"
                            ? client_->Delete(url)
                            : client_->Post(url, body.is_null() ? "{}" : body.dump(), "application/json");
    if (!r) return {{"error", "no response"}};
    auto parsed = nlohmann::json::parse(r->body, nullptr, false);
    if (parsed.is_discarded() || !parsed.contains("value"))
      return {{"error", "bad response"}, {"body", r->body}};
    return parsed["value"];
  }

  // Starts `binary` and connects to it; the error text when it cannot.
  std::optional<std::string> open(const std::string& binary) {
    nlohmann::json caps = {
        {"capabilities",
         {{"alwaysMatch",
           {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", nlohmann::json::array()}}}}}}}};
    auto value = call("POST", "", caps);
    if (!value.contains("sessionId")) return value.dump();
    session_ = value["sessionId"].get<std::string>();
    call("POST", "/timeouts", {{"script", 60000}});
    return std::nullopt;
  }

  nlohmann::json execute(const std::string& script, const nlohmann::json& args = nlohmann::json::array()) {
    return call("POST", "/execute/sync", {{"script", script}, {"args", args}});
  }
  // `script` ends by calling arguments[arguments.length - 1] with its result.
  nlohmann::json execute_async(const std::string& script,
                               const nlohmann::json& args = nlohmann::json::array()) {
    return call("POST", "/execute/async", {{"script", script}, {"args", args}});
  }

  // Polls `script` until it returns `expected` (at most `limit`).
  bool wait_for(const std::string& script, const nlohmann::json& expected,
                std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (execute(script) == expected) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  const std::string& session() const { return session_; }

 private:
  WebDriver() = default;
  int port_ = 0;
  std::unique_ptr<Child> process_;
  std::unique_ptr<httplib::Client> client_;
  std::string session_;
};

// The key under which WebDriver answers an element's reference.
inline constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// The reference of the first element matching `css`, or an empty text.
inline std::string find_element(WebDriver& d, const std::string& css) {
  const nlohmann::json found = d.call("POST", "/element", {{"using", "css selector"}, {"value", css}});
  return found.contains(kElementKey) ? found[kElementKey].get<std::string>() : std::string();
}

// Clicks the first element matching `css` as the user would (a failure when there is none).
inline void click(WebDriver& d, const std::string& css) {
  const std::string element = find_element(d, css);
  ASSERT_FALSE(element.empty()) << css;
  d.call("POST", "/element/" + element + "/click");
}

// Decodes standard Base64 (the screenshot's encoding).
inline std::string base64_decode(const std::string& in) {
  static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int value = 0, bits = -8;
  for (unsigned char c : in) {
    const auto at = chars.find(static_cast<char>(c));
    if (at == std::string::npos) continue;
    value = (value << 6) + static_cast<int>(at);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((value >> bits) & 0xff));
      bits -= 8;
    }
  }
  return out;
}

// Skips (off CI) or fails (on CI) when the display or the driver is missing.
#define QUIB_REQUIRE_E2E_TOOLS()                                                          \
  do {                                                                                    \
    if (!::quib::test::XSession::available() || !::quib::test::WebDriver::available()) {  \
      if (::quib::test::on_ci()) FAIL() << "Xvfb and WebKitWebDriver are required on CI"; \
      GTEST_SKIP() << "Xvfb or WebKitWebDriver is not installed";                         \
    }                                                                                     \
  } while (false)

}  // namespace quib::test
