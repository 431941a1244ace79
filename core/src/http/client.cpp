/*
 * Runs HTTP transfers with libcurl on one background thread and hands their results to waiting
 * callers. HttpClient::start prepares a curl handle inside a shared TransferState and queues it;
 * the Engine's thread adds it to the multi handle, drives it, and the curl callbacks fill the
 * transfer's inbox. Callers read that inbox under the Wakeup mutex and are notified through its
 * condition variable. Callers do not touch curl handles after the hand-over: stopping and resuming
 * travel as commands through the same queue. When callers fall behind, a size limit on the inbox
 * pauses the transfer until take_chunks empties it.
 */
#include "http/client.hpp"

#include <curl/curl.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <thread>
#include <unordered_map>

#include "base/logging.hpp"

namespace quib::claude {
namespace {

// A long because curl_easy_setopt is variadic and reads this option as a long; a plain int would
// be passed with the wrong size.
constexpr long kReceiveBuffer = 64 * 1024;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
// Frees a header list after zeroing every line: the list may hold the key.
struct SlistDeleter {
  void operator()(curl_slist* list) const {
    for (curl_slist* p = list; p; p = p->next) secure_zero(p->data, strlen(p->data));
    curl_slist_free_all(list);
  }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// curl's global setup must run before other curl calls and may not be thread-safe, so call_once
// covers clients created at the same time.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool append(SlistPtr& list, const char* line) {
  // curl copies the line, so the caller may free its own text at once. On failure the old list is
  // unchanged and still owned by list.
  curl_slist* next = curl_slist_append(list.get(), line);
  if (!next) return false;
  // For a list that is not empty, curl returns the same head pointer. Without the release, reset
  // would free the very list it is about to hold.
  list.release();
  list.reset(next);
  return true;
}

// The header's line, built in memory that is zeroed when freed since the
// value may be the key.
Secret header_line(const HttpHeader& h) {
  struct Text {
    std::string_view operator()(const std::string& v) const { return v; }
    std::string_view operator()(const Secret& v) const { return v.view(); }
  };
  const std::string_view value = std::visit(Text{}, h.value);
  Secret line(h.name);
  // curl sends "Name;" as a header with an empty value ("Name:" would remove it).
  line.append(value.empty() ? ";" : ": ");
  line.append(value);
  return line;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

namespace detail {

// Everything one transfer needs, shared by the caller's HttpTransfer, the command queue and the
// engine. curl keeps bare pointers to the header list, the resolve list, the body and the error
// buffer, so they live here next to the handle.
struct TransferState {
  std::shared_ptr<Wakeup> wakeup;
  HttpInbox inbox;  // under wakeup->mutex

  // Touched only on the quib-http thread once the transfer is handed over.
  EasyPtr easy;
  SlistPtr headers;
  SlistPtr resolve;
  // Shared, not copied: curl reads the bytes in place while sending.
  std::shared_ptr<const std::string> body;
  // Starts zeroed; collect_finished looks at the first byte to see whether curl left a message.
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  // Header lines gathered so far, without the lock. take_header moves them to the inbox in one go
  // when the head is complete.
  std::vector<std::pair<std::string, std::string>> head_lines;
  std::size_t inbox_limit = 0;
  bool in_multi = false;

  void finish(bool ok, std::string error) {
    std::lock_guard lock(wakeup->mutex);
    // The first outcome stands, so an abort that arrives after completion cannot overwrite the
    // result.
    if (inbox.done) return;
    inbox.done = true;
    inbox.ok = ok;
    inbox.error = std::move(error);
    wakeup->cv.notify_all();
  }
};

class Engine {
 public:
  Engine() : multi_(curl_multi_init()) {
    // Started in the body, when all members exist; mutex_ and commands_ are declared after
    // thread_, so an initializer would let run() use them too early.
    thread_ = std::thread([this] { run(); });
  }
  ~Engine() { shutdown(); }

  void add(std::shared_ptr<TransferState> t) { post({Command::Add, std::move(t)}); }
  void abort(std::shared_ptr<TransferState> t) { post({Command::Abort, std::move(t)}); }
  void resume(std::shared_ptr<TransferState> t) { post({Command::Resume, std::move(t)}); }

  // May be called repeatedly: both the client's destructor and the engine's own call it, and
  // joinable() is false the second time.
  void shutdown() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    if (multi_) curl_multi_wakeup(multi_.get());
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Command {
    enum Kind { Add, Abort, Resume } kind;
    std::shared_ptr<TransferState> transfer;
  };

  void post(Command command) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        // A late Add is finished here so its caller does not wait forever. Late aborts and resumes
        // are dropped, since fail_everything ends whatever is still active.
        if (command.kind == Command::Add) command.transfer->finish(false, "The HTTP client has stopped.");
        return;
      }
      commands_.push_back(std::move(command));
    }
    // Makes curl_multi_poll return at once. curl remembers a wakeup that arrives before the poll
    // starts, so a command queued in between does not wait for the timeout.
    curl_multi_wakeup(multi_.get());
  }

