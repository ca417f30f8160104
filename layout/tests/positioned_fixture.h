// Positioned-layout chunks built in code for the engine's tests. Text is measured with the fixed
// metrics (platform::NewFixedMeasurer), so every width in a test can be worked out by hand: at the
// default 50 % advance, a character of a 10-point class is 6 pixels (4.5 points) wide and a line
// 14 pixels (10 points) high.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "layout/convert_engine.h"
#include "layout/tests/engine_thrown.h"

namespace positioned {

inline std::string Div(int top, int left, const std::string& content, const std::string& attributes = "",
                       const std::string& style = "") {
  return "<div" + (attributes.empty() ? std::string() : " " + attributes) + " style=\"position:absolute; top:" +
         std::to_string(top) + "pt; left:" + std::to_string(left) + "pt" + style + "\">" + content + "</div>";
}

// A span whose text is aligned right in a box `width` points wide.
inline std::string RightSpan(int top, int left, int width, const std::string& content, const std::string& attributes = "") {
  return "<span" + (attributes.empty() ? std::string() : " " + attributes) + " style=\"position:absolute; top:" +
         std::to_string(top) + "pt; left:" + std::to_string(left) + "pt; width:" + std::to_string(width) +
         "pt; text-align:right\">" + content + "</span>";
}

// A bordered box (tenths of a point are the points given x 10).
inline std::string Box(double top, double left, double width, double height, const std::string& extra = "") {
  char text[400];
  std::snprintf(text, sizeof text,
                "<div style=\"position:absolute; top:%gpt; left:%gpt; width:%gpt; height:%gpt; border-style:solid%s\"></div>",
                top, left, width, height, extra.c_str());
  return text;
}

inline std::unique_ptr<CConvertEngine> Engine(const std::string& style = "", int advancePercent = 50,
                                              bool rightToLeft = false) {
  auto engine = std::make_unique<CConvertEngine>();
  engine->SetTextMeasurer(platform::NewFixedMeasurer(advancePercent, 115));
  std::string text = style;
  engine->Init(nullptr, REPORT_DESFORMAT_HTMLCSS, text.empty() ? nullptr : text.data(), static_cast<int>(text.size()),
               rightToLeft);
  return engine;
}

// One chunk of pages: the HTML joined, with the offset of every page.
struct Chunk {
  std::string html;
  std::vector<int32_t> offsets;
  explicit Chunk(const std::vector<std::string>& pages) {
    for (const std::string& page : pages) {
      offsets.push_back(static_cast<int32_t>(html.size()));
      html += page;
    }
  }
};

// Reads the chunk into the engine's element list (and areas, rules, filled rectangles) the way the
// entry does before its later passes.
inline void Parse(CConvertEngine& engine, Chunk& chunk) {
  engine.ResetPositionedChunk();
  engine.pageCount = static_cast<int>(chunk.offsets.size());
  engine.pageOffsets = chunk.offsets.data();
  engine.pageTops.assign(chunk.offsets.size(), 0);
  engine.rangeStart = chunk.html.data();
  engine.rangeEnd = chunk.html.data() + chunk.html.size() - 1;
  engine.textItemCount = 0;
  engine.fontNameCount = engine.fontSizeCount = 0;
  engine.colorFlag = true;
  engine.cellTextIndex = 0;
  engine.NextCellTextBuffer();
  engine.ParseHtmlCssReport();
}

inline std::vector<tagDivInfo*> Elements(const CConvertEngine& engine) {
  std::vector<tagDivInfo*> out;
  for (tagDivInfo* e = engine.elementsHead; e != nullptr; e = e->sameTopNext) out.push_back(e);
  return out;
}

inline std::string TextOf(const tagDivInfo* e) { return std::string(e->text, static_cast<size_t>(e->length)); }

// A whole entry call.
struct EntryRun {
  Chunk chunk;
  std::vector<tagOutPageInfo> pages;
  tagOutChunkInfo descriptor{};
  tagConvertChunkArgs args;
  int code = 0;
  std::string error;  // the failure's text (Go)
  bool result = false;

  EntryRun(const std::vector<std::string>& html, EngineOutput kind) : chunk(html), pages(html.size() + 1) {
    descriptor.pages = pages.data();
    args.chunk = chunk.html.data();
    args.chunkLength = static_cast<int32_t>(chunk.html.size());
    args.pageOffsets = chunk.offsets.data();
    args.pageCount = static_cast<int32_t>(chunk.offsets.size());
    args.outputKind = kind;
    args.descriptor = &descriptor;
    args.colorFlag = args.fontFlag = true;
    args.keepFirstPage = args.keepLastPage = true;
  }

  int Go(CConvertEngine& engine) {
    const EngineThrown thrown = EngineThrownBy([&] { result = engine.GetCSVOutput104(args); });
    code = thrown.code;
    error = thrown.text;
    return code;
  }

  std::string Text() const { return args.text != nullptr ? std::string(args.text, static_cast<size_t>(args.textLength)) : ""; }
};

}  // namespace positioned
