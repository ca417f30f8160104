// Base64 transfer encoding (RFC 2045 alphabet, '=' padding) for the hidden file paths of request URLs,
// MHT image parts, mail attachments and SMTP authentication.
#pragma once

#include <cstdint>
#include <string>

// A transfer-encoding codec.
class CMIMECode {
 public:
  virtual ~CMIMECode() = default;
  // Decodes the NUL-terminated `text` into `out` and returns the number of bytes written.
  virtual int Decode(const char* text, char* out) = 0;
  // Replaces *out with the encoding of `size` bytes at `data` and returns *out.
  virtual std::string& Encode(std::string* out, const void* data, int size) = 0;
};

// Base64. An object keeps no state between calls (each call resets the fields it uses), so one object
// may serve several calls in turn; it is not to be shared between threads while in use.
class CBase64 : public CMIMECode {
 public:
  CBase64() = default;
  ~CBase64() override = default;

  // Decodes `text` into `out`. The caller provides at least strlen(text) + 1 bytes at `out`; all of them
  // are zeroed first. Each byte is looked up by its low 7 bits (a byte with the high bit set decodes as
  // the same byte without it); '=' is skipped wherever it stands; any other byte outside the alphabet
  // (blank, CR, LF, '-') makes the result 0, with the bytes decoded before it left in `out`. Bits that
  // do not make a whole byte at the end are dropped.
  // Returns the number of bytes written; 0 also for a null or empty text, a null `out`, and when `out`
  // overlaps `text` (decoding in place would zero the input first: decode into a separate buffer).
  int Decode(const char* text, char* out) override;

  // *out = the Base64 text of the `size` bytes at `data`, padded with '=' to a multiple of 4
  // characters, without line breaks. Null data or a size of 0 or less gives "". Returns *out.
  std::string& Encode(std::string* out, const void* data, int size) override;

  // As Encode, with CR LF inserted after every 76 characters; after the padding one more CR LF follows
  // when the last line is exactly 76 characters long, otherwise the text ends without a line break.
  // So a block of 57 * k bytes (the MHT writer's 1026-byte blocks, 18 lines) ends with CR LF, and
  // blocks of such sizes encoded one after another join into the encoding of the whole.
  // The result cannot be fed to Decode as it stands (CR LF is outside the alphabet).
  virtual std::string& EncodeWithLineBreaks(std::string* out, const void* data, int size);

 protected:
  // Takes `wanted` (at most 8) bits from the input at *position, loading whole bytes into the bit
  // store as needed. *got = wanted when enough bits remain; otherwise *got = the bits left (0 at the
  // very end) and the value holds them shifted left to fill `wanted` bits.
  unsigned ReadBits(int wanted, int* got, int* position);
  // Adds the low `bits` bits of `value` to the bit store and writes every whole byte held to
  // out[*count], advancing *count.
  void WriteBits(unsigned value, int bits, char* out, int* count);

 private:
  std::string& EncodeInto(std::string* out, const void* data, int size, bool lineBreaks);

  int m_nInputSize = 0;                     // bytes of the buffer being encoded
  int m_nBitsRemaining = 0;                 // valid bits in the bit store
  std::uint32_t m_lBitStorage = 0;          // bits waiting, the newest in the low bits
  const unsigned char* m_szInput = nullptr; // the buffer being encoded
};
