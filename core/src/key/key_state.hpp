// The session's API key: the key vault on the drive, the key held in memory
// once unlocked, and the operations the key commands are built from.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "key/keyring.hpp"
#include "key/secret.hpp"

namespace quib {

namespace key_text {
inline constexpr std::string_view kUnlockFirst = "Unlock your API key first.";
inline constexpr std::string_view kAddKeyFirst =
    "Add your Anthropic API key in Settings \u2192 Claude first.";
inline constexpr std::string_view kShortPassphrase = "Use a passphrase of at least 8 characters.";
inline constexpr std::string_view kNoVaultToUnlock = "No API key has been set up on this drive yet.";
inline constexpr std::string_view kNoVaultToRemember = "No API key has been set up yet.";
inline constexpr std::string_view kUnlockTheKeyFirst = "Unlock the key first.";
inline constexpr std::string_view kUnlockedFromKeyring = "API key unlocked from this computer's keyring";
}  // namespace key_text

inline constexpr std::string_view kKeyLogTarget = "quib_core::runtime";
inline constexpr std::size_t kMinPassphraseCharacters = 8;

enum class KeySource { Vault, Keyring };
// "vault" or "keyring".
std::string_view key_source_name(KeySource source);

struct KeyState {
  std::optional<Secret> key;  // absent while locked
  KeySource source = KeySource::Vault;
};

// The vault's state as the pages see it.
struct KeyStatus {
  bool vault = false;
  bool unlocked = false;
  std::optional<std::string> source;
  bool remembered_here = false;
  bool keyring_available = false;
  std::optional<std::string> hint;

  friend bool operator==(const KeyStatus&, const KeyStatus&) = default;
};

// {"vault", "unlocked", "source", "rememberedHere", "keyringAvailable", "hint"}
nlohmann::ordered_json key_status_json(const KeyStatus& status);

// One per session: the vault path and the key state.
class KeyVault {
 public:
  explicit KeyVault(std::filesystem::path path, std::chrono::milliseconds keyring_limit = kKeyringTimeLimit)
      : path_(std::move(path)), keyring_limit_(keyring_limit) {}
  KeyVault(const KeyVault&) = delete;
  KeyVault& operator=(const KeyVault&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::chrono::milliseconds keyring_limit() const { return keyring_limit_; }

 private:
  friend void set_unlocked_key(KeyVault&, Secret, KeySource);
  friend void lock_api_key(KeyVault&);
  friend KeyStatus key_status(KeyVault&);
  friend Result<Secret> require_api_key(KeyVault&);
  friend void unlock_from_keyring(KeyVault&);
  friend Result<KeyStatus> setup_key(KeyVault&, std::string_view, std::string_view, bool);
  friend Result<KeyStatus> unlock_key(KeyVault&, std::string_view);
  friend Result<KeyStatus> remember_key_here(KeyVault&, bool);
  friend Result<KeyStatus> forget_key(KeyVault&);

  std::optional<Secret> copy_of_key() const;

  std::filesystem::path path_;
  std::chrono::milliseconds keyring_limit_;
  // Serialises every change of the vault file and of the keyring entry
  // together with the key-state change that belongs to it (two set-ups at
  // once would otherwise interleave their writes). Held across Argon2 and
  // keyring calls, which are time-limited.
  std::mutex changes_;
  // The key state itself; held only while it is read or replaced, never
  // across file, D-Bus or key-derivation work, so a slow secret store cannot
  // hold up a Claude call that needs the key.
  mutable std::mutex state_mutex_;
  KeyState state_;
};

// Replaces the held key (the old one wiped) and its source.
void set_unlocked_key(KeyVault& vault, Secret key, KeySource source);
// Takes the key out and wipes it; locking a locked vault does nothing.
void lock_api_key(KeyVault& vault);
// Never fails: an unreadable vault counts as none, a failing secret store
// as not available and nothing remembered.
KeyStatus key_status(KeyVault& vault);
// A copy of the unlocked key for the caller, or "Unlock your API key first."
// when a vault exists, else "Add your Anthropic API key in Settings → Claude
// first.".
Result<Secret> require_api_key(KeyVault& vault);
// The start-up step: unlocks with the key remembered on this computer for
// the vault's drive id, if there is one. Never fails, never reports.
void unlock_from_keyring(KeyVault& vault);

// The bodies of the key commands; each answers the status after its change.
// The commands add the activity-log entries.
//
// Checks the key and passphrase, seals the key into a new vault (keeping the
// drive id of a readable old one), writes it, holds the key unlocked, then
// remembers it on this computer or forgets this computer's entry. When
// remembering fails, the new vault and key stay in place and the keyring's
// error is the answer.
Result<KeyStatus> setup_key(KeyVault& vault, std::string_view api_key, std::string_view passphrase,
                            bool remember_here);
Result<KeyStatus> unlock_key(KeyVault& vault, std::string_view passphrase);
KeyStatus lock_key(KeyVault& vault);
Result<KeyStatus> remember_key_here(KeyVault& vault, bool remember);
// Forgets this computer's entry, locks, and removes the vault file (and any
// temporary file a failed write left beside it).
Result<KeyStatus> forget_key(KeyVault& vault);

}  // namespace quib
