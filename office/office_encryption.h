// The password to open of an office package: the ECMA-376 agile encryption, as the office
// applications write it. The package (an .xlsx file's bytes) is encrypted with a random 256-bit key
// in AES-CBC, segment by segment; the key is kept encrypted under a key derived from the password
// (SHA-512, 100,000 rounds, random salts), with a password verifier and an HMAC-SHA-512 of the
// encrypted package. Everything goes into a compound file (compound_file.h) with the streams
// "EncryptionInfo", "EncryptedPackage" and the data-space description that readers expect.
//
// Randomness comes from OpenSSL's generator, seeded by the operating system.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The encrypted compound file of `package` under `password` (at most 255 characters). False with a
// reason in `error` when the cryptographic library fails.
bool EncryptOfficePackage(std::string_view package, std::u16string_view password, std::string* file,
                          std::string* error);

}  // namespace platform
