#include "server/cgi_env_list.h"


#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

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

std::string TaskStatusXml(int32_t seconds, int32_t percent) {
  return "<response>\r\n<seconds>" + FormatTaskSeconds(seconds) + "</seconds>\r\n<percends>" +
         std::to_string(percent) + "</percends>\r\n</response>\r\n";
}
