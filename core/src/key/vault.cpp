/*
 * Encrypts an API key under a passphrase into a record, keeps that record as a JSON file, and gets
 * the key back from it. For writing, seal_vault draws a salt and a nonce, derives a key with
 * derive_vault_key and encrypts; write_vault_file then serializes the record and swaps it into
 * place. For reading, read_vault_file hands the text to parse_vault_file, and open_vault derives
 * the same key from the stored parameters and decrypts. Parsing checks structure and types, while
 * versions, costs and lengths are checked on opening.
 */
#include "key/vault.hpp"

#include "base/json_text.hpp"
#include "base/utf8.hpp"
#include "posix/fd.hpp"

#include <argon2.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <nlohmann/json.hpp>

#include "json/strict.hpp"

namespace quib {

namespace {

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
// 2^24 - 1, the largest lane count Argon2 allows.
constexpr std::uint32_t kMaxLanes = 16'777'215;

// The stored format depends on these sizes, so the build stops if the library's constants ever
// differ.
static_assert(kNonceBytes == 24 && kTagBytes == 16 && kKeyBytes == 32);

// libsodium must be set up once before its random source is used; doing it
// again is harmless.
void ensure_sodium() {
  // A function-local static is initialized once, even when several threads arrive together.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
}

// The length of the UTF-8 sequence at text[i] and its code point; 0 when the
// bytes there are not well-formed UTF-8.
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& code_point) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  char32_t min = 0;  // the smallest code point of that length: no overlong forms
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  // 0xC0 and 0xC1 could only begin overlong forms and 0xF5 upwards would pass U+10FFFF, so they
  // end in the last branch together with stray continuation bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1F;
    min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0F;
    min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char next = byte(i + k);
    if ((next & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 80 A6 starts as 0x2, becomes 0x80 and ends as
    // 0x2026.
    code_point = (code_point << 6) | (next & 0x3F);
  }
  // E0 80 80 decodes to 0, below the minimum of 0x800, and ED A0 80 to the surrogate 0xD800; both
  // are refused.
  if (code_point < min || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) return 0;
  return length;
}

// Empty text counts as valid. A successful decode advances by at least one byte, so the loop ends.
bool is_utf8(std::string_view text) {
  char32_t code_point = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = decode_utf8(text, i, code_point);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// The view borrows the buffer and must not outlive it or a reallocation of it.
std::string_view as_text(const SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

const unsigned char* as_bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

CoreError corrupt_file() {
  return CoreError::plain(std::string(vault_text::kCorruptFile));
}

CoreError parameters(std::string_view reason) {
  return CoreError::plain(std::string(vault_text::kParameters) + std::string(reason));
}

CoreError derivation_failed(std::string_view reason) {
  return CoreError::plain(std::string(vault_text::kDerivationFailed) + std::string(reason));
}

// Gives none for a missing member, a non-integer such as 3.0, or a value outside 32 bits. The
// value is read at 64 bits first, because reading 4294967296 straight into 32 bits would silently
// turn it into 0.
std::optional<std::uint32_t> member_u32(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(value);
  }
  const auto value = it->get<std::int64_t>();
  if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::optional<std::string> member_string(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The listed codes get this module's wording and others libargon2's own message. Both are static
// strings, so the returned view stays valid.
std::string_view argon2_reason(int code) {
  switch (code) {
    case ARGON2_SALT_TOO_SHORT:
      return vault_text::kSaltTooShort;
    case ARGON2_SALT_TOO_LONG:
      return vault_text::kSaltTooLong;
    case ARGON2_PWD_TOO_LONG:
      return vault_text::kPasswordTooLong;
    case ARGON2_MEMORY_ALLOCATION_ERROR:
      return vault_text::kOutOfMemory;
    default:
      return argon2_error_message(code);
  }
}

}  // namespace

std::string serialize_vault_file(const VaultFile& vault) {
  // ordered_json keeps insertion order, so the order of these assignments is the key order in the
  // file; the plain json type would sort the keys by name.
  nlohmann::ordered_json kdf;
  kdf["alg"] = vault.kdf.alg;
  kdf["mKib"] = vault.kdf.m_kib;
  kdf["t"] = vault.kdf.t;
  kdf["p"] = vault.kdf.p;
  kdf["salt"] = vault.kdf.salt;
  nlohmann::ordered_json file;
  file["version"] = vault.version;
  file["driveId"] = vault.drive_id;
  file["kdf"] = std::move(kdf);
  file["cipher"] = vault.cipher;
  file["nonce"] = vault.nonce;
  file["data"] = vault.data;
  file["hint"] = vault.hint;
  return dump_json(file, 2);
}

// A well-formed record with an unsupported version, cipher or cost still parses here; open_vault
// and derive_vault_key refuse it later with a more specific message.
Result<VaultFile> parse_vault_file(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return fail(corrupt_file());
  const nlohmann::json& root = *parsed;
  auto kdf_it = root.find("kdf");
  if (kdf_it == root.end() || !kdf_it->is_object()) return fail(corrupt_file());
  const nlohmann::json& kdf = *kdf_it;

  auto version = member_u32(root, "version");
  auto drive_id = member_string(root, "driveId");
  auto alg = member_string(kdf, "alg");
  auto m_kib = member_u32(kdf, "mKib");
  auto t = member_u32(kdf, "t");
  auto p = member_u32(kdf, "p");
  auto salt = member_string(kdf, "salt");
  auto cipher = member_string(root, "cipher");
  auto nonce = member_string(root, "nonce");
  auto data = member_string(root, "data");
  auto hint = member_string(root, "hint");
  // One missing or mistyped member rejects the whole file, so the dereferences below always have a
  // value.
  if (!version || !drive_id || !alg || !m_kib || !t || !p || !salt || !cipher || !nonce || !data || !hint)
    return fail(corrupt_file());
  return VaultFile{
      *version,           std::move(*drive_id), KdfParams{std::move(*alg), *m_kib, *t, *p, std::move(*salt)},
      std::move(*cipher), std::move(*nonce),    std::move(*data),
      std::move(*hint)};
}

Result<std::optional<VaultFile>> read_vault_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // A missing file is a normal answer, not an error. Other open failures, such as denied
    // permission, are reported so that they are not mistaken for a drive without a vault.
    if (errno == ENOENT) return std::optional<VaultFile>();
    return fail(CoreError::io_errno(errno));
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so the same read is tried again.
      if (errno == EINTR) continue;
      return fail(CoreError::io_errno(errno));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return std::optional<VaultFile>(TRY(parse_vault_file(text)));
}

std::filesystem::path vault_temporary_path(const std::filesystem::path& path) {
  // The temporary file stays in the target's folder, because rename can only replace a file within
  // one file system.
  std::filesystem::path temporary = path;
  temporary.replace_extension(".vault.tmp");
  return temporary;
}

Result<void> write_vault_file(const std::filesystem::path& path, const VaultFile& vault,
                              const VaultWriteHooks& hooks) {
  const std::filesystem::path temporary = vault_temporary_path(path);
  ::unlink(temporary.c_str());  // left by an earlier write that failed; failure is fine

  // O_EXCL refuses a name that already exists, symbolic links included, which is why the leftover
  // is unlinked first. The file is therefore newly created and never open to group or others.
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(CoreError::io_errno(errno));
  const std::string text = serialize_vault_file(vault);
  if (int err = write_all(fd.get(), text)) return fail(CoreError::io_errno(err));
  // The contents must reach the disk before the rename; otherwise a crash could leave the final
  // name on an incomplete file.
  if (int err = fsync_retrying(fd.get())) return fail(CoreError::io_errno(err));
  // The data is already synced, so an interrupted close loses nothing and is not treated as a
  // failure.
  if (int err = fd.close_now(); err != 0 && err != EINTR) return fail(CoreError::io_errno(err));

  if (hooks.before_rename) hooks.before_rename();
  // rename replaces the target in one step: a reader opens either the old vault or the complete
  // new one. Every failure up to here leaves the old vault in place.
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(CoreError::io_errno(errno));

  // Make the rename itself durable. The new vault is in place already, so a
  // failure here is not reported as a failed write.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  // A bare file name has an empty parent path, which cannot be opened, so the current folder
  // stands in for it.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) fsync_retrying(dir.get());
  return {};
}

Result<void> check_api_key_format(std::string_view text) {
  // Only this local view is trimmed. The caller does not get the trimmed text back and has to trim
  // the key itself before sealing it.
  const std::string_view key = trim_white_space(text);
  if (key.size() < 20 || key.size() > 512)
    return fail(CoreError::plain(std::string(vault_text::kWrongLength)));
  for (char c : key) {
    // Explicit ranges keep the test independent of the locale and refuse every byte outside ASCII.
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) return fail(CoreError::plain(std::string(vault_text::kWrongCharacters)));
  }
  return {};
}

std::string base64_encode(std::string_view bytes) {
  // The length macro counts the terminating NUL: 16 bytes need 24 characters plus one, so 25 are
  // reserved and the last is cut off below.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), as_bytes(bytes), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  // Four characters decode to at most three bytes. The three extra bytes cover an incomplete last
  // group, so 24 characters reserve 21 bytes; the resize below trims to the decoded length.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Without an ignore set nothing but the alphabet and the exact padding is
  // accepted; the end pointer shows whether anything followed.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(length);
  return out;
}

std::string new_drive_id() {
  ensure_sodium();
  unsigned char bytes[8];
  randombytes_buf(bytes, sizeof bytes);
  // Two digits per byte and the NUL that sodium_bin2hex appends: 17 characters for 8 bytes.
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

std::string vault_hint(std::string_view key) {
  // Walks back from the end and counts only bytes that start a character, so a multi-byte
  // character is never split. For "abcd1234" it stops before "1234"; a shorter text stops at its
  // beginning.
  std::size_t start = key.size();
  for (int scalars = 0; scalars < 4 && start > 0;) {
    --start;
    if ((static_cast<unsigned char>(key[start]) & 0xC0) != 0x80) ++scalars;
  }
  return "\u2026" + std::string(key.substr(start));
}

Result<SecretBytes> derive_vault_key(std::string_view passphrase, const KdfParams& params) {
  if (params.alg != kKdfAlgorithm)
    return fail(CoreError::plain(std::string(vault_text::kUnsupportedKdf) + params.alg));
  auto salt = base64_decode(params.salt);
  if (!salt) return fail(CoreError::plain(std::string(vault_text::kCorruptSalt)));

  // Argon2 needs 8 KiB per lane, so 4 lanes need at least 32 KiB. The 8ull makes the product 64
  // bits wide; in 32 bits a huge stored lane count could wrap and pass. Zero lanes get past this
  // test and are caught below.
  if (params.m_kib < 8 || params.m_kib < 8ull * params.p)
    return fail(parameters(vault_text::kMemoryTooSmall));
  if (params.t == 0) return fail(parameters(vault_text::kTimeTooSmall));
  if (params.p == 0) return fail(parameters(vault_text::kNotEnoughThreads));
  if (params.p > kMaxLanes) return fail(parameters(vault_text::kTooManyThreads));
  if (params.m_kib > kMaxMemoryKib) return fail(parameters(vault_text::kMemoryTooLarge));
  if (params.t > kMaxTimeCost) return fail(parameters(vault_text::kTimeTooLarge));

  // The Argon2 context holds 32-bit lengths, so a longer input would be cut short by the casts
  // below.
  constexpr std::size_t kMaxInput = std::numeric_limits<std::uint32_t>::max();
  if (salt->size() > kMaxInput) return fail(derivation_failed(vault_text::kSaltTooLong));
  if (passphrase.size() > kMaxInput) return fail(derivation_failed(vault_text::kPasswordTooLong));

  SecretBytes key(kKeyBytes);
  // Zero-initializing leaves the optional secret, associated data and allocator callbacks unset.
  argon2_context context{};
  context.out = key.data();
  context.outlen = static_cast<std::uint32_t>(key.size());
  // The C interface wants a non-const pointer, but with the default flags the password is not
  // cleared, so the caller's passphrase is left unmodified.
  context.pwd = const_cast<std::uint8_t*>(as_bytes(passphrase));
  context.pwdlen = static_cast<std::uint32_t>(passphrase.size());
  context.salt = reinterpret_cast<std::uint8_t*>(salt->data());
  context.saltlen = static_cast<std::uint32_t>(salt->size());
  context.t_cost = params.t;
  context.m_cost = params.m_kib;
  // Any lane count a stored vault names, computed on this one thread.
  context.lanes = params.p;
  // The lane count is an input to the hash and changes the key; the thread count affects only how
  // the work is scheduled.
  context.threads = 1;
  // The version also enters the hash, so changing it would make existing vaults impossible to
  // open.
  context.version = ARGON2_VERSION_13;
  context.flags = ARGON2_DEFAULT_FLAGS;
  // The library makes its own checks too: a decoded salt under 8 bytes is refused here and
  // reported as too short.
  const int code = argon2_ctx(&context, Argon2_id);
  if (code != ARGON2_OK) {
    secure_zero(key.data(), key.size());
    return fail(derivation_failed(argon2_reason(code)));
  }
  return key;
}

Result<VaultFile> seal_vault(std::string_view api_key, std::string_view passphrase, std::string drive_id) {
  ensure_sodium();
  unsigned char salt[kSaltBytes];
  randombytes_buf(salt, sizeof salt);
  // The costs are stored with the record, so a vault can still be opened after the written
  // defaults change.
  KdfParams params{std::string(kKdfAlgorithm), kWrittenMemoryKib, kWrittenTimeCost, kWrittenLanes,
                   base64_encode({reinterpret_cast<const char*>(salt), sizeof salt})};
  const SecretBytes key = TRY(derive_vault_key(passphrase, params));

  // A nonce must not repeat under one key. At 24 bytes it can be drawn at random, and the new salt
  // already gives each record its own key.
  unsigned char nonce[kNonceBytes];
  randombytes_buf(nonce, sizeof nonce);
  // The ciphertext is as long as the key, with the 16-byte tag after it: a 100-byte key gives 116
  // bytes. No additional data is passed, and open_vault must pass none either or the tag will not
  // match.
  std::string sealed(api_key.size() + kTagBytes, '\0');
  unsigned long long sealed_size = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(sealed.data()),
                                                 &sealed_size, as_bytes(api_key), api_key.size(), nullptr, 0,
                                                 nullptr, nonce, key.data()) != 0)
    return fail(CoreError::plain(std::string(vault_text::kEncryptionFailed)));
  sealed.resize(static_cast<std::size_t>(sealed_size));