  void run() {
    pthread_setname_np(pthread_self(), "quib-http");
    try {
      if (multi_) loop();
      // Reached after an ordinary stop as well as when the multi handle could not be created;
      // either way no caller is left waiting.
      fail_everything(multi_ ? "The HTTP client has stopped." : "The HTTP client could not start.");
    } catch (const std::exception& e) {
      log::error("quib_core::claude", "the HTTP thread failed: {}", e.what());
      fail_everything("The HTTP client failed.");
    }
  }

  void loop() {
    while (true) {
      std::vector<Command> batch;
      bool stop;
      {
        std::lock_guard lock(mutex_);
        // Takes the commands out under the lock and handles them after it, so callers can go on
        // posting while curl works.
        batch.swap(commands_);
        stop = stopping_;
      }
      for (auto& command : batch) handle(command);
      if (stop) break;
      int running = 0;
      curl_multi_perform(multi_.get(), &running);
      // Must follow perform, which is what produces the completion messages.
      collect_finished();
      curl_multi_poll(multi_.get(), nullptr, 0, 1000, nullptr);
    }
  }

  // Commands run in the order posted, so the Add of a transfer comes before its Abort or Resume.
  // The command's shared pointer keeps t alive even after remove has dropped the engine's own.
  void handle(Command& command) {
    TransferState& t = *command.transfer;
    switch (command.kind) {
      case Command::Add:
        if (curl_multi_add_handle(multi_.get(), t.easy.get()) != CURLM_OK) {
          t.finish(false, "The request could not be started.");
          return;
        }
        t.in_multi = true;
        active_.emplace(t.easy.get(), command.transfer);
        break;
      case Command::Abort:
        // False when the transfer has already ended or could not be added; finish then ignores the
        // second outcome.
        if (t.in_multi) remove(t);
        t.finish(false, "The request was stopped.");
        break;
      case Command::Resume:
        // curl may deliver the held-back bytes from inside this call, which runs take_body on this
        // thread.
        if (t.in_multi) curl_easy_pause(t.easy.get(), CURLPAUSE_CONT);
        break;
    }
  }

  void remove(TransferState& t) {
    curl_multi_remove_handle(multi_.get(), t.easy.get());
    t.in_multi = false;
    active_.erase(t.easy.get());  // may drop the last reference: last use of `t`
  }

  void collect_finished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      auto it = active_.find(message->easy_handle);
      if (it == active_.end()) continue;
      // Holds its own reference, because remove erases the one in the map and t is still needed
      // afterwards.
      std::shared_ptr<TransferState> t = it->second;
      // Read before remove, since removing the handle invalidates the message.
      const CURLcode code = message->data.result;
      std::string error;
      if (code != CURLE_OK) {
        error = t->error_buffer[0] ? std::string(t->error_buffer.data()) : curl_easy_strerror(code);
      }
      remove(*t);
      // Success means the exchange completed, whatever the status: a 404 is also ok, as curl is
      // not told to fail on HTTP errors.
      t->finish(code == CURLE_OK, std::move(error));
    }
  }

  void fail_everything(const std::string& why) noexcept {
    std::vector<Command> batch;
    {
      std::lock_guard lock(mutex_);
      // Set here too because the loop may have ended by an exception; from now on post refuses new
      // transfers.
      stopping_ = true;
      batch.swap(commands_);
    }
    for (auto& command : batch) command.transfer->finish(false, why);
    while (!active_.empty()) {
      std::shared_ptr<TransferState> t = active_.begin()->second;
      remove(*t);
      t->finish(false, why);
    }
  }

  MultiPtr multi_;
  std::thread thread_;
  std::mutex mutex_;  // guards commands_ and stopping_
  std::vector<Command> commands_;
  bool stopping_ = false;
  // Maps curl's handle back to its transfer and keeps that transfer alive while curl works on it,
  // even if the caller has let go.
  std::unordered_map<CURL*, std::shared_ptr<TransferState>> active_;  // quib-http thread only
};

}  // namespace detail

