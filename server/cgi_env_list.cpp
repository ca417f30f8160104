#include "server/cgi_env_list.h"


#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "platform/code_page.h"
#include "platform/random.h"

namespace {

constexpr char kMarkerStart[] = "&qzxtskid=";
constexpr char kMarkerEnd[] = "END";
constexpr size_t kTaskKeyLength = 32;

// A decimal number at the start of `text` that fits 32 bits; false when there is none.
bool ReadNumber(const char* text, long* value, const char** end) {
  errno = 0;
  char* stop = nullptr;
  *value = std::strtol(text, &stop, 10);
  *end = stop;
  return stop != text && errno == 0 && *value >= INT32_MIN && *value <= INT32_MAX;
}

}  // namespace

void CCgiEnvList::AddVar(const std::string& name, const std::string& value) {
  std::string entry = name + "=" + value;
  auto it = vars_.begin();
  while (it != vars_.end() && strcasecmp(it->c_str(), entry.c_str()) <= 0) ++it;
  byte_count_ += entry.size() + 1;
  vars_.insert(it, std::move(entry));
}

std::string CCgiEnvList::MakeEnvBlock() const {
  std::string block;
  block.reserve(byte_count_);
  for (const std::string& entry : vars_) {
    block += entry;
    block += '\0';
  }
  block.resize(byte_count_, '\0');
  return block;
}

std::string HeaderToCgiVar(const std::string& name) {
  std::string var = "HTTP_";
  for (char c : name) {
    if (c == '-') c = '_';
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    var += c;
  }
  return var;
}

bool TakeTaskMarker(std::string* query, uint16_t* id, std::string* key) {
  const size_t start = query->find(kMarkerStart);
  if (start == std::string::npos) return false;
  const size_t number = start + std::strlen(kMarkerStart);
  const size_t end = query->find(kMarkerEnd, number);
  if (end == std::string::npos) return false;
  const std::string text = query->substr(number, end - number);
  query->erase(start, end + std::strlen(kMarkerEnd) - start);
  long value = 0;
  const char* rest = nullptr;
  if (!ReadNumber(text.c_str(), &value, &rest) || value == -1) return false;
  *id = static_cast<uint16_t>(value);
  if (rest[0] == '.' && IsTaskKey(rest + 1)) *key = rest + 1;
  return true;
}

bool ParseTaskQuery(const std::string& query, uint16_t* id, std::string* key) {
  long value = 0;
  const char* rest = nullptr;
  if (!ReadNumber(query.c_str(), &value, &rest)) return false;
  *id = static_cast<uint16_t>(value);
  const char* found = std::strstr(rest, "&k=");
  key->assign(found != nullptr ? found + 3 : "");
  return true;
}

bool IsTaskKey(const std::string& key) {
  if (key.size() != kTaskKeyLength) return false;
  for (const char c : key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string NewTaskKey() {
  unsigned char bytes[kTaskKeyLength / 2];
  // The kernel's source does not fail once it is seeded; a key that could be guessed is worse than none.
  if (!platform::RandomBytes(bytes, sizeof bytes)) std::abort();
  static const char kHex[] = "0123456789abcdef";
  std::string key;
  for (const unsigned char byte : bytes) {
    key += kHex[byte >> 4];
    key += kHex[byte & 15];
  }
  return key;
}

std::string FormatTaskSeconds(int32_t seconds) {
  if (seconds < 0) return "NOT FOUND";
  if (seconds >= 120) return std::to_string(seconds / 60) + " minutes";
  return std::to_string(seconds) + " seconds";
}

namespace {

// `text` as XML character data: markup characters escaped, control bytes (but tab and line ends)
// dropped, and each byte that does not belong to a well-formed UTF-8 sequence written as '?'.
std::string XmlText(const std::string& text) {
  std::string out;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  for (size_t i = 0; i < size;) {
    const unsigned char c = bytes[i];
    if (c < 0x80) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default:
          if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // The sequence this byte would lead, cut short where the text ends; a byte that cannot lead one
    // fails the check.
    const size_t length = std::min<size_t>(size - i, c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2);
    if (platform::IsValidUtf8(text.data() + i, length)) {
      out.append(text, i, length);
      i += length;
    } else {
      out += '?';
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string TaskStatusXml(int32_t seconds, int32_t percent, const char* state, const std::string& text) {
  std::string xml = "<response>\r\n<seconds>" + FormatTaskSeconds(seconds) + "</seconds>\r\n<percends>" +
                    std::to_string(percent) + "</percends>\r\n";
  if (state != nullptr) xml += std::string("<state value=\"") + state + "\">" + XmlText(text) + "</state>\r\n";
  return xml + "</response>\r\n";
}
