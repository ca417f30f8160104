// Builds small engine grids in code for the output and repeated-row tests.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "layout/convert_engine.h"

struct CellSpec {
  int column;
  const char* text;        // null = a cell without text (background only when `background` is set)
  int rowSpan = 1;
  int columnSpan = 1;
  int kind = kContentText;
  COLORREF background = kNoBackground;
};

struct RowSpec {
  int page;
  int top;
  std::vector<CellSpec> cells;
};

// Owns the texts the grid points at (the engine's cells hold char*).
class GridBuilder {
 public:
  // Fills the engine's grid with `rows` over `columns` columns, each fine column its own output
  // column, every column 100 wide, and counts the cells.
  void Build(CConvertEngine& engine, int columns, int pageCount, const std::vector<RowSpec>& rows) {
    engine.gridRows = static_cast<int>(rows.size());
    engine.gridColumns = columns;
    engine.AllocRows();
    engine.AllocColumns();
    engine.AllocGrid();
    engine.pageCount = pageCount;
    engine.outColumns = columns;
    for (int c = 0; c < columns; ++c) {
      engine.columns[c].position = 100 * c;
      engine.columns[c].width = 100;
      engine.columns[c].mark = c;
    }
    for (int r = 0; r < engine.gridRows; ++r) {
      engine.rows[r].pageIndex = rows[r].page;
      engine.rows[r].top = rows[r].top;
      for (int c = 0; c < columns; ++c) engine.Cell(r, c)->target = -1;
      for (const CellSpec& spec : rows[r].cells) {
        tagGridCellInfo* cell = engine.Cell(r, spec.column);
        cell->state = kCellStart;
        if (spec.text != nullptr) {
          texts_.emplace_back(spec.text);
          texts_.back().push_back('\0');
          cell->text = texts_.back().data();
          cell->length = spec.kind == kContentPlaceHolder ? 0 : static_cast<int>(texts_.back().size() - 1);
        }
        cell->target = spec.column;
        cell->rowSpan = spec.rowSpan;
        cell->columnSpan = static_cast<int16_t>(spec.columnSpan);
        cell->contentKind = spec.kind;
        cell->background = spec.background;
        cell->fontSize = 10;
        cell->width = 100 * spec.columnSpan;
      }
    }
    engine.CountRowCells();
    engine.CountColumnCells();
  }

 private:
  std::deque<std::string> texts_;
};