namespace {

// curl calls this once per header line, and an empty line ends the head. "Content-Type: text/html"
// is stored as "content-type" and "text/html". Returning anything other than the full length would
// make curl fail the transfer.
size_t take_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<detail::TransferState*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t.head_lines.clear();  // a new status line (after an interim 1xx answer)
    return line.size();
  }
  const std::string_view content = trim_blanks(line);
  if (content.empty()) {
    long status = 0;
    curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    // An interim answer such as 100 is discarded and the final head is awaited. A status of 0
    // means curl knows no code; the head is published all the same.
    if (status >= 200 || status == 0) {
      std::lock_guard lock(t.wakeup->mutex);
      // Published once: later header lines, such as trailers after the body, do not replace the
      // head the caller may be reading.
      if (!t.inbox.head) {
        t.inbox.head = true;
        t.inbox.status = status;
        t.inbox.headers = std::move(t.head_lines);
        t.wakeup->cv.notify_all();
      }
    }
    t.head_lines.clear();
    return line.size();
  }
  const std::size_t colon = content.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    std::string name(content.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    t.head_lines.emplace_back(std::move(name), std::string(trim_blanks(content.substr(colon + 1))));
  }
  return line.size();
}

size_t take_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<detail::TransferState*>(user);
  const size_t n = size * count;
  std::lock_guard lock(t.wakeup->mutex);
  // Tested before adding, so the queue may pass the limit by one chunk: with a limit of 100 and 90
  // queued, 50 more bytes are accepted, and the next call pauses at 140. The limit must be above
  // 0, or no byte is ever taken.
  if (t.inbox.queued_bytes >= t.inbox_limit) {
    t.inbox.paused = true;
    t.wakeup->cv.notify_all();
    return CURL_WRITEFUNC_PAUSE;  // curl keeps these bytes and offers them again
  }
  t.inbox.chunks.emplace_back(data, n);
  t.inbox.queued_bytes += n;
  t.wakeup->cv.notify_all();
  return n;
}

// Nothing may unwind into curl: a failure (out of memory) ends the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  try {
    return take_header(data, size, count, user);
  } catch (...) {
    return 0;
  }
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  try {
    return take_body(data, size, count, user);
  } catch (...) {
    return 0;
  }
}

}  // namespace

// Names are stored in lower case, so name must be given that way. The first match is returned, as
// a pointer that is valid only while the inbox's headers stay unchanged.
const std::string* HttpInbox::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return &value;
  }
  return nullptr;
}

HttpTransfer& HttpTransfer::operator=(HttpTransfer&& other) noexcept {
  // Without this test a self-assignment would abort the transfer it is meant to keep.
  if (this != &other) {
    abort();
    engine_ = std::move(other.engine_);
    state_ = std::move(other.state_);
  }
  return *this;
}

HttpTransfer::~HttpTransfer() {
  abort();
}

// The unused lock parameter makes the caller show that it holds the Wakeup mutex, which must stay
// held while the returned reference is used.
HttpInbox& HttpTransfer::inbox(std::unique_lock<std::mutex>&) {
  return state_->inbox;
}

std::deque<std::string> HttpTransfer::take_chunks(std::unique_lock<std::mutex>&) {
  std::deque<std::string> chunks;
  chunks.swap(state_->inbox.chunks);
  state_->inbox.queued_bytes = 0;
  if (state_->inbox.paused) {
    state_->inbox.paused = false;
    // Only queues a command. Calling curl here would be wrong on this thread, and the callback
    // would try to lock the mutex that the caller already holds.
    engine_->resume(state_);
  }
  return chunks;
}

