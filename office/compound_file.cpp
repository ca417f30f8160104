/*
 * Lays out a tree of named streams as one compound file image. AddStream grows the tree in nodes_,
 * where a node's index serves later as its directory entry number and index 0 is the root. Build
 * first fixes the sector numbers of everything, then allocates the whole image and fills in
 * header, allocation tables, stream data and directory at those positions. Write builds the image
 * and stores it on disk. Build changes no member, so it can be repeated, and more streams can be
 * added between calls.
 */
#include "office/compound_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>

namespace platform {

namespace {

constexpr size_t kSectorSize = 512;
constexpr size_t kMiniSectorSize = 64;
constexpr size_t kMiniStreamCutoff = 4096;
constexpr size_t kEntrySize = 128;
constexpr size_t kHeaderDifatEntries = 109;
// These markers sit at the top of the 32-bit range, apart from the sector and entry numbers stored
// in the same tables.
constexpr uint32_t kFreeSector = 0xFFFFFFFF;
constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kFatSector = 0xFFFFFFFD;
constexpr uint32_t kDifatSector = 0xFFFFFFFC;
constexpr uint32_t kNoStream = 0xFFFFFFFF;

// Low byte first, as in Put32; the caller must have sized `out` beyond the last byte written.
void Put16(std::string& out, size_t at, uint16_t v) {
  out[at] = static_cast<char>(v & 0xFF);
  out[at + 1] = static_cast<char>(v >> 8);
}
void Put32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Rounds up: 513 bytes in 512-byte sectors give 2, and 0 bytes give 0.
size_t SectorsFor(size_t bytes, size_t sector) { return (bytes + sector - 1) / sector; }

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// The order of siblings in a storage: shorter names first, then by upper-cased characters.
bool NameLess(const std::string& a, const std::string& b) {
  // Length decides before any letter: "B" sorts before "aa". Readers search the sibling tree by
  // this order, so a different one would hide entries from them.
  if (a.size() != b.size()) return a.size() < b.size();
  for (size_t i = 0; i < a.size(); ++i) {
    if (Upper(a[i]) != Upper(b[i])) return Upper(a[i]) < Upper(b[i]);
  }
  return false;
}

}  // namespace

// Finds the named child of `parent` or appends a new node, and returns its index. Indices are
// passed around because push_back may move the nodes and would invalidate references. A child that
// already exists keeps its `storage` flag.
size_t CompoundFileWriter::Child(size_t parent, std::string_view name, bool storage) {
  for (size_t child : nodes_[parent].children) {
    if (nodes_[child].name == name) return child;
  }
  nodes_.push_back(Node{std::string(name), storage, {}, {}});
  // nodes_ is indexed again here, after the push_back, for the same reason.
  nodes_[parent].children.push_back(nodes_.size() - 1);
  return nodes_.size() - 1;
}

// For "A/B/C" the loop enters storage A under the root and B under A; what follows the last slash,
// C, becomes the stream. Without a slash the stream hangs directly under the root.
void CompoundFileWriter::AddStream(const std::string& path, std::string data) {
  size_t node = 0;
  size_t start = 0;
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', start)) {
    node = Child(node, std::string_view(path).substr(start, slash - start), true);
    start = slash + 1;
  }
  node = Child(node, std::string_view(path).substr(start), false);
  nodes_[node].data = std::move(data);
}

