/*
 * Encrypts an office package with a password and wraps the result in a compound file. A random key
 * encrypts the package, and keys derived from the password encrypt that random key, so the
 * password never touches the content directly. The package is encrypted first, the integrity value
 * is computed over the finished ciphertext, and the XML description then records salts and
 * encrypted values for a reader to reverse the steps. The helpers throw Failure when the
 * cryptographic library refuses, and EncryptOfficePackage turns that into an error text.
 */
#include "office/office_encryption.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "office/compound_file.h"

namespace platform {

namespace {

using Bytes = std::vector<unsigned char>;

// Also written into the XML as spinCount, so that a reader repeats the same number of rounds.
constexpr int kSpinCount = 100000;
constexpr size_t kSaltSize = 16;
constexpr size_t kBlockSize = 16;
constexpr size_t kKeySize = 32;    // AES-256
constexpr size_t kHashSize = 64;   // SHA-512
constexpr size_t kSegmentSize = 4096;

// Block keys of the derivations (the format's constants).
constexpr unsigned char kVerifierInputBlock[] = {0xfe, 0xa7, 0xd2, 0x76, 0x3b, 0x4b, 0x9e, 0x79};
constexpr unsigned char kVerifierHashBlock[] = {0xd7, 0xaa, 0x0f, 0x6d, 0x30, 0x61, 0x34, 0x4e};
constexpr unsigned char kKeyValueBlock[] = {0x14, 0x6e, 0x0b, 0xe7, 0xab, 0xac, 0xd0, 0xd6};
constexpr unsigned char kIntegrityKeyBlock[] = {0x5f, 0xb2, 0xad, 0x01, 0x0c, 0xb9, 0xe1, 0xf6};
constexpr unsigned char kIntegrityValueBlock[] = {0xa0, 0x67, 0x7f, 0x02, 0xb2, 0x2c, 0x84, 0x33};

// Carries no detail; thrown by the helpers and caught in EncryptOfficePackage.
class Failure {};

// Hashes `a` followed by `b`. `b` may be null when bSize is 0.
Bytes Sha512(const Bytes& a, const unsigned char* b, size_t bSize) {
  Bytes out(kHashSize);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned int size = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), a.data(), a.size()) != 1 || (bSize > 0 && EVP_DigestUpdate(ctx.get(), b, bSize) != 1) ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &size) != 1) {
    throw Failure();
  }
  return out;
}

Bytes Le32(uint32_t v) { return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                 static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)}; }

Bytes Random(size_t size) {
  Bytes out(size);
  if (RAND_bytes(out.data(), static_cast<int>(size)) != 1) throw Failure();
  return out;
}

// AES-256-CBC without padding; the input is zero-filled to whole blocks.
Bytes Encrypt(const Bytes& key, const unsigned char* iv, const unsigned char* data, size_t size) {
  Bytes in(data, data + size);
  // 20 bytes become (20 + 15) / 16 * 16 = 32. The zeros cannot be told from data after decryption,
  // so the true length has to be known from elsewhere.
  in.resize((size + kBlockSize - 1) / kBlockSize * kBlockSize, 0);
  // One spare block, since OpenSSL may ask for room beyond the input length during an update.
  Bytes out(in.size() + kBlockSize);
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int written = 0, last = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &written, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &last) != 1) {
    throw Failure();
  }
  out.resize(static_cast<size_t>(written + last));
  return out;
}
Bytes Encrypt(const Bytes& key, const Bytes& iv, const Bytes& data) { return Encrypt(key, iv.data(), data.data(), data.size()); }

// The first `size` bytes of a hash, filled with 0x36 when the hash is shorter.
Bytes Truncate(Bytes hash, size_t size) {
  // A SHA-512 hash has 64 bytes, so the sizes used here, 32 for a key and 16 for an IV, only cut
  // it.
  hash.resize(size, 0x36);
  return hash;
}

