/*
 * Decides containment by comparing resolved paths as text, so both must exist.
 */
#include "platform/path.h"

#include <climits>
#include <cstdlib>

namespace platform {

std::string ResolvePath(const std::string& path) {
  if (path.empty()) return std::string();
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::string();
  return resolved;
}

bool IsPathInsideFolder(const std::string& folder, const std::string& path) {
  const std::string root = ResolvePath(folder);
  const std::string target = ResolvePath(path);
  if (root.empty() || target.empty()) return false;
  if (target == root) return true;
  // The closing '/' makes the match end at a whole name: "/data/a" does not contain "/data/ab".
  // The root "/" already has it.
  const std::string prefix = root.back() == '/' ? root : root + "/";
  return target.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace platform
