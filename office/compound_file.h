// A writer of compound files (the structured-storage container of the office formats, version 3:
// 512-byte sectors, 64-byte mini sectors for streams under 4,096 bytes). It holds a tree of storages
// and streams in memory and writes the whole file at once; nothing is read back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

class CompoundFileWriter {
 public:
  // Adds a stream. `path` names it from the root, storages separated by '/' ("EncryptionInfo",
  // "\x06" "DataSpaces/Version"); the storages on the way are created. Names are ASCII, at most 31
  // characters each. A path added twice keeps the last data.
  void AddStream(const std::string& path, std::string data);
  // Writes the file to `filePath` (created or replaced). False with a reason in `error`.
  bool Write(const std::string& filePath, std::string* error) const;
  // The file's bytes.
  std::string Build() const;

 private:
  struct Node {
    std::string name;
    bool storage = false;
    std::string data;
    std::vector<size_t> children;
  };
  size_t Child(size_t parent, std::string_view name, bool storage);
  std::vector<Node> nodes_ = {Node{"Root Entry", true, {}, {}}};
};

}  // namespace platform