std::string Base64(const Bytes& data) {
  // EVP_EncodeBlock also writes a terminating zero that its result does not count. For 16 bytes:
  // 24 characters, room for 25, cut back to 24.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// A length-prefixed UTF-16 text padded to four bytes, as the data-space streams hold names.
std::string Utf16Prefixed(std::string_view ascii) {
  std::string out;
  // The prefix counts the bytes of the text alone, without itself or the padding.
  // "StrongEncryptionDataSpace" has 25 characters: prefix 50, 54 bytes in all, padded to 56.
  const uint32_t bytes = static_cast<uint32_t>(ascii.size() * 2);
  for (int i = 0; i < 4; ++i) out += static_cast<char>((bytes >> (8 * i)) & 0xFF);
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  while (out.size() % 4 != 0) out += '\0';
  return out;
}
std::string U32(uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// Adds the streams that tell a reader how the package is protected. They refer to each other by
// name: the map ties EncryptedPackage to StrongEncryptionDataSpace, whose stream names
// StrongEncryptionTransform, which is described under TransformInfo. A name changed in one place
// must change in the others.
void AddDataSpaces(CompoundFileWriter& file) {
  // The literal is split after \x06 because D and a are hex digits and would be read as part of
  // the escape.
  const std::string root = "\x06" "DataSpaces/";
  file.AddStream(root + "Version", Utf16Prefixed("Microsoft.Container.DataSpaces") + U32(0x00000001) + U32(0x00000001) +
                                       U32(0x00000001));  // reader, updater, writer versions 1.0
  const std::string entry = U32(1) + U32(0) + Utf16Prefixed("EncryptedPackage") + Utf16Prefixed("StrongEncryptionDataSpace");
  // The length before the entry includes its own four bytes, hence the + 4.
  file.AddStream(root + "DataSpaceMap", U32(8) + U32(1) + U32(static_cast<uint32_t>(entry.size() + 4)) + entry);
  file.AddStream(root + "DataSpaceInfo/StrongEncryptionDataSpace",
                 U32(8) + U32(1) + Utf16Prefixed("StrongEncryptionTransform"));
  const std::string id = Utf16Prefixed("{FF9A3F03-56EF-4613-BDD5-5A41C1D07246}");
  // The first number covers itself, the number after it and the id: 8 + 80 = 88.
  file.AddStream(root + "TransformInfo/StrongEncryptionTransform/\x06Primary",
                 U32(static_cast<uint32_t>(8 + id.size())) + U32(1) + id +
                     Utf16Prefixed("Microsoft.Container.EncryptionTransform") + U32(1) + U32(1) + U32(1) +
                     U32(0) + U32(0) + U32(0) + U32(4));
}

// Used for both the package key and the password key. The numbers are spelled out here, so they
// must be changed together with the size constants above.
const char kCipherAttributes[] =
    "saltSize=\"16\" blockSize=\"16\" keyBits=\"256\" hashSize=\"64\" cipherAlgorithm=\"AES\" "
    "cipherChaining=\"ChainingModeCBC\" hashAlgorithm=\"SHA512\"";

}  // namespace

// `file` is assigned only after every step has succeeded; on false it is untouched and `error`
// holds the reason.
bool EncryptOfficePackage(std::string_view package, std::u16string_view password, std::string* file,
                          std::string* error) {
  try {
    const Bytes secretKey = Random(kKeySize);
    const Bytes keyDataSalt = Random(kSaltSize);
    const Bytes passwordSalt = Random(kSaltSize);

    // Key of the password: the salted hash of its UTF-16 text, hashed again with each round number.
    Bytes passwordBytes;
    for (char16_t c : password) {
      // Low byte first: the hash is taken over UTF-16LE text without a terminator.
      passwordBytes.push_back(static_cast<unsigned char>(c & 0xFF));
      passwordBytes.push_back(static_cast<unsigned char>(c >> 8));
    }
    Bytes h = Sha512(passwordSalt, passwordBytes.data(), passwordBytes.size());
    // The round number goes before the previous hash. Each round needs the last one's result,
    // which makes every password guess cost all the rounds.
    for (uint32_t i = 0; i < static_cast<uint32_t>(kSpinCount); ++i) h = Sha512(Le32(i), h.data(), h.size());
    // Hashes the final value with an 8-byte block constant, so one password yields a separate key
    // for each of the three values below.
    auto passwordKey = [&](const unsigned char* block) { return Truncate(Sha512(h, block, 8), kKeySize); };

    // Lets a reader test a password without decrypting the package: it decrypts both values,
    // hashes the first and compares the result with the second.
    const Bytes verifierInput = Random(kSaltSize);
    const Bytes verifierHash = Sha512(verifierInput, nullptr, 0);
    const Bytes encryptedVerifierInput = Encrypt(passwordKey(kVerifierInputBlock), passwordSalt, verifierInput);
    const Bytes encryptedVerifierHash = Encrypt(passwordKey(kVerifierHashBlock), passwordSalt, verifierHash);
    const Bytes encryptedKey = Encrypt(passwordKey(kKeyValueBlock), passwordSalt, secretKey);

    // The package: its size, then each 4,096-byte segment under its own IV.
    Bytes encrypted;
    const uint64_t size = package.size();
    // The unencrypted size comes first, low byte first, because the last segment is zero-filled to
    // whole blocks and a reader must know where to cut.
    for (int i = 0; i < 8; ++i) encrypted.push_back(static_cast<unsigned char>((size >> (8 * i)) & 0xFF));
    const auto* data = reinterpret_cast<const unsigned char*>(package.data());
    // 5,000 bytes make segments of 4,096 and 904; the second is filled to 912, so the stream has 8
    // + 4,096 + 912 = 5,016 bytes. An empty package leaves just the size.
    for (size_t at = 0, segment = 0; at < package.size(); at += kSegmentSize, ++segment) {
      const Bytes index = Le32(static_cast<uint32_t>(segment));
      // The IV depends on the salt and the segment number, so equal segments encrypt differently
      // and each can be decrypted alone.
      const Bytes iv = Truncate(Sha512(keyDataSalt, index.data(), index.size()), kBlockSize);
      const Bytes part = Encrypt(secretKey, iv.data(), data + at, std::min(kSegmentSize, package.size() - at));
      encrypted.insert(encrypted.end(), part.begin(), part.end());
    }

    // Integrity: an HMAC of the encrypted stream under a random key, both kept encrypted.
    const Bytes hmacKey = Random(kHashSize);
    Bytes hmac(kHashSize);
    unsigned int hmacSize = 0;
    // `encrypted` must be complete by now: the HMAC covers the size field as well as all segments.
    if (HMAC(EVP_sha512(), hmacKey.data(), static_cast<int>(hmacKey.size()), encrypted.data(), encrypted.size(),
             hmac.data(), &hmacSize) == nullptr) {
      throw Failure();
    }
    // Key and value are encrypted under the same secret key; the two block constants give them
    // different IVs.
    const Bytes encryptedHmacKey =
        Encrypt(secretKey, Truncate(Sha512(keyDataSalt, kIntegrityKeyBlock, 8), kBlockSize), hmacKey);
    const Bytes encryptedHmacValue =
        Encrypt(secretKey, Truncate(Sha512(keyDataSalt, kIntegrityValueBlock, 8), kBlockSize), hmac);

    // The stream opens with eight binary bytes, and the XML follows directly.
    std::string info;
    info += U32(0x00040004);  // version 4.4
    info += U32(0x00000040);  // flags: agile
    info += "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
            "<encryption xmlns=\"http://schemas.microsoft.com/office/2006/encryption\" "
            "xmlns:p=\"http://schemas.microsoft.com/office/2006/keyEncryptor/password\" "
            "xmlns:c=\"http://schemas.microsoft.com/office/2006/keyEncryptor/certificate\">";
    // This salt belongs to the package and integrity IVs; the one in encryptedKey below belongs to
    // the password. Swapped, neither could be decrypted.
    info += std::string("<keyData ") + kCipherAttributes + " saltValue=\"" + Base64(keyDataSalt) + "\"/>";
    info += "<dataIntegrity encryptedHmacKey=\"" + Base64(encryptedHmacKey) + "\" encryptedHmacValue=\"" +
            Base64(encryptedHmacValue) + "\"/>";
    info += "<keyEncryptors><keyEncryptor uri=\"http://schemas.microsoft.com/office/2006/keyEncryptor/password\">";
    info += "<p:encryptedKey spinCount=\"" + std::to_string(kSpinCount) + "\" " + kCipherAttributes +
            " saltValue=\"" + Base64(passwordSalt) + "\" encryptedVerifierHashInput=\"" +
            Base64(encryptedVerifierInput) + "\" encryptedVerifierHashValue=\"" + Base64(encryptedVerifierHash) +
            "\" encryptedKeyValue=\"" + Base64(encryptedKey) + "\"/>";
    info += "</keyEncryptor></keyEncryptors></encryption>";

    CompoundFileWriter compound;
    AddDataSpaces(compound);
    compound.AddStream("EncryptionInfo", std::move(info));
    compound.AddStream("EncryptedPackage", std::string(encrypted.begin(), encrypted.end()));
    *file = compound.Build();
    return true;
  } catch (const Failure&) {
    *error = "the cryptographic library failed";
    return false;
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    return false;
  }
}

}  // namespace platform
