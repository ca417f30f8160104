// Containment of paths named by outside content (a report's base tag, its resource references).
#pragma once

#include <string>

namespace platform {

// The absolute form of an existing path with every symbolic link, "." and ".." resolved; empty when
// the path does not exist or cannot be resolved.
std::string ResolvePath(const std::string& path);

// True when `path` exists and, once resolved, is `folder` itself or lies below it (also resolved).
// A symbolic link that leads out of the folder does not count as inside.
bool IsPathInsideFolder(const std::string& folder, const std::string& path);

}  // namespace platform
