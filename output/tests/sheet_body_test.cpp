// What the writers share to keep their memory flat: worksheet bodies that move on to an unnamed
// temporary file, and the test of whether a code page's ASCII bytes need converting at all.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "output/mht_workbook_writer.h"
#include "output/page_grid.h"
#include "output/tests/xml_test_support.h"
#include "output/xml_spreadsheet_writer.h"
#include "platform/file.h"

namespace {

using writer_test::ChunkBuilder;
using writer_test::CodePage;
using writer_test::ReadFile;
using writer_test::TempDir;

size_t OpenIn(const std::string& folder) { return writer_test::DescriptorsOn(folder, true).size(); }

size_t NamesIn(const std::string& folder) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

TEST(SheetBodies, GiveEachWorksheetBackWholeAndInOrderAcrossMemoryAndFile) {
  TempDir dir;
  SheetBodies bodies(dir.path());
  std::vector<std::string> expected(3);
  // Worksheets of 2.x, 0.x and 1.x times the buffer, of pages of uneven sizes, so that the parts in the
  // file end inside a block.
  const size_t sizes[] = {2 * SheetBodies::kSpillSize + 5000, SheetBodies::kSpillSize / 3, SheetBodies::kSpillSize + 7};
  for (size_t sheet = 0; sheet < 3; ++sheet) {
    bodies.StartSheet();
    for (int page = 0; expected[sheet].size() < sizes[sheet]; ++page) {
      std::string rows = "<tr>" + std::string(1000 + page % 777, static_cast<char>('a' + (page + sheet) % 26)) + "</tr>\r\n";
      bodies.text() += rows;
      expected[sheet] += rows;
      bodies.Spill();
      ASSERT_LT(bodies.text().size(), SheetBodies::kSpillSize);
    }
  }
  ASSERT_EQ(bodies.count(), 3u);
  EXPECT_EQ(OpenIn(dir.path()), 1u);  // one file for every worksheet
  EXPECT_EQ(NamesIn(dir.path()), 0u);

  for (size_t sheet = 0; sheet < 3; ++sheet) {
    EXPECT_EQ(bodies.size(sheet), expected[sheet].size());
    for (size_t block : {size_t{1024}, size_t{65536}, size_t{4097}}) {
      std::string back;
      std::vector<size_t> pieces;
      bodies.CopyTo(sheet, [&](const char* data, size_t count) { back.append(data, count), pieces.push_back(count); },
                    block);
      EXPECT_EQ(back, expected[sheet]) << sheet << " " << block;
      for (size_t i = 0; i + 1 < pieces.size(); ++i) ASSERT_EQ(pieces[i], block) << i;
    }
    {
      platform::File out;
      out.Open(dir.Path("out.bin"), platform::File::kCreateWrite);
      bodies.AppendTo(sheet, out);
    }
    EXPECT_EQ(ReadFile(dir.Path("out.bin")), expected[sheet]) << sheet;
  }
  bodies.Clear();
  EXPECT_EQ(OpenIn(dir.path()), 0u);
}

TEST(AsciiConvertsToItself, HoldsForCodePagesThatKeepAsciiAndNotForStatefulOnes) {
  struct Case {
    unsigned codePage;
    bool keepsAscii;
  } cases[] = {{1252, true}, {65001, true}, {932, true}, {936, true},   {949, true},
               {1256, true}, {50220, false}, {65000, false}, {1200, false}, {37, false}};
  for (const Case& c : cases) EXPECT_EQ(AsciiConvertsToItself(CodePage(c.codePage)), c.keepsAscii) << c.codePage;
  EXPECT_FALSE(AsciiConvertsToItself(TextToUnicode()));
}

// A workbook many times the size of the writer's buffer: its rows wait in an unnamed file beside the
// output, never under a name, and nothing is left once the writer is gone.
TEST(SheetBodies, WritersHoldLargeWorkbooksInTheSpillFolder) {
  TempDir dir;
  const std::string spill = dir.Path("spill");
  std::filesystem::create_directory(spill);
  auto chunk = [](ChunkBuilder& builder, int chunkIndex) {
    for (int p = 0; p < 10; ++p) {
      for (int r = 0; r < 200; ++r)
        builder.Add(p, r, r % 3, "Row " + std::to_string(r) + " of page " + std::to_string(chunkIndex * 10 + p + 1));
      builder.SetRows(p, 200);
    }
  };
  {
    XmlSpreadsheetWriter xml(CodePage(1252), writer_test::Typing(false, true), 2);
    MhtWorkbookWriter mht(CodePage(1252), [](const char*, size_t) { return std::string(); }, {}, CellTyping{});
    xml.SetSpillFolder(spill);
    mht.SetSpillFolder(spill);
    for (int c = 0; c < 12; ++c) {
      ChunkBuilder builder(10);
      chunk(builder, c);
      xml.WriteRows(c * 10 + 1, false, false, 10, 3, builder.Chunk(), nullptr, builder.CellCount());
      mht.AddSheet(false, false, 10, 3, builder.Chunk(), nullptr, builder.CellCount(), false);
    }
    EXPECT_EQ(OpenIn(spill), 2u);  // one file for each writer
    EXPECT_EQ(NamesIn(spill), 0u);
    platform::File xmlFile, mhtFile;
    xmlFile.Open(dir.Path("out.xml"), platform::File::kCreateWrite);
    mhtFile.Open(dir.Path("out.mht"), platform::File::kCreateWrite);
    xml.Finish(xmlFile, false, false);
    mht.WriteArchive(mhtFile, false);
  }
  EXPECT_EQ(OpenIn(spill), 0u);
  const std::string doc = ReadFile(dir.Path("out.xml"));
  EXPECT_GT(doc.size(), 2 * SheetBodies::kSpillSize);
  EXPECT_EQ(writer_test::CountOf(doc, "<Row "), 120u * 200u);
  EXPECT_NE(doc.find(">Row 199 of page 120</Data>"), std::string::npos);
  EXPECT_EQ(writer_test::XmlLint(dir.Path("out.xml")), "");
}

}  // namespace
