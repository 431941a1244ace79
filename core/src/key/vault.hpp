// The key vault file on the drive: the API key encrypted with a key derived
// from the user's passphrase (Argon2id, XChaCha20-Poly1305), its exact file
// form, and the crash-safe write of that file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/utf8.hpp"  // trim_white_space, which the key checks use
#include "key/secret.hpp"

namespace quib {

// Every sentence this module reports.
namespace vault_text {
inline constexpr std::string_view kCorruptFile = "The key vault file is corrupt.";
inline constexpr std::string_view kWrongLength = "That doesn't look like an API key (wrong length).";
inline constexpr std::string_view kWrongCharacters = "An API key contains only letters, digits, '-' and '_'.";
inline constexpr std::string_view kUnsupportedKdf = "unsupported key derivation ";
inline constexpr std::string_view kCorruptSalt = "corrupt vault (salt)";
inline constexpr std::string_view kParameters = "vault parameters: ";
inline constexpr std::string_view kMemoryTooSmall = "memory cost is too small";
inline constexpr std::string_view kTimeTooSmall = "time cost is too small";
inline constexpr std::string_view kNotEnoughThreads = "not enough threads";
inline constexpr std::string_view kTooManyThreads = "too many threads";
inline constexpr std::string_view kMemoryTooLarge = "memory cost is too large";
inline constexpr std::string_view kTimeTooLarge = "time cost is too large";
inline constexpr std::string_view kDerivationFailed = "key derivation failed: ";
inline constexpr std::string_view kSaltTooShort = "salt is too short";
inline constexpr std::string_view kSaltTooLong = "salt is too long";
inline constexpr std::string_view kPasswordTooLong = "password is too long";
inline constexpr std::string_view kOutOfMemory = "not enough memory";
inline constexpr std::string_view kNewerVault = "This key vault was created by a newer QuibOS.";
inline constexpr std::string_view kCorruptNonce = "corrupt vault (nonce)";
inline constexpr std::string_view kCorruptData = "corrupt vault (data)";
inline constexpr std::string_view kWrongPassphrase = "Wrong passphrase.";
inline constexpr std::string_view kCorruptKey = "corrupt vault (key)";
inline constexpr std::string_view kEncryptionFailed = "encryption failed";
}  // namespace vault_text

inline constexpr std::string_view kKdfAlgorithm = "argon2id";
inline constexpr std::string_view kCipher = "xchacha20poly1305";
inline constexpr std::uint32_t kVaultVersion = 1;
// The cost of every vault written: 64 MiB, three passes, one lane.
inline constexpr std::uint32_t kWrittenMemoryKib = 65536;
inline constexpr std::uint32_t kWrittenTimeCost = 3;
inline constexpr std::uint32_t kWrittenLanes = 1;
// Stored costs beyond these are refused before anything is allocated, so a
// crafted file cannot exhaust the memory or the time of an unlock.
inline constexpr std::uint32_t kMaxMemoryKib = 1024 * 1024;  // 1 GiB
inline constexpr std::uint32_t kMaxTimeCost = 64;

struct KdfParams {
  std::string alg;
  std::uint32_t m_kib = 0;  // "mKib"
  std::uint32_t t = 0;
  std::uint32_t p = 0;
  std::string salt;  // Base64

  friend bool operator==(const KdfParams&, const KdfParams&) = default;
};

struct VaultFile {
  std::uint32_t version = kVaultVersion;
  std::string drive_id;  // "driveId"
  KdfParams kdf;
  std::string cipher;
  std::string nonce;  // Base64 of 24 bytes
  std::string data;   // Base64 of ciphertext + 16-byte tag
  std::string hint;

  friend bool operator==(const VaultFile&, const VaultFile&) = default;
};

// The file's text: pretty JSON, two-space indent, keys in their fixed order,
// UTF-8 unescaped, no newline at the end.
std::string serialize_vault_file(const VaultFile& vault);
// Strict reading of that text; anything else is "The key vault file is
// corrupt.". Unknown keys are ignored.
Result<VaultFile> parse_vault_file(std::string_view text);

// None when the file does not exist.
Result<std::optional<VaultFile>> read_vault_file(const std::filesystem::path& path);

// `secrets.vault.tmp` beside `secrets.vault`: the extension "vault"
// replaced by "vault.tmp".
std::filesystem::path vault_temporary_path(const std::filesystem::path& path);

// Test seam: runs between the synced temporary file and the rename.
struct VaultWriteHooks {
  std::function<void()> before_rename;
};

// Writes through `secrets.vault.tmp` beside the target: a leftover one is
// removed, the new one created exclusively with mode 0600, written, synced,
// renamed over the target, and the folder synced. On failure the target is
// untouched and the temporary file stays until the next write removes it.
Result<void> write_vault_file(const std::filesystem::path& path, const VaultFile& vault,
                              const VaultWriteHooks& hooks = {});

// Trims, then checks the length (20 to 512 bytes) and the characters.
Result<void> check_api_key_format(std::string_view text);

// Base64 of RFC 4648 with "=" padding. Decoding is strict: canonical
// padding, no white space or other characters, no non-zero trailing bits.
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

// 16 lower-case hexadecimal digits from 8 random bytes.
std::string new_drive_id();
// "…" and the last four characters of the key.
std::string vault_hint(std::string_view key);

// Argon2id over the passphrase's bytes as given; 32 bytes.
Result<SecretBytes> derive_vault_key(std::string_view passphrase, const KdfParams& params);
// A new record for a key that passed check_api_key_format.
Result<VaultFile> seal_vault(std::string_view api_key, std::string_view passphrase, std::string drive_id);
// The API key, or why it cannot be had.
Result<Secret> open_vault(const VaultFile& vault, std::string_view passphrase);

}  // namespace quib
