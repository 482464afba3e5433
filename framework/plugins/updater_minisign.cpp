// Minisign keys and signatures, verified with libsodium.
//
// A signature line decodes to 74 bytes: the algorithm ("ED": the signature
// covers the BLAKE2b-512 hash of the data; "Ed": the data itself), the signer's
// 8-byte key id and the 64-byte Ed25519 signature. The last line signs those
// 64 bytes followed by the trusted comment, so the comment cannot be changed
// without the key.
#include <sodium.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "framework/plugins/updater.hpp"

namespace fw::plugins::updater {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kKeyLineBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;

void init_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::fputs("ostrel: the signature library could not start\n", stderr);
  });
}

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(length);
  return out;
}

// The lines of a small text file, each without its line break (and a '\r'
// before it); a final line break ends the last line rather than starting one.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Minisign shows a key id as the hexadecimal of its little-endian number.
std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
  std::string out;
  char buf[3];
  for (std::size_t i = id.size(); i-- > 0;) {
    std::snprintf(buf, sizeof buf, "%02X", id[i]);
    out += buf;
  }
  return out;
}

}  // namespace

Result<PublicKey> parse_public_key_line(std::string_view line) {
  auto bytes = decode_base64(line);
  if (!bytes || bytes->size() != kKeyLineBytes) return make_error("the update public key is not a minisign key line");
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return make_error("the update public key is not an Ed25519 key");
  PublicKey key;
  std::copy(bytes->begin() + 2, bytes->begin() + 10, key.key_id.begin());
  std::copy(bytes->begin() + 10, bytes->end(), key.key.begin());
  return key;
}

Result<PublicKey> parse_public_key(std::string_view base64_of_file) {
  init_sodium();
  auto file = decode_base64(base64_of_file);
  if (!file) return make_error("the update public key is not Base64");
  std::string text(file->begin(), file->end());
  auto lines = split_lines(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix))
    return make_error("the update public key is not a minisign public-key file");
  return parse_public_key_line(lines[1]);
}

Result<void> verify_signature(const PublicKey& key, std::string_view data, std::string_view signature_file) {
  init_sodium();
  auto lines = split_lines(signature_file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix))
    return make_error("the signature file is incomplete or malformed");

  auto signature = decode_base64(lines[1]);
  if (!signature || signature->size() != kSignatureBytes) return make_error("the signature line is malformed");
  bool prehashed;
  if ((*signature)[0] == 'E' && (*signature)[1] == 'D') prehashed = true;
  else if ((*signature)[0] == 'E' && (*signature)[1] == 'd') prehashed = false;
  else return make_error("the signature uses an unsupported algorithm");

  std::array<std::uint8_t, 8> signer{};
  std::copy(signature->begin() + 2, signature->begin() + 10, signer.begin());
  if (signer != key.key_id)
    return make_error("the package was signed with another key (key id " + key_id_text(signer) + ", expected " +
                      key_id_text(key.key_id) + ")");
  const std::uint8_t* sig = signature->data() + 10;

  int verified;
  if (prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    verified = crypto_sign_verify_detached(sig, hash.data(), hash.size(), key.key.data());
  } else {
    verified = crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                           key.key.data());
  }
  if (verified != 0) return make_error("the package's signature does not verify");

  auto global = decode_base64(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) return make_error("the trusted comment's signature is malformed");
  std::string_view comment = lines[2].substr(kTrustedPrefix.size());
  std::vector<std::uint8_t> signed_text(sig, sig + crypto_sign_BYTES);
  signed_text.insert(signed_text.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), signed_text.data(), signed_text.size(), key.key.data()) != 0)
    return make_error("the trusted comment's signature does not verify");
  return {};
}

}  // namespace fw::plugins::updater
