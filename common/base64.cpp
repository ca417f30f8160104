/*
 * Turns bytes into Base64 text and back through a small bit store held in member fields. Encoding
 * draws six bits at a time from the input with ReadBits and maps them through the alphabet;
 * decoding looks each character up in an inverse table built at compile time and pushes its six
 * bits in with WriteBits, which hands out whole bytes. Both directions share the store, so each
 * resets it before its loop.
 */
#include "common/base64.h"

#include <climits>
#include <cstdint>
#include <cstring>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';
constexpr int kLineLength = 76;

// Both marks are negative, so they cannot be mistaken for the values 0 to 63.
constexpr signed char kSkip = -2;
constexpr signed char kInvalid = -1;

struct DecodeTable {
  signed char value[128];
};

constexpr DecodeTable MakeDecodeTable() {
  DecodeTable table{};
  for (signed char& v : table.value) v = kInvalid;
  for (int i = 0; i < 64; ++i) table.value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  table.value[static_cast<unsigned char>(kPad)] = kSkip;
  return table;
}

constexpr DecodeTable kDecode = MakeDecodeTable();

}  // namespace

unsigned CBase64::ReadBits(int wanted, int* got, int* position) {
  while (m_nBitsRemaining < wanted && *position < m_nInputSize) {
    m_lBitStorage = (m_lBitStorage << 8) | m_szInput[(*position)++];
    m_nBitsRemaining += 8;
  }
  const unsigned mask = (1u << wanted) - 1;
  unsigned value;
  if (m_nBitsRemaining >= wanted) {
    *got = wanted;
    value = m_lBitStorage >> (m_nBitsRemaining - wanted);
    m_nBitsRemaining -= wanted;
  } else {
    *got = m_nBitsRemaining;
    value = m_lBitStorage << (wanted - m_nBitsRemaining);
    m_nBitsRemaining = 0;
  }
  // Bits already taken stay in the store above the valid ones; the mask cuts them off.
  return value & mask;
}

void CBase64::WriteBits(unsigned value, int bits, char* out, int* count) {
  m_lBitStorage = (m_lBitStorage << bits) | (value & ((1u << bits) - 1));
  m_nBitsRemaining += bits;
  while (m_nBitsRemaining > 7) {
    out[(*count)++] = static_cast<char>((m_lBitStorage >> (m_nBitsRemaining - 8)) & 0xFF);
    m_nBitsRemaining -= 8;
  }
}

std::string& CBase64::EncodeInto(std::string* out, const void* data, int size, bool lineBreaks) {
  out->clear();
  if (data == nullptr || size <= 0) return *out;
  m_szInput = static_cast<const unsigned char*>(data);
  m_nInputSize = size;
  m_nBitsRemaining = 0;
  m_lBitStorage = 0;
  out->reserve(static_cast<std::size_t>(size) / 3 * 4 + 4 + (lineBreaks ? static_cast<std::size_t>(size) / 57 * 2 + 2 : 0));

  std::size_t characters = 0;  // Base64 characters written, line breaks not counted
  int line = 0;                // characters on the current line
  auto append = [&](char c) {
    // The break waits for the 77th character, so a full last line gets none here.
    if (lineBreaks && line > kLineLength - 1) {
      out->append("\r\n");
      line = 0;
    }
    out->push_back(c);
    ++characters;
    ++line;
  };

  int position = 0;
  int got = 0;
  // For the single byte 0x4D the first read gives 19 (T), the second finds 2 bits left and gives
  // 16 (Q), the third gets 0 and ends the loop; two pads then make TQ==.
  unsigned value = ReadBits(6, &got, &position);
  while (got > 0) {
    append(kAlphabet[value]);
    value = ReadBits(got, &got, &position);
  }
  while (characters % 4 != 0) append(kPad);
  if (lineBreaks && line > kLineLength - 1) out->append("\r\n");
  m_szInput = nullptr;
  m_nInputSize = 0;
  return *out;
}

std::string& CBase64::Encode(std::string* out, const void* data, int size) {
  return EncodeInto(out, data, size, false);
}

std::string& CBase64::EncodeWithLineBreaks(std::string* out, const void* data, int size) {
  return EncodeInto(out, data, size, true);
}

int CBase64::Decode(const char* text, char* out) {
  if (text == nullptr || out == nullptr) return 0;
  const std::size_t length = std::strlen(text);
  if (length > static_cast<std::size_t>(INT_MAX)) return 0;  // the byte count must fit the result
  // Both ranges span length + 1 bytes: they overlap when their starts lie at most `length` apart.
  const auto t = reinterpret_cast<std::uintptr_t>(text);
  const auto o = reinterpret_cast<std::uintptr_t>(out);
  if ((o >= t ? o - t : t - o) <= length) return 0;
  // At most three quarters of `length` bytes get decoded, so a zero follows the last of them.
  std::memset(out, 0, length + 1);
  m_nBitsRemaining = 0;
  m_lBitStorage = 0;
  int count = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const signed char v = kDecode.value[static_cast<unsigned char>(text[i]) & 0x7F];
    if (v == kInvalid) return 0;
    if (v == kSkip) continue;
    // Four characters fill three bytes; TQ== leaves four bits over, which are never written.
    WriteBits(static_cast<unsigned>(v), 6, out, &count);
  }
  return count;
}
