// Feeds arbitrary requests to CgiInput: a GET query, a posted form or a multipart upload (the first
// byte chooses), then the filepath rewrites. The body lives in a buffer of exactly its size, so a
// read past it is an AddressSanitizer report. Uploads go to a private folder and are removed.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "webapp/cgi_input.h"

namespace {

class FuzzInput : public CgiInputWeb {
 public:
  FuzzInput(const char* environment, const char* body, int64_t length) : CgiInputWeb(environment, body, length) {}
  bool GetBaseDir(char* buffer, unsigned size) override {
    static const std::string dir = [] {
      char folder[] = "/tmp/tabulon-cgi-fuzz-XXXXXX";
      return std::string(mkdtemp(folder) != nullptr ? folder : "/tmp");
    }();
    std::snprintf(buffer, size, "%s", dir.c_str());
    return true;
  }
};

std::string Block(std::initializer_list<std::string> variables) {
  std::string block;
  for (const std::string& variable : variables) {
    block += variable;
    block += '\0';
  }
  block += '\0';
  return block;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int mode = data[0] % 3;
  const size_t length = size - 1;
  std::unique_ptr<char[]> body(new char[length > 0 ? length : 1]);
  std::memcpy(body.get(), data + 1, length);
  const std::string declared = "CONTENT_LENGTH=" + std::to_string(length);
  std::string environment;
  std::string query;
  if (mode == 0) {
    query.assign(body.get(), length);
    query = query.substr(0, query.find('\0'));
    environment = Block({"REQUEST_METHOD=GET", "SCRIPT_NAME=/tabulon.exe", "QUERY_STRING=" + query});
  } else if (mode == 1) {
    environment = Block({"REQUEST_METHOD=POST", declared, "CONTENT_TYPE=application/x-www-form-urlencoded"});
  } else {
    environment = Block({"REQUEST_METHOD=POST", declared, "CONTENT_TYPE=multipart/form-data; boundary=XyZ"});
  }
  FuzzInput input(environment.c_str(), body.get(), static_cast<int64_t>(length));
  if (input.GetInput(nullptr, 0, nullptr)) {
    for (int i = 0; i < input.pair_count(); ++i) input.GetParam(input.name(i));
    input.AppendForeignParams();
    std::string url;
    input.BuildHiddenPathUrl(&url);
    char* path = nullptr;
    char error[256];
    input.DecodeHiddenFilePath(&path, error, sizeof error);
  }
  if (!input.uploaded_file().empty()) ::unlink(input.uploaded_file().c_str());
  return 0;
}
