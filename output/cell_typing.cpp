/*
 * Settles a report's number and date conventions from its raw bytes, and types single cell texts
 * under them. Feed cuts the stream into tags and the texts between them, EndText examines each
 * finished text, and DecideCellTyping joins the scan's findings with the caller's switches into
 * the CellTyping that TypeCell obeys. Scan state outlives a Feed call, so a block may end inside a
 * tag or a text; Finish closes a page before the next is fed.
 */
#include "output/cell_typing.h"

#include <cstring>
#include <initializer_list>

#include "common/text_scan.h"

namespace {

bool IsDateByte(char c) { return (c >= '0' && c <= '9') || c == '/'; }

// The length of the non-breaking space reference at text[i] ("&nbsp;" or "&#160;"), else 0.
size_t NbspAt(const char* text, size_t i, size_t length) {
  // Both spellings are six bytes long, the length by which the trailing trim in EndText steps
  // back.
  for (const char* name : {"&nbsp;", "&#160;"}) {
    const size_t n = std::strlen(name);
    if (length - i >= n && std::memcmp(text + i, name, n) == 0) return n;
  }
  return 0;
}

}  // namespace

void TypeCell(CellTypeDetector& detector, const CellTyping& typing, const char* text, size_t length,
              CellTypeResult* result) {
  result->Clear();
  if (text != nullptr && length > 0 && length < 256 && (typing.formatdetect || !typing.ignnum)) {
    detector.Detect(text, static_cast<int32_t>(length), result);
    const bool date = result->done && result->type == CellTypeResult::kDate && result->value[0] != '\0';
    const bool number = result->done && result->type == CellTypeResult::kNumber && result->value[0] != '\0';
    if ((date && typing.formatdetect) || (number && !typing.ignnum)) return;
  }
  // Drops what the detector left behind, such as the value and format of a number refused by
  // ignnum, so a string carries neither.
  result->Clear();
  result->done = true;
}

void ConventionScan::Feed(const char* data, size_t length) {
  const char* p = data;
  const char* const end = data + length;
  while (p < end) {
    if (inTag_) {
      const void* gt = std::memchr(p, '>', static_cast<size_t>(end - p));
      // The tag goes on in the next block, so inTag_ stays set.
      if (gt == nullptr) return;
      inTag_ = false;
      p = static_cast<const char*>(gt) + 1;
      continue;
    }
    const void* lt = std::memchr(p, '<', static_cast<size_t>(end - p));
    const char* stop = lt != nullptr ? static_cast<const char*>(lt) : end;
    const size_t n = static_cast<size_t>(stop - p);
    if (textLength_ + n <= kMaxText) {
      std::memcpy(text_ + textLength_, p, n);
      textLength_ += n;
    } else {
      // With 200 bytes held, 100 more would make 300: nothing is copied, and the flag spoils the
      // whole text until it ends, even if later pieces would fit.
      textTooLong_ = true;
    }
    if (lt == nullptr) return;
    EndText();
    inTag_ = true;
    p = stop + 1;
  }
}

void ConventionScan::Finish() {
  if (!inTag_) EndText();
  inTag_ = false;
  textLength_ = 0;
  textTooLong_ = false;
}

void ConventionScan::EndText() {
  const size_t length = textLength_;
  const bool tooLong = textTooLong_;
  // Cleared before the first return, so the next text starts empty whatever becomes of this one.
  textLength_ = 0;
  textTooLong_ = false;
  if (tooLong || length == 0) return;
  // A date may stand among other words: each run of digits and '/' is looked at.
  if (dateOrder_ == 0 && std::memchr(text_, '/', length) != nullptr) {
    for (size_t i = 0; i < length && dateOrder_ == 0;) {
      if (!IsDateByte(text_[i])) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < length && IsDateByte(text_[j])) ++j;
      // In "paid 13/02/2024" the run is "13/02/2024", where 13 can only be a day: order 2. A
      // longer run is passed over whole, not cut to fit.
      if (j - i <= kMaxWord) {
        dateOrder_ = CellTypeDetector::DecisiveDateOrder(text_ + i, static_cast<int32_t>(j - i));
      }
      i = j;
    }
  }
  // A number is the whole text, blanks and non-breaking spaces around it left out; only one with a
  // separator can settle anything.
  if (numberStyle_ != 0 || (std::memchr(text_, ',', length) == nullptr && std::memchr(text_, '.', length) == nullptr)) {
    return;
  }
  size_t first = 0, last = length;
  for (;;) {
    if (first < last && IsBlankOrTab(text_[first])) {
      ++first;
    } else if (const size_t n = first < last ? NbspAt(text_, first, last) : 0; n > 0) {
      first += n;
    } else {
      break;
    }
  }
  for (;;) {
    if (last > first && IsBlankOrTab(text_[last - 1])) {
      --last;
    } else if (last - first >= 6 && (std::memcmp(text_ + last - 6, "&nbsp;", 6) == 0 ||
                                     std::memcmp(text_ + last - 6, "&#160;", 6) == 0)) {
      last -= 6;
    } else {
      break;
    }
  }
  if (last > first) {
    numberStyle_ = CellTypeDetector::DecisiveNumberStyle(text_ + first, static_cast<int32_t>(last - first), signs_);
  }
}

// Neither convention comes out as 0, so a detector preset from the result has nothing left to
// learn, and a cell's type does not depend on the cells before it.
CellTyping DecideCellTyping(DecimalSeparator spaishnumfmt, const ConventionScan& scan, bool ignnum, bool formatdetect) {
  CellTyping typing;
  if (spaishnumfmt == DecimalSeparator::kComma) {
    typing.numberStyle = 1;
  } else if (spaishnumfmt == DecimalSeparator::kPoint) {
    typing.numberStyle = 2;
  } else {
    typing.numberStyle = scan.numberStyle() != 0 ? scan.numberStyle() : 2;
  }
  typing.dateOrder = scan.dateOrder() != 0 ? scan.dateOrder() : 1;
  typing.ignnum = ignnum;
  typing.formatdetect = formatdetect;
  typing.currencySigns = scan.currencySigns();
  return typing;
}
