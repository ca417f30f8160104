// ContainerStack: the divs around a point of a scan through a report whose containers place their
// children (CReportBook::containers_relative). The reader's paging and preview and the layout
// engine's element scan keep one each; the scan decides which tags open and close a div, and with
// which place.
//
// Every div opened and not yet closed counts in the depth; the positioned ones also keep their place
// on the page (summed with the positioned divs around them), innermost last. Nesting deeper than
// kMaxPlaced positioned divs adds nothing more: such a div counts in the depth only.

#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "reader/report_book.h"

class ContainerStack {
 public:
  static constexpr size_t kMaxPlaced = 256;

  // Starts inside the divs open at a page's start.
  void Start(int depth, const tagContainerPlace* places, int count) {
    depth_ = std::max(depth, 0);
    placed_.assign(places, places + count);
  }
  // Starts inside the divs open at the start of `page` (from 1) of `book`.
  void Start(const CReportBook& book, int page) {
    const tagContainerPlace* places = nullptr;
    int count = 0;
    const int depth = book.PagePlaces(page, &places, &count);
    Start(depth, places, count);
  }

  // The place on the page of the innermost positioned div around the point; 0 outside them all.
  int Top() const { return placed_.empty() ? 0 : placed_.back().top; }
  int Left() const { return placed_.empty() ? 0 : placed_.back().left; }
  bool Inside() const { return !placed_.empty(); }
  int depth() const { return depth_; }
  const std::vector<tagContainerPlace>& placed() const { return placed_; }

  // Enters a div; a positioned one at `top`, `left` on the page (already summed with Top(), Left()).
  void Open(bool positioned, int top, int left) {
    ++depth_;
    if (positioned && placed_.size() < kMaxPlaced) placed_.push_back({depth_, top, left});
  }
  // Leaves the innermost div; nothing when the point is outside every div.
  void Close() {
    if (depth_ == 0) return;
    if (!placed_.empty() && placed_.back().depth == depth_) placed_.pop_back();
    --depth_;
  }

 private:
  std::vector<tagContainerPlace> placed_;
  int depth_ = 0;
};
