/*
 * Derives SNMPv3 authentication and privacy keys in two stages. MakeCredentialKeys does the slow
 * part once, hashing each pass phrase through PasswordToKey; LocalizeKeys then binds those results
 * to an engine ID with Localize and fits the privacy key to its cipher with ExtendKey. Errors
 * travel up as Result values, and the first failure ends the derivation.
 */
#include "varnel/snmp/usm/keys.h"

#include <string.h>

#include <algorithm>
#include <memory>

#include <openssl/crypto.h>

#include "varnel/snmp/usm/crypto.h"

namespace varnel::snmp::usm {
namespace {

using internal::GetAlgorithms;
using internal::HashInto;

// RFC 3414 A.2: the pass phrase repeated to one mebibyte, hashed in 64-byte blocks.
constexpr std::size_t kExpandedPassPhraseLength = std::size_t{1} << 20;
// Divides the expanded length exactly: 1,048,576 / 64 = 16,384 updates, with no partial block left
// over.
constexpr std::size_t kHashBlock = 64;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// A zero `len` is how callers report a failed hash. The upper bound matters because Key would
// silently drop bytes beyond its capacity.
Result<Key> Finish(std::size_t len, std::span<uint8_t, EVP_MAX_MD_SIZE> digest) {
  if (len == 0 || len > kMaxKeyLength) return Fail(Errorf("{}: {}", kErrKeyGeneration, kErrCrypto));
  Key out(std::span<const uint8_t>(digest.data(), len));
  OPENSSL_cleanse(digest.data(), digest.size());
  return out;
}

// Each round hashes everything gathered so far and appends the whole digest, so the result may
// overshoot and ExtendKey cuts it. SHA to 32 bytes goes 20, 40, then cut to 32. The loop relies on
// `length` being within Key's capacity, which ExtendKey checks first: a full Key stops growing.
Result<Key> BlumenthalExtend(AuthProtocol hash, const Key& kul, std::size_t length) {
  MdCtx ctx(EVP_MD_CTX_new());
  const EVP_MD* md = GetAlgorithms().Digest(hash);
  Key out = kul;
  while (out.size() < length) {
    std::array<uint8_t, EVP_MAX_MD_SIZE> digest{};
    std::size_t n = HashInto(ctx.get(), md, {out.bytes()}, digest);
    if (n == 0) return Fail(Errorf("{}: {}", kErrKeyGeneration, kErrCrypto));
    out.Append(std::span<const uint8_t>(digest.data(), n));
    OPENSSL_cleanse(digest.data(), digest.size());
  }
  return out;
}

Result<Key> ReederExtend(AuthProtocol hash, const Key& kul, std::span<const uint8_t> engine_id,
                         std::size_t length) {
  Key out = kul;
  while (out.size() < length) {
    // The whole key so far serves as the pass phrase of the next piece.
    const auto so_far = out.bytes();
    // `so_far` views `out` itself, so both steps must finish before Append changes the key. The
    // pass phrase minimum is met because even an MD5 digest has 16 bytes.
    auto ku = PasswordToKey(
        hash, std::string_view(reinterpret_cast<const char*>(so_far.data()), so_far.size()));
    if (!ku) return Fail(ku.error());
    auto piece = Localize(hash, *ku, engine_id);
    if (!piece) return Fail(piece.error());
    out.Append(piece->bytes());
  }
  return out;
}

}  // namespace

Key::Key(std::span<const uint8_t> bytes) { Append(bytes); }

// Wipes the full buffer, not just size_ bytes. OPENSSL_cleanse is needed because a compiler may
// drop a plain memset on memory about to die.
Key::~Key() { OPENSSL_cleanse(data_.data(), data_.size()); }

void Key::Truncate(std::size_t n) {
  if (n >= size_) return;
  OPENSSL_cleanse(data_.data() + n, size_ - n);
  size_ = n;
}

// Bytes beyond the capacity are dropped without an error, so Finish and ExtendKey check lengths
// beforehand.
void Key::Append(std::span<const uint8_t> more) {
  const std::size_t n = std::min(more.size(), data_.size() - size_);
  std::copy_n(more.begin(), n, data_.begin() + static_cast<std::ptrdiff_t>(size_));
  size_ += n;
}

// Sizes are compared first; comparing the contents then takes the same time wherever they differ.
bool operator==(const Key& a, const Key& b) {
  return a.size_ == b.size_ && CRYPTO_memcmp(a.data_.data(), b.data_.data(), a.size_) == 0;
}

Result<Key> PasswordToKey(AuthProtocol hash, std::string_view pass_phrase) {
  // Also guarantees a non-empty phrase, which the indexing below relies on.
  if (pass_phrase.size() < kMinPassPhraseLength) {
    return Fail(Errorf("{}: pass phrase shorter than {} characters", kErrKeyGeneration,
                       kMinPassPhraseLength));
  }
  const EVP_MD* md = GetAlgorithms().Digest(hash);
  if (md == nullptr) return Fail(Errorf("{}: no authentication protocol", kErrKeyGeneration));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1) {
    return Fail(Errorf("{}: {}", kErrKeyGeneration, kErrCrypto));
  }
  std::array<uint8_t, kHashBlock> block{};
  std::size_t index = 0;
  for (std::size_t count = 0; count < kExpandedPassPhraseLength; count += kHashBlock) {
    // `index` carries over between blocks so the phrase repeats without a seam. With 10
    // characters, 64 bytes hold six copies and four more characters, so the next block starts at
    // index 4.
    for (auto& b : block) {
      b = static_cast<uint8_t>(pass_phrase[index]);
      if (++index == pass_phrase.size()) index = 0;
    }
    if (EVP_DigestUpdate(ctx.get(), block.data(), block.size()) != 1) {
      return Fail(Errorf("{}: {}", kErrKeyGeneration, kErrCrypto));
    }
  }
  OPENSSL_cleanse(block.data(), block.size());
  std::array<uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  // A zero length makes Finish return the error.
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1) len = 0;
  return Finish(len, digest);
}