std::string CompoundFileWriter::Build() const {
  const size_t entries = nodes_.size();
  // Mini stream: small streams back to back in 64-byte mini sectors.
  std::vector<uint32_t> start(entries, kEndOfChain);
  std::vector<uint32_t> miniFat;
  std::string miniStream;
  // Starts at 1 to skip the root. Empty streams take no sector and keep kEndOfChain as their
  // start.
  for (size_t i = 1; i < entries; ++i) {
    const Node& n = nodes_[i];
    if (n.storage || n.data.empty() || n.data.size() >= kMiniStreamCutoff) continue;
    const size_t count = SectorsFor(n.data.size(), kMiniSectorSize);
    start[i] = static_cast<uint32_t>(miniFat.size());
    for (size_t s = 0; s < count; ++s) {
      // Before the push, size() is this entry's own index, so size() + 1 names the next mini
      // sector. A 100-byte stream starting at 5 writes 6 into entry 5 and the end mark into entry
      // 6.
      miniFat.push_back(s + 1 < count ? static_cast<uint32_t>(miniFat.size() + 1) : kEndOfChain);
    }
    miniStream += n.data;
    // Pads to a whole mini sector, so that mini sector n begins at byte n * 64 for the next
    // stream.
    miniStream.resize(miniFat.size() * kMiniSectorSize, '\0');
  }

  // Sector plan: directory, mini FAT, mini stream, large streams, then the FAT and the DIFAT.
  const size_t directorySectors = SectorsFor(entries * kEntrySize, kSectorSize);
  const size_t miniFatSectors = SectorsFor(miniFat.size() * 4, kSectorSize);
  const size_t miniStreamSectors = SectorsFor(miniStream.size(), kSectorSize);
  std::vector<std::pair<size_t, size_t>> chains;  // (first sector, count), in plan order
  size_t next = 0;
  // Reserves `count` consecutive sectors and returns the first. A count of 0 reserves nothing and
  // gives kEndOfChain, which the header needs for an absent mini FAT or mini stream.
  auto plan = [&](size_t count) {
    chains.emplace_back(next, count);
    next += count;
    return count == 0 ? kEndOfChain : static_cast<uint32_t>(chains.back().first);
  };
  const uint32_t directoryStart = plan(directorySectors);
  const uint32_t miniFatStart = plan(miniFatSectors);
  const uint32_t miniStreamStart = plan(miniStreamSectors);
  for (size_t i = 1; i < entries; ++i) {
    const Node& n = nodes_[i];
    if (!n.storage && n.data.size() >= kMiniStreamCutoff) start[i] = plan(SectorsFor(n.data.size(), kSectorSize));
  }
  const size_t dataSectors = next;
  size_t fatSectors = 0, difatSectors = 0;
  // The FAT also has to describe its own sectors and those of the DIFAT, so the sizes are raised
  // until they agree. With 128 data sectors one FAT sector seems enough, but the total is then 129
  // and needs two; 130 still needs two, and the loop ends.
  for (;;) {
    const size_t total = dataSectors + fatSectors + difatSectors;
    const size_t needFat = SectorsFor(total, kSectorSize / 4);
    // The header lists the first 109 FAT sectors; a DIFAT sector lists 127 more, its last slot
    // being the link to the next one. 110 FAT sectors thus need one DIFAT sector.
    const size_t needDifat = needFat > kHeaderDifatEntries ? SectorsFor(needFat - kHeaderDifatEntries, 127) : 0;
    if (needFat == fatSectors && needDifat == difatSectors) break;
    fatSectors = needFat;
    difatSectors = needDifat;
  }
  const size_t totalSectors = dataSectors + fatSectors + difatSectors;

  std::vector<uint32_t> fat(fatSectors * (kSectorSize / 4), kFreeSector);
  for (const auto& [first, count] : chains) {
    // A chain of 3 sectors from sector 4 gives fat[4] = 5, fat[5] = 6 and fat[6] = end. Entries
    // beyond the last sector stay free.
    for (size_t s = 0; s < count; ++s) fat[first + s] = s + 1 < count ? static_cast<uint32_t>(first + s + 1) : kEndOfChain;
  }
  for (size_t s = 0; s < fatSectors; ++s) fat[dataSectors + s] = kFatSector;
  for (size_t s = 0; s < difatSectors; ++s) fat[dataSectors + fatSectors + s] = kDifatSector;

  std::string file(kSectorSize * (1 + totalSectors), '\0');
  // The header fills the first 512 bytes, so sector 0 begins at offset 512.
  auto sectorAt = [](size_t sector) { return kSectorSize * (sector + 1); };

  // Header.
  static constexpr unsigned char kSignature[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::memcpy(file.data(), kSignature, sizeof kSignature);
  Put16(file, 0x18, 0x003E);  // minor version
  Put16(file, 0x1A, 0x0003);  // major version 3
  Put16(file, 0x1C, 0xFFFE);  // little-endian
  // Sizes are stored as powers of two: 2^9 = 512 here and 2^6 = 64 below. They must match
  // kSectorSize and kMiniSectorSize.
  Put16(file, 0x1E, 9);       // 512-byte sectors
  Put16(file, 0x20, 6);       // 64-byte mini sectors
  Put32(file, 0x2C, static_cast<uint32_t>(fatSectors));
  Put32(file, 0x30, directoryStart);
  Put32(file, 0x38, static_cast<uint32_t>(kMiniStreamCutoff));
  Put32(file, 0x3C, miniFatStart);
  Put32(file, 0x40, static_cast<uint32_t>(miniFatSectors));
  Put32(file, 0x44, difatSectors > 0 ? static_cast<uint32_t>(dataSectors + fatSectors) : kEndOfChain);
  Put32(file, 0x48, static_cast<uint32_t>(difatSectors));
  for (size_t i = 0; i < kHeaderDifatEntries; ++i) {
    Put32(file, 0x4C + 4 * i, i < fatSectors ? static_cast<uint32_t>(dataSectors + i) : kFreeSector);
  }
  // DIFAT sectors: 127 FAT sector numbers each, then the next DIFAT sector.
  for (size_t d = 0; d < difatSectors; ++d) {
    const size_t at = sectorAt(dataSectors + fatSectors + d);
    for (size_t i = 0; i < 127; ++i) {
      const size_t fatIndex = kHeaderDifatEntries + d * 127 + i;
      Put32(file, at + 4 * i, fatIndex < fatSectors ? static_cast<uint32_t>(dataSectors + fatIndex) : kFreeSector);
    }
    Put32(file, at + 508, d + 1 < difatSectors ? static_cast<uint32_t>(dataSectors + fatSectors + d + 1) : kEndOfChain);
  }
  // The FAT sectors are consecutive, so the table can be written as one array across them.
  for (size_t i = 0; i < fat.size(); ++i) Put32(file, sectorAt(dataSectors) + 4 * i, fat[i]);
  // With no mini FAT the loop does not run, so kEndOfChain in miniFatStart is never used as a
  // position.
  for (size_t i = 0; i < miniFatSectors * (kSectorSize / 4); ++i) {
    Put32(file, sectorAt(miniFatStart) + 4 * i, i < miniFat.size() ? miniFat[i] : kFreeSector);
  }
  if (!miniStream.empty()) std::memcpy(&file[sectorAt(miniStreamStart)], miniStream.data(), miniStream.size());
  for (size_t i = 1; i < entries; ++i) {
    const Node& n = nodes_[i];
    if (!n.storage && n.data.size() >= kMiniStreamCutoff) std::memcpy(&file[sectorAt(start[i])], n.data.data(), n.data.size());
  }

  // Directory: every storage's children form a balanced binary tree (all black) by name order.
  std::vector<uint32_t> left(entries, kNoStream), right(entries, kNoStream), child(entries, kNoStream);
  // Makes the middle of sorted[from, to) the subtree's root and recurses into both halves; A, B, C
  // give B with A on the left and C on the right. It returns the root's entry number, or kNoStream
  // for an empty range.
  std::function<uint32_t(std::vector<size_t>&, size_t, size_t)> balance =
      [&](std::vector<size_t>& sorted, size_t from, size_t to) -> uint32_t {
    if (from >= to) return kNoStream;
    const size_t middle = from + (to - from) / 2;
    const size_t node = sorted[middle];
    left[node] = balance(sorted, from, middle);
    right[node] = balance(sorted, middle + 1, to);
    return static_cast<uint32_t>(node);
  };
  for (size_t i = 0; i < entries; ++i) {
    std::vector<size_t> sorted = nodes_[i].children;
    std::sort(sorted.begin(), sorted.end(), [&](size_t a, size_t b) { return NameLess(nodes_[a].name, nodes_[b].name); });
    child[i] = balance(sorted, 0, sorted.size());
  }
  const size_t directory = sectorAt(directoryStart);
  // Directory sectors hold four entries each, so 5 nodes take 2 sectors and 8 slots. The unused
  // slots need kNoStream in their links, because the zero they start with would point to the root.
  for (size_t i = 0; i < directorySectors * kSectorSize / kEntrySize; ++i) {
    const size_t at = directory + i * kEntrySize;
    if (i >= entries) {
      Put32(file, at + 0x44, kNoStream);
      Put32(file, at + 0x48, kNoStream);
      Put32(file, at + 0x4C, kNoStream);
      continue;
    }
    const Node& n = nodes_[i];
    // 31 characters and the terminating zero fill the 64-byte name field. The length stored below
    // is in bytes and includes the terminator: "Root Entry" gives 22.
    const size_t nameLength = std::min<size_t>(n.name.size(), 31);
    for (size_t c = 0; c < nameLength; ++c) Put16(file, at + 2 * c, static_cast<unsigned char>(n.name[c]));
    Put16(file, at + 0x40, static_cast<uint16_t>((nameLength + 1) * 2));
    file[at + 0x42] = static_cast<char>(i == 0 ? 5 : n.storage ? 1 : 2);
    file[at + 0x43] = 1;  // black
    Put32(file, at + 0x44, left[i]);
    Put32(file, at + 0x48, right[i]);
    Put32(file, at + 0x4C, child[i]);
    if (i == 0) {
      // The root entry carries the place and size of the mini stream, through which all small
      // streams are reached.
      Put32(file, at + 0x74, miniStream.empty() ? kEndOfChain : miniStreamStart);
      Put32(file, at + 0x78, static_cast<uint32_t>(miniStream.size()));
    } else if (!n.storage) {
      // The start is a mini sector number for streams under 4,096 bytes and a sector number
      // otherwise; a reader tells them apart by the size that follows.
      Put32(file, at + 0x74, n.data.empty() ? kEndOfChain : start[i]);
      Put32(file, at + 0x78, static_cast<uint32_t>(n.data.size()));
    }
  }
  return file;
}

bool CompoundFileWriter::Write(const std::string& filePath, std::string* error) const {
  // The image is complete before the file is opened, so a failure while building it leaves an
  // existing file alone.
  const std::string bytes = Build();
  FILE* f = std::fopen(filePath.c_str(), "wb");
  if (f == nullptr) {
    *error = std::string("cannot create ") + filePath + ": " + std::strerror(errno);
    return false;
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose may overwrite errno, so the reason of a failed fwrite is kept first. fclose itself can
  // fail when it flushes buffered bytes, and that counts as a failed write too.
  const int savedErrno = errno;
  if (std::fclose(f) != 0 || !written) {
    *error = std::string("cannot write ") + filePath + ": " + std::strerror(written ? errno : savedErrno);
    return false;
  }
  return true;
}

}  // namespace platform