// Does not wait: the engine's references keep the state alive until its thread has handled the
// command. The caller must not hold the Wakeup mutex, which is locked here. A moved-from or
// already aborted transfer has no state and is left alone.
void HttpTransfer::abort() {
  if (!state_) return;
  bool done;
  {
    std::lock_guard lock(state_->wakeup->mutex);
    done = state_->inbox.done;
  }
  // The transfer may finish between the check and this call; the engine then finds it no longer in
  // the multi handle and changes nothing.
  if (!done) engine_->abort(state_);
  state_.reset();
  engine_.reset();
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  global_init();
  if (!options_.ca_bundle) options_.ca_bundle = find_ca_bundle();
  if (!options_.ca_bundle) {
    log::warn("quib_core::claude", "no certificate bundle at the usual places; using the built-in default");
  }
  engine_ = std::make_shared<detail::Engine>();
}

HttpClient::~HttpClient() {
  // Stops explicitly, since transfers still held by callers share the engine and would otherwise
  // keep its thread running.
  engine_->shutdown();
}

// Returns a transfer even on failure; the error is then found in the inbox, so callers have one
// path for all outcomes.
HttpTransfer HttpClient::start(HttpRequest request, std::shared_ptr<Wakeup> wakeup) {
  auto t = std::make_shared<detail::TransferState>();
  t->wakeup = std::move(wakeup);
  t->body = std::move(request.body);
  t->inbox_limit = options_.inbox_limit;
  t->easy.reset(curl_easy_init());

  bool ok = t->easy != nullptr;
  // ok short-circuits: after one failure nothing more is appended, and the check below reports it.
  for (const auto& h : options_.default_headers) ok = ok && append(t->headers, header_line(h).c_str());
  for (const auto& h : request.headers) ok = ok && append(t->headers, header_line(h).c_str());
  // No "Expect: 100-continue" round trip before the body.
  ok = ok && append(t->headers, "Expect:");
  for (const auto& pin : options_.resolve) ok = ok && append(t->resolve, pin.c_str());
  if (!ok) {
    t->finish(false, "The request could not be prepared.");
    return HttpTransfer(engine_, std::move(t));
  }

  CURL* easy = t->easy.get();
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  // Keeps curl from using signals for timeouts, which does not suit a program with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are handed to the caller as 3xx answers, so the request's headers are not sent on to
  // another address.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options_.ca_bundle) curl_easy_setopt(easy, CURLOPT_CAINFO, options_.ca_bundle->c_str());
  curl_easy_setopt(easy, CURLOPT_USERAGENT, options_.user_agent.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  if (request.time_limit) {
    // At least 1 ms: 0 would mean no limit to curl.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                     std::max<long>(1, static_cast<long>(request.time_limit->count())));
  }
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->headers.get());
  if (t->resolve) curl_easy_setopt(easy, CURLOPT_RESOLVE, t->resolve.get());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->error_buffer.data());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_PRIVATE, t.get());
  if (request.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    const std::string* body = t->body.get();
    // curl stores just this pointer; t->body keeps the bytes alive. A missing body becomes an
    // empty string, because without POSTFIELDS curl would ask its read callback for data.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body ? body->data() : "");
    // Giving the length lets the body contain zero bytes; otherwise curl would measure it with
    // strlen.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
  } else if (request.method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // The options are set; only the quib-http thread touches the handle now.
  engine_->add(t);
  return HttpTransfer(engine_, std::move(t));
}

// Returns the first usable candidate in the order listed. The entries have no leading slash,
// because joining an absolute path would replace root.
std::optional<std::filesystem::path> find_ca_bundle(const std::filesystem::path& root) {
  static constexpr const char* kBundles[] = {
      "etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Gentoo
      "etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
      "etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL 7 and later
      "etc/ssl/ca-bundle.pem",                             // openSUSE
      "etc/pki/tls/cacert.pem",                            // OpenELEC
      "etc/ssl/cert.pem",                                  // Alpine, Void
  };
  for (const char* relative : kBundles) {
    const std::filesystem::path candidate = root / relative;
    struct stat st;
    // stat follows symbolic links, so a link to a bundle counts. Empty or unreadable files are
    // passed over, and the next place gets its chance.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        ::access(candidate.c_str(), R_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace quib::claude
