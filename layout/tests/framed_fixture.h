// Framed tables built in code for the framed-area layout's tests, on top of the positioned fixtures
// (fixed metrics: a character of the built-in 10-point class is 4.5 points wide, a line 10 points
// high, its vertical centre 5.2 points below its top).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "layout/tests/positioned_fixture.h"

namespace framed {

// A table drawn cell by cell, every cell a bordered box, as report servers draw them. rows[r][c] is
// the text of a cell, put 2 points inside it; "=" makes the cell part of the box on its left, "^"
// part of the box above (merged cells). Positions and sizes in points.
inline std::string Table(int top, double left, const std::vector<int>& widths, int height,
                         const std::vector<std::vector<std::string>>& rows) {
  std::string out;
  std::vector<double> xs{left};
  for (int w : widths) xs.push_back(xs.back() + w);
  const int rowCount = static_cast<int>(rows.size()), columnCount = static_cast<int>(widths.size());
  auto at = [&](int r, int c) -> std::string {
    return c < static_cast<int>(rows[static_cast<size_t>(r)].size()) ? rows[static_cast<size_t>(r)][static_cast<size_t>(c)] : "";
  };
  for (int r = 0; r < rowCount; ++r) {
    for (int c = 0; c < columnCount; ++c) {
      const std::string text = at(r, c);
      if (text == "=" || text == "^") continue;
      int right = c + 1, bottom = r + 1;
      while (right < columnCount && at(r, right) == "=") ++right;
      while (bottom < rowCount && at(bottom, c) == "^") ++bottom;
      out += positioned::Box(top + height * r, xs[static_cast<size_t>(c)], xs[static_cast<size_t>(right)] - xs[static_cast<size_t>(c)],
                             height * (bottom - r));
      if (!text.empty()) out += positioned::Div(top + height * r + 2, static_cast<int>(xs[static_cast<size_t>(c)]) + 2, text);
    }
  }
  return out;
}

// The records of a cell output, one line each: page, row, column, spans, framed byte, alignment and
// text.
inline std::string Records(const positioned::EntryRun& run) {
  std::string out;
  for (int i = 0; i < run.args.cellCount; ++i) {
    const tagOutCellInfo& c = run.args.cells[i];
    char line[120];
    std::snprintf(line, sizeof line, "p%d r%d c%d %dx%d%s%s |", c.pageIndex, c.row, c.column, c.rowSpan, c.columnSpan,
                  c.framed ? " framed" : "", c.alignment == kAlignRight ? " right" : "");
    out += line;
    if (c.text != nullptr) out.append(c.text, static_cast<size_t>(c.length));
    out += "\n";
  }
  return out;
}

// The invariants of every framed-area output: records inside the output grid, grouped by page in
// page order, page entries counting them; every framed text exactly once.
inline void ExpectSoundRecords(const positioned::EntryRun& run, const CConvertEngine& engine,
                               const std::vector<std::string>& framedTexts) {
  const int columns = run.args.columnCount;
  int previousPage = 0;
  std::vector<int> perPage(static_cast<size_t>(run.args.pageCount), 0);
  std::multiset<std::string> seen;
  for (int i = 0; i < run.args.cellCount; ++i) {
    const tagOutCellInfo& c = run.args.cells[i];
    EXPECT_GE(c.row, 0) << i;
    EXPECT_GE(c.column, 0) << i;
    EXPECT_LE(c.column + c.columnSpan, columns) << i;
    EXPECT_GE(c.rowSpan, 1) << i;
    EXPECT_GE(c.pageIndex, previousPage) << "records grouped by page";
    ASSERT_LT(c.pageIndex, run.args.pageCount);
    previousPage = c.pageIndex;
    ++perPage[static_cast<size_t>(c.pageIndex)];
    if (c.framed && c.text != nullptr && c.length > 0) seen.insert(std::string(c.text, static_cast<size_t>(c.length)));
  }
  for (int p = 0; p < run.args.pageCount; ++p) EXPECT_EQ(run.pages[static_cast<size_t>(p)].cellCount, perPage[static_cast<size_t>(p)]) << p;
  for (const std::string& text : framedTexts) EXPECT_EQ(seen.count(text), 1u) << text;
  EXPECT_EQ(engine.engine102Dropped, 0);
}

// Whether the texts appear in this order in `text`.
inline bool InOrder(const std::string& text, const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const std::string& part : parts) {
    at = text.find(part, at);
    if (at == std::string::npos) return false;
    at += part.size();
  }
  return true;
}

}  // namespace framed
