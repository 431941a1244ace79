// The HTTPS client of the Claude calls: libcurl's multi interface on one
// thread, "quib-http", which only moves bytes. Each transfer hands its answer
// over through an inbox that the calling thread drains, so decoding and the
// caller's work never run inside curl's callbacks and a slow reader delays
// nobody else. TLS is always verified.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/waiting.hpp"
#include "key/secret.hpp"

namespace quib::claude {

struct HttpHeader {
  std::string name;
  // A plain value, or a secret (the API key): that one stays in memory that
  // is zeroed when freed, its header line included, and is never shown.
  std::variant<std::string, Secret> value;
  friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};
using HttpHeaders = std::vector<HttpHeader>;

struct HttpClientOptions {
  std::string user_agent;
  HttpHeaders default_headers;
  std::chrono::milliseconds connect_timeout{20000};
  // Host pins in curl's "host:port:address" form, so a name never resolves
  // through the hosts file.
  std::vector<std::string> resolve;
  // The certificate bundle; unset: the first found at the distributions'
  // standard places (find_ca_bundle), else libcurl's built-in default.
  std::optional<std::filesystem::path> ca_bundle;
  // A transfer stops reading while this much waits in its inbox, and goes on
  // once the reader has taken it.
  std::size_t inbox_limit = 4 << 20;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::shared_ptr<const std::string> body;  // sent as the POST body when set
  // The longest the whole request may take, from connecting to the last
  // byte of the body; a request still running then fails. Unset: no limit.
  std::optional<std::chrono::milliseconds> time_limit = std::nullopt;
};

// What has arrived of one answer. Guarded by the transfer's Wakeup mutex.
struct HttpInbox {
  bool head = false;  // status and headers are complete
  long status = 0;
  // Lower-case names; values without the line end and surrounding blanks.
  std::vector<std::pair<std::string, std::string>> headers;
  std::deque<std::string> chunks;  // body bytes not yet taken
  std::size_t queued_bytes = 0;
  bool done = false;  // the transfer is over; no more chunks will come
  bool ok = false;    // ... and the body arrived whole
  std::string error;  // the transport error's text when done and !ok
  bool paused = false;

  // The first header of that (lower-case) name.
  const std::string* header(std::string_view name) const;
};

namespace detail {
struct TransferState;
class Engine;
}  // namespace detail

// A running transfer. Dropping the handle stops it.
class HttpTransfer {
 public:
  HttpTransfer(HttpTransfer&&) noexcept = default;
  HttpTransfer& operator=(HttpTransfer&&) noexcept;
  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;
  ~HttpTransfer();

  // The inbox; only with `lock` held on the Wakeup's mutex.
  HttpInbox& inbox(std::unique_lock<std::mutex>& lock);
  // Takes every queued chunk (with `lock` held) and lets a transfer that
  // paused for a full inbox go on.
  std::deque<std::string> take_chunks(std::unique_lock<std::mutex>& lock);
  // Stops the transfer; its inbox gets no more data.
  void abort();

 private:
  friend class HttpClient;
  HttpTransfer(std::shared_ptr<detail::Engine> engine, std::shared_ptr<detail::TransferState> state)
      : engine_(std::move(engine)), state_(std::move(state)) {}
  std::shared_ptr<detail::Engine> engine_;
  std::shared_ptr<detail::TransferState> state_;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Starts a request; `wakeup` is notified whenever the inbox changes.
  HttpTransfer start(HttpRequest request, std::shared_ptr<Wakeup> wakeup);

  const HttpClientOptions& options() const { return options_; }

 private:
  HttpClientOptions options_;
  std::shared_ptr<detail::Engine> engine_;
};

// The first certificate bundle found at the standard places of the common
// distributions, looked for under `root` ("/" on a real system).
std::optional<std::filesystem::path> find_ca_bundle(const std::filesystem::path& root = "/");

}  // namespace quib::claude
