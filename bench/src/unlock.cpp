// Times key_unlock through the command harness (one Argon2id derivation of
// 64 MiB and three passes, the vault read and opened, the status after it)
// against Debian's `argon2` run with the same passphrase (on its standard
// input), salt and parameters, A B then B A, and prints the medians and the
// ratio ours/reference last. Once, unmeasured, the two derived keys are
// compared, so both sides are known to do the same work.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/layout.hpp"
#include "bench_files.hpp"
#include "key/key_state.hpp"
#include "key/vault.hpp"

namespace {

namespace fs = std::filesystem;

// A benchmark's own passphrase and key; nothing secret.
constexpr const char* kPassphrase = "bench passphrase 0001";
constexpr const char* kKey = "sk-ant-api03-unlock-benchmark-key-000000";

std::string from_base64(std::string_view text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    const auto at = alphabet.find(c);
    if (at == std::string::npos) continue;  // padding
    bits = (bits << 6) | static_cast<unsigned>(at);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

// One run of argon2 with the passphrase file as its standard input and its
// output into `out_path`; seconds, negative when it failed.
double time_argon2(const std::vector<std::string>& args, const fs::path& input, const fs::path& out_path) {
  return quib::bench::time_program(args, input.string(), out_path.string());
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool run(const fs::path& work, int rounds) {
  quib::bench::BenchSession session;
  if (!session.harness) return false;
  // A salt with a NUL byte cannot be handed to argon2 as an argument: set up
  // again until the vault's salt has none (one in sixteen tries or so).
  quib::VaultFile vault;
  std::string salt;
  const std::string setup = std::string(R"({"apiKey":")") + kKey + R"(","passphrase":")" + kPassphrase +
                            R"(","rememberHere":false})";
  for (int attempt = 0;; ++attempt) {
    if (attempt == 20) return false;
    if (quib::bench::time_call(*session.harness, "key_setup", setup) < 0) return false;
    auto file = quib::read_vault_file(quib::Layout(session.root.root).vault_file());
    if (!file || !*file) return false;
    vault = **file;
    salt = from_base64(vault.kdf.salt);
    if (salt.find('\0') == std::string::npos) break;
  }

  const fs::path input = work / "passphrase";
  const fs::path output = work / "argon2.out";
  {
    std::ofstream out(input, std::ios::binary);
    out << kPassphrase;  // no line end: argon2 reads the whole input as the password
  }
  const std::vector<std::string> reference = {"argon2",
                                              salt,
                                              "-id",
                                              "-t",
                                              std::to_string(vault.kdf.t),
                                              "-k",
                                              std::to_string(vault.kdf.m_kib),
                                              "-p",
                                              std::to_string(vault.kdf.p),
                                              "-l",
                                              "32",
                                              "-r"};
  // The same key on both sides.
  if (time_argon2(reference, input, output) < 0) {
    std::fprintf(stderr, "argon2 failed\n");
    return false;
  }
  auto ours = quib::derive_vault_key(kPassphrase, vault.kdf);
  if (!ours) return false;
  std::string hex;
  for (unsigned char byte : *ours) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", byte);
    hex += two;
  }
  std::string theirs = read_all(output);
  while (!theirs.empty() && (theirs.back() == '\n' || theirs.back() == ' ')) theirs.pop_back();
  if (theirs != hex) {
    std::fprintf(stderr, "argon2 derived another key: the parameters differ\n");
    return false;
  }

  const std::string unlock = std::string(R"({"passphrase":")") + kPassphrase + R"("})";
  std::printf("argon2id m=%u KiB t=%u p=%u rounds=%d\n", vault.kdf.m_kib, vault.kdf.t, vault.kdf.p, rounds);
  return quib::bench::compare(
      rounds, "argon2", [&] { return quib::bench::time_call(*session.harness, "key_unlock", unlock); },
      [&] { return time_argon2(reference, input, output); });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s WORK_FOLDER [ROUNDS]\n", argv[0]);
    return 2;
  }
  const fs::path work = fs::absolute(argv[1]);
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  fs::remove_all(work);
  fs::create_directories(work);
  const bool done = run(work, rounds);
  fs::remove_all(work);
  std::error_code ec;
  fs::remove(work.parent_path(), ec);  // only when nothing else is in it
  return done ? 0 : 1;
}