Result<Key> Localize(AuthProtocol hash, const Key& ku, std::span<const uint8_t> engine_id) {
  const EVP_MD* md = GetAlgorithms().Digest(hash);
  if (md == nullptr) return Fail(Errorf("{}: no authentication protocol", kErrKeyGeneration));
  MdCtx ctx(EVP_MD_CTX_new());
  std::array<uint8_t, EVP_MAX_MD_SIZE> digest{};
  std::size_t len = HashInto(ctx.get(), md, {ku.bytes(), engine_id, ku.bytes()}, digest);
  return Finish(len, digest);
}

Result<Key> ExtendKey(KeyExtension method, AuthProtocol hash, const Key& kul,
                      std::span<const uint8_t> engine_id, std::size_t length) {
  if (length > kMaxKeyLength) return Fail(Errorf("{}: key too long", kErrKeyGeneration));
  Result<Key> out = kul;
  // A hash at least as long as the cipher key skips the method altogether, so even kNone succeeds:
  // 20 bytes of SHA for a 16-byte key are just cut.
  if (kul.size() < length) {
    switch (method) {
      case KeyExtension::kNone:
        return Fail(Errorf("{}: key shorter than the cipher needs", kErrKeyGeneration));
      case KeyExtension::kBlumenthal:
        out = BlumenthalExtend(hash, kul, length);
        break;
      case KeyExtension::kReeder:
        out = ReederExtend(hash, kul, engine_id, length);
        break;
    }
  }
  if (out) out->Truncate(length);
  return out;
}

Result<CredentialKeys> MakeCredentialKeys(AuthProtocol auth, PrivProtocol priv,
                                          std::string_view auth_pass, std::string_view priv_pass) {
  CredentialKeys keys;
  keys.auth = auth;
  keys.priv = priv;
  // Checked before either pass phrase is looked at: the privacy key is built with the
  // authentication hash, so it cannot exist without one.
  if (priv != PrivProtocol::kNone && auth == AuthProtocol::kNone) {
    return Fail(Errorf("{}: privacy needs an authentication protocol", kErrKeyGeneration));
  }
  // The pass phrases are not examined on this path, so they may be empty.
  if (auth == AuthProtocol::kNone) return keys;
  auto ku = PasswordToKey(auth, auth_pass);
  if (!ku) return Fail(ku.error());
  keys.auth_ku = *ku;
  if (priv == PrivProtocol::kNone) return keys;
  auto pku = PasswordToKey(auth, priv_pass);
  if (!pku) return Fail(pku.error());
  keys.priv_ku = *pku;
  return keys;
}

Result<LocalKeys> LocalizeKeys(const CredentialKeys& credential,
                               std::span<const uint8_t> engine_id) {
  LocalKeys keys;
  keys.auth = credential.auth;
  keys.priv = credential.priv;
  if (credential.auth == AuthProtocol::kNone) return keys;
  auto kul = Localize(credential.auth, credential.auth_ku, engine_id);
  if (!kul) return Fail(kul.error());
  keys.auth_key = *kul;
  if (credential.priv == PrivProtocol::kNone) return keys;
  auto pkul = Localize(credential.auth, credential.priv_ku, engine_id);
  if (!pkul) return Fail(pkul.error());
  auto priv = ExtendKey(ExtensionOf(credential.priv), credential.auth, *pkul, engine_id,
                        PrivKeyLength(credential.priv));
  if (!priv) return Fail(priv.error());
  keys.priv_key = *priv;
  return keys;
}

}  // namespace varnel::snmp::usm
