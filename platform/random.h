// The operating system's cryptographic random source.
#pragma once

#include <cstddef>

namespace platform {

// Fills `buffer` with `size` random bytes from the kernel's source (getrandom, waiting for it to be
// seeded, retrying interrupted and short calls). False with errno set when the source fails.
bool RandomBytes(void* buffer, size_t size);

}  // namespace platform