  // The values follow the member order of VaultFile. The hint is stored unencrypted, so it can be
  // shown without the passphrase.
  return VaultFile{kVaultVersion,
                   std::move(drive_id),
                   std::move(params),
                   std::string(kCipher),
                   base64_encode({reinterpret_cast<const char*>(nonce), sizeof nonce}),
                   base64_encode(sealed),
                   vault_hint(api_key)};
}

Result<Secret> open_vault(const VaultFile& vault, std::string_view passphrase) {
  // Tested before the derivation, so an unsupported record is refused without spending its memory
  // and time.
  if (vault.version > kVaultVersion || vault.cipher != kCipher)
    return fail(CoreError::plain(std::string(vault_text::kNewerVault)));
  const SecretBytes key = TRY(derive_vault_key(passphrase, vault.kdf));
  auto nonce = base64_decode(vault.nonce);
  // The decryption call takes a bare pointer and reads 24 bytes from it, so the length has to be
  // settled here.
  if (!nonce || nonce->size() != kNonceBytes)
    return fail(CoreError::plain(std::string(vault_text::kCorruptNonce)));
  auto sealed = base64_decode(vault.data);
  if (!sealed) return fail(CoreError::plain(std::string(vault_text::kCorruptData)));
  // Data shorter than a tag can never authenticate. Returning here also keeps the unsigned
  // subtraction below from wrapping round to a huge size.
  if (sealed->size() < kTagBytes) return fail(CoreError::plain(std::string(vault_text::kWrongPassphrase)));

  SecretBytes plain(sealed->size() - kTagBytes);
  unsigned long long plain_size = 0;
  // The tag check fails alike for a wrong passphrase and for altered data; the two cannot be told
  // apart, so they share one message.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plain_size, nullptr, as_bytes(*sealed),
                                                 sealed->size(), nullptr, 0, as_bytes(*nonce),
                                                 key.data()) != 0)
    return fail(CoreError::plain(std::string(vault_text::kWrongPassphrase)));
  plain.resize(static_cast<std::size_t>(plain_size));
  if (!is_utf8(as_text(plain))) return fail(CoreError::plain(std::string(vault_text::kCorruptKey)));
  // Secret makes its own copy, so clearing the decryption buffer does not affect the returned
  // text.
  Secret text(as_text(plain));
  // The buffer is zeroed again when it is freed; do it now, as the copy is made.
  secure_zero(plain.data(), plain.capacity());
  return text;
}

}  // namespace quib
