/*
 * Drives HttpClient against local servers and checks flow control, certificate checking and the
 * search for a certificate bundle. A transfer fills an inbox guarded by the mutex of the Wakeup
 * passed to start, and the tests hold that lock whenever they look at the inbox or take chunks.
 * wait_inbox sleeps on the condition variable until the inbox reaches the wanted state. The TLS
 * test starts its own server with a fresh certificate, while the bundle search needs only a
 * directory tree.
 */
#include <glib.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "base/waiting.hpp"
#include "claude_stub.hpp"
#include "glib/handles.hpp"
#include "http/client.hpp"
#include "process.hpp"
#include "temp_dir.hpp"

namespace quib::test {
namespace {

using claude::HttpClient;
using claude::HttpClientOptions;
using claude::HttpInbox;
using claude::HttpRequest;
using claude::Wakeup;
constexpr auto kGuard = std::chrono::seconds(20);

// Waits (with a guard against a broken test) until the inbox satisfies `ready`.
template <class Ready>
bool wait_inbox(claude::HttpTransfer& transfer, std::unique_lock<std::mutex>& lock, Wakeup& wakeup,
                Ready ready) {
  // The caller must already hold the lock on wakeup.mutex. wait_for gives it up while sleeping, so
  // the inbox can change, and holds it again whenever ready runs and on return. False means the
  // guard time passed first.
  HttpInbox& inbox = transfer.inbox(lock);
  return wakeup.cv.wait_for(lock, kGuard, [&] { return ready(inbox); });
}

TEST(HttpClient, ATransferPausesWhileItsInboxIsFullAndGoesOn) {
  ClaudeStub stub;
  std::string expected;
  StubReply reply = StubReply::events({});
  for (int i = 0; i < 128; ++i) {
    // The letter repeats after 26 pieces, but the number added at the end makes each piece
    // distinct, so a lost or swapped piece shows.
    std::string piece(16 * 1024, static_cast<char>('a' + i % 26));
    piece += std::to_string(i);
    expected += piece;
    reply.then(StubPiece::data(std::move(piece)));
  }
  stub.push(reply);

  HttpClientOptions options;
  // The body is a little over 2 MiB, about 32 times this limit, so it cannot fit in the inbox at
  // once.
  options.inbox_limit = 64 * 1024;
  HttpClient client(options);
  auto wakeup = std::make_shared<Wakeup>();
  claude::HttpTransfer transfer =
      client.start(HttpRequest{"GET", stub.base_url() + "/big", {}, nullptr}, wakeup);

  std::string received;
  int pauses = 0;
  std::unique_lock lock(wakeup->mutex);
  while (true) {
    // Take nothing until the transfer has stopped for a full inbox (or ended).
    ASSERT_TRUE(wait_inbox(transfer, lock, *wakeup, [](HttpInbox& in) { return in.paused || in.done; }));
    HttpInbox& inbox = transfer.inbox(lock);
    if (inbox.paused) ++pauses;
    for (const auto& chunk : transfer.take_chunks(lock)) received += chunk;
    // Checked after taking, so the chunks that came with the end of the transfer are kept.
    if (inbox.done && inbox.chunks.empty()) break;
  }
  EXPECT_TRUE(transfer.inbox(lock).ok) << transfer.inbox(lock).error;
  EXPECT_EQ(transfer.inbox(lock).status, 200);
  // More than one pause shows that the transfer resumed after the first and filled the inbox
  // again.
  EXPECT_GT(pauses, 1);
  EXPECT_EQ(received.size(), expected.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of 2 MiB.
  EXPECT_TRUE(received == expected);
}

// An HTTPS server on 127.0.0.1 with a certificate made for this test.
class TlsServer {
 public:
  // Failures are recorded with EXPECT because ASSERT returns from the function, which a
  // constructor does not allow. If no port could be bound, no thread is started.
  explicit TlsServer(const TempDir& dir) {
    const glib::String openssl(g_find_program_in_path("openssl"));
    EXPECT_TRUE(openssl) << "openssl is not installed";
    const std::string program = openssl ? openssl.get() : "openssl";
    // The certificate signs itself, so no authority vouches for it. The subjectAltName entry
    // matches the address the client connects to, and -nodes leaves the key without a passphrase.
    const auto made = run_process({program, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                   "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                                   "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                                   (dir / "key.pem").string(), "-out", (dir / "cert.pem").string()});
    EXPECT_EQ(made.status, 0) << made.err;
    server_ = std::make_unique<httplib::SSLServer>((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
    server_->Get("/", [this](const httplib::Request&, httplib::Response& response) {
      ++requests;
      response.set_content("hello", "text/plain");
    });
    port = server_->is_valid() ? server_->bind_to_any_port("127.0.0.1") : -1;
    EXPECT_GT(port, 0);
    if (port <= 0) return;
    // Binding came first, so port is already known; the loop below then waits until the server
    // really runs, so that clients and stop() find it listening.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() makes listen_after_bind return, and the join must follow before the members go, since
  // destroying a joinable std::thread ends the program.
  ~TlsServer() {
    if (!thread_.joinable()) return;
    server_->stop();
    thread_.join();
  }

  int port = 0;
  // Atomic because the handler counts on a server thread while the test reads.
  std::atomic<int> requests{0};

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
};

TEST(HttpClient, TlsIsAlwaysVerified) {
  TempDir dir;
  TlsServer server(dir);
  struct Case {
    const char* name;
    std::optional<std::filesystem::path> ca_bundle;
    bool ok;
  };
  const Case cases[] = {
      {"a certificate no trusted authority signed is refused", std::nullopt, false},
      {"the same certificate passes once it is the trusted bundle", dir / "cert.pem", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClientOptions options;
    options.ca_bundle = c.ca_bundle;
    HttpClient client(options);
    auto wakeup = std::make_shared<Wakeup>();
    claude::HttpTransfer transfer = client.start(
        HttpRequest{"GET", "https://127.0.0.1:" + std::to_string(server.port) + "/", {}, nullptr}, wakeup);
    // Declared after the transfer, so the mutex is released before the transfer is destroyed.
    std::unique_lock lock(wakeup->mutex);
    ASSERT_TRUE(wait_inbox(transfer, lock, *wakeup, [](HttpInbox& in) { return in.done; }));
    HttpInbox& inbox = transfer.inbox(lock);
    EXPECT_EQ(inbox.ok, c.ok) << inbox.error;
    if (!c.ok) {
      // The error has to mention the certificate, or a plain connection failure would pass as a
      // refusal.
      EXPECT_NE(inbox.error.find("certificate"), std::string::npos) << inbox.error;
    }
  }
  // Both cases use the same server, so one request means the refused connection never reached the
  // handler.
  EXPECT_EQ(server.requests.load(), 1);
}

TEST(HttpClient, FindsTheCertificateBundleOfTheDistribution) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"Fedora", {{"etc/pki/tls/certs/ca-bundle.crt", "pem"}}, "etc/pki/tls/certs/ca-bundle.crt"},
      {"openSUSE", {{"etc/ssl/ca-bundle.pem", "pem"}}, "etc/ssl/ca-bundle.pem"},
      {"Alpine", {{"etc/ssl/cert.pem", "pem"}}, "etc/ssl/cert.pem"},
      {"Debian before Alpine",
       {{"etc/ssl/cert.pem", "pem"}, {"etc/ssl/certs/ca-certificates.crt", "pem"}},
       "etc/ssl/certs/ca-certificates.crt"},
      {"an empty file is passed over",
       {{"etc/ssl/certs/ca-certificates.crt", ""}, {"etc/ssl/cert.pem", "pem"}},
       "etc/ssl/cert.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    for (const auto& [path, content] : c.files) write_file(root / path, content);
    // Present in every case, and in "none" it is all there is, so a folder must not be taken for a
    // bundle.
    std::filesystem::create_directories(root /
                                        "etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem");  // a folder
    const auto found = claude::find_ca_bundle(root.path());
    EXPECT_EQ(found, c.found ? std::optional(root / *c.found) : std::nullopt);
  }
}

}  // namespace
}  // namespace quib::test
