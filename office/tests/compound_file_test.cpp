/*
 * Writes a compound file of patterned streams and has an independent Python reader list it, so the
 * writer is not checked by its own code. Each expected line is rebuilt from the same path, size
 * and seed, so no stream contents are kept.
 */
#include "office/compound_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "office/tests/xlsx_read_back.h"

namespace {

// olefile, a real reader, lists the streams with their sizes and a checksum of their bytes.
std::string ReadWithOlefile(const std::string& path, const xlsx_test::Folder& folder) {
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before Python runs it.
  std::ofstream(folder.Path("list.py")) << "import olefile, sys, zlib\n"
                                           "ole = olefile.OleFileIO(sys.argv[1])\n"
                                           "for p in sorted(ole.listdir(streams=True, storages=False)):\n"
                                           "    data = ole.openstream(p).read()\n"
                                           "    print('/'.join(p), len(data), zlib.crc32(data))\n";
  std::string out;
  // Python's errors are merged into the output, so a failed run shows its traceback here.
  EXPECT_EQ(xlsx_test::Run(xlsx_test::Python() + " " + folder.Path("list.py") + " " + path + " 2>&1", &out), 0) << out;
  return out;
}

// Bitwise CRC-32 that must equal zlib.crc32 in the script; empty data gives 0 in both.
uint32_t Crc32(const std::string& data) {
  uint32_t crc = 0xFFFFFFFF;
  for (unsigned char byte : data) {
    crc ^= byte;
    // The subtraction makes a mask of all ones when the low bit is set, otherwise zero.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

std::string Pattern(size_t size, unsigned seed) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 2654435761u + seed) >> 13);
  return data;
}

TEST(CompoundFile, StreamsLargeAndSmallReadBack) {
  xlsx_test::Folder folder;
  // Sizes around the mini-stream cutoff and one stream large enough that the sector table needs
  // more than the 109 entries of the header (extension sectors).
  struct Stream {
    std::string path;
    // With 512-byte sectors, 9 MiB fills 18432 sectors; at 128 entries per table sector that takes
    // 144, past 109.
    size_t size;
  } streams[] = {{"Small", 10}, {"Empty", 0}, {"Cutoff-1", 4095}, {"Cutoff", 4096},
                 {"Store/Inner/Deep", 100}, {"Store/Big", 9 * 1024 * 1024}};
  platform::CompoundFileWriter writer;
  for (unsigned i = 0; i < std::size(streams); ++i) writer.AddStream(streams[i].path, Pattern(streams[i].size, i));
  const std::string path = folder.Path("file.cfb");
  std::string error;
  ASSERT_TRUE(writer.Write(path, &error)) << error;
  const std::string listing = ReadWithOlefile(path, folder);
  for (unsigned i = 0; i < std::size(streams); ++i) {
    const std::string line =
        streams[i].path + " " + std::to_string(streams[i].size) + " " + std::to_string(Crc32(Pattern(streams[i].size, i)));
    // A substring search, so the listing's sorted order need not match the array's.
    EXPECT_NE(listing.find(line), std::string::npos) << line << "\n" << listing;
  }
}

}  // namespace
