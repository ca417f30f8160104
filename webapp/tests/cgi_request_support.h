// Requests for the engine's tests: an environment block made from name/value pairs, and multipart
// bodies built the way browsers send them.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/tests/temp_settings_fixture.h"

namespace webapp_test {

// Settings roots of its own and a work folder stored as `basedir`.
class WorkFolderTest : public TempSettingsTest {
 protected:
  void SetUp() override {
    TempSettingsTest::SetUp();
    work_ = root_ + "/work";
    std::filesystem::create_directories(work_);
    PutString("basedir", work_);
  }
  std::string work_;
};

// "NAME=value\0...\0\0".
using Variables = std::vector<std::pair<std::string, std::string>>;

inline std::string EnvironmentBlock(const Variables& variables) {
  std::string block;
  for (const auto& [name, value] : variables) {
    block += name + "=" + value;
    block += '\0';
  }
  block += '\0';
  return block;
}

struct MultipartField {
  std::string name;
  std::string value;
  std::string fileName;  // non-empty: a file field
};

inline const char* kBoundary = "----WebKitFormBoundary7MA4YWxkTrZu0gW";

// A multipart/form-data body with the fields in order, and the closing delimiter.
inline std::string MultipartBody(const std::vector<MultipartField>& fields, const std::string& boundary = kBoundary) {
  std::string body;
  for (const MultipartField& field : fields) {
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + field.name + "\"";
    if (!field.fileName.empty()) {
      body += "; filename=\"" + field.fileName + "\"\r\nContent-Type: text/html";
    }
    body += "\r\n\r\n" + field.value + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return body;
}

}  // namespace webapp_test
