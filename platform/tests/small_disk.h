// A small disk for tests of a work folder that fills: a tmpfs of a given size mounted on a folder for
// the life of the object. Mounting needs root (the tests run as root); where it is refused, mounted()
// is false and the test skips.
#pragma once

#include <sys/mount.h>

#include <filesystem>
#include <string>
#include <utility>

namespace test_support {

class SmallDisk {
 public:
  SmallDisk(std::string folder, unsigned mebibytes) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    const std::string options = "size=" + std::to_string(mebibytes) + "m,mode=0700";
    mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~SmallDisk() {
    // Detached: a process that the test killed may still hold a file there for a moment.
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }

 private:
  std::string folder_;
  bool mounted_ = false;
};

}  // namespace test_support
