#include "report_renderer/line_block.h"

#include <algorithm>
#include <cstdint>

#include "report_renderer/display_text.h"
#include "unicode/unicode_text.h"

namespace tarnvel::report {

namespace {

constexpr char32_t kBlank = U' ';
constexpr char32_t kHorizontal = U'─';
constexpr char32_t kVertical = U'│';
constexpr char32_t kGapVertical = U'┆';
constexpr char32_t kDownRight = U'╭';
constexpr char32_t kUpRight = U'╰';
constexpr char32_t kUpDownRight = U'├';
constexpr char32_t kUpLeft = U'┘';
constexpr char32_t kAnchor = U'┬';
constexpr char32_t kArrow = U'▶';

// One row of drawing cells. Lines are laid down so that where a horizontal
// line meets a vertical one the vertical stays whole and the horizontal
// leaves a gap: verticals are put first, and horizontals only fill blanks.
class Row {
 public:
  explicit Row(size_t width) : cells_(width, kBlank) {}

  void clear() {
    std::fill(cells_.begin(), cells_.begin() + static_cast<std::ptrdiff_t>(used_), kBlank);
    used_ = 0;
  }
  size_t width() const { return cells_.size(); }
  size_t used() const { return used_; }
  char32_t at(size_t col) const { return cells_[col]; }

  void put(size_t col, char32_t glyph) {
    if (col >= cells_.size()) return;
    cells_[col] = glyph;
    used_ = std::max(used_, col + 1);
  }
  // Horizontal line over the blank cells of [from, to).
  void horizontal(size_t from, size_t to) {
    to = std::min(to, cells_.size());
    for (size_t col = from; col < to; ++col) {
      if (cells_[col] == kBlank) cells_[col] = kHorizontal;
    }
    if (from < to) used_ = std::max(used_, to);
  }
  // Overwrites [from, to) with a horizontal line (underlines).
  void underline(size_t from, size_t to) {
    to = std::min(to, cells_.size());
    for (size_t col = from; col < to; ++col) cells_[col] = kHorizontal;
    if (from < to) used_ = std::max(used_, to);
  }

  // Writes cells [0, count) with the label style; blanks stay plain.
  void write(StyledLine& line, size_t count) const {
    for (size_t col = 0; col < count; ++col) line.add(Style::Label, cells_[col]);
  }

 private:
  std::vector<char32_t> cells_;
  size_t used_ = 0;
};

// A label on this line only, in display columns of the text.
struct Single {
  const PlacedLabel* label = nullptr;
  size_t begin = 0;
  size_t end = 0;
  size_t anchor = 0;
  size_t width() const { return end - begin; }
};

class BlockDrawer {
 public:
  BlockDrawer(const ReportFrame& frame, const BlockLine& line, const std::vector<const PlacedLabel*>& slot_owners,
              std::string& out)
      : frame_(frame),
        line_(line),
        owners_(slot_owners),
        out_(out),
        margin_(margin_width(frame.slot_count)),
        active_(frame.slot_count, false) {
    // A slot is drawn from the top of the block when its label began on an
    // earlier line; a label that begins here joins the margin at its arrow.
    for (size_t slot = 0; slot < owners_.size(); ++slot)
      active_[slot] = owners_[slot] != nullptr && owners_[slot]->first_line < line_.number;
  }

  Status draw(const std::vector<const PlacedLabel*>& singles, const std::vector<const PlacedLabel*>& starts,
              const std::vector<const PlacedLabel*>& ends) {
    collect_singles(singles);
    choose_inline(starts, ends);

    size_t max_end = margin_;
    for (const Single& single : singles_) max_end = std::max(max_end, margin_ + single.end);
    for (const PlacedLabel* label : ends)
      if (label != inline_) max_end = std::max(max_end, margin_ + label->last_cell.col + 1);
    for (const PlacedLabel* label : starts)
      if (label != inline_) max_end = std::max(max_end, margin_ + label->first_cell.col + 1);
    grid_width_ = max_end + 2;
    if (grid_width_ > kMaxRowWidth || line_.measure.width > kMaxRowWidth)
      return fail("report line too wide to draw");

    Row row(grid_width_);
    draw_source_row();
    if (!singles_.empty()) TV_TRY_STATUS(draw_underlines(row));
    TV_TRY_STATUS(draw_single_messages(row));

    std::vector<const PlacedLabel*> ending(ends);
    std::sort(ending.begin(), ending.end(), [](auto* a, auto* b) { return a->slot > b->slot; });
    for (const PlacedLabel* label : ending) TV_TRY_STATUS(draw_end(row, label));

    std::vector<const PlacedLabel*> starting(starts);
    std::sort(starting.begin(), starting.end(), [](auto* a, auto* b) { return a->slot < b->slot; });
    for (const PlacedLabel* label : starting) {
      if (label == inline_) continue;
      row.clear();
      put_margin(row);
      const size_t col = slot_col(label->slot);
      const size_t target = margin_ + label->first_cell.col;
      row.horizontal(col + 1, target);
      row.put(target, kUpLeft);
      row.put(col, kDownRight);
      TV_TRY_STATUS(emit(row, nullptr));
      active_[label->slot] = true;
    }
    return ok_status();
  }

 private:
  static size_t slot_col(size_t slot) { return 2 * slot; }

  void collect_singles(const std::vector<const PlacedLabel*>& singles) {
    for (const PlacedLabel* label : singles) {
      Single single;
      single.label = label;
      single.begin = label->first_cell.col;
      single.end = std::max(label->last_cell.col + label->last_cell.width, single.begin + 1);
      single.anchor = single.begin + (single.end - single.begin - 1) / 2;  // middle of the range
      singles_.push_back(single);
    }
  }

  // At most one label's start or end is drawn as an arrow on the source line
  // itself: one that starts before the line's first visible character or ends
  // after its last. The others get pointer rows under the line. Of the
  // candidates, the one whose arrow crosses the fewest margin lines wins.
  void choose_inline(const std::vector<const PlacedLabel*>& starts, const std::vector<const PlacedLabel*>& ends) {
    const LineMeasure& measure = line_.measure;
    auto active_right_of = [&](size_t slot) {
      size_t count = 0;
      for (size_t other = slot + 1; other < active_.size(); ++other) count += active_[other] ? 1 : 0;
      return count;
    };
    size_t best_cost = SIZE_MAX;
    for (const PlacedLabel* label : ends) {
      const bool at_line_end = !measure.has_solid || label->last_char >= measure.last_solid;
      if (!at_line_end) continue;
      // Ends are drawn rightmost slot first, so only the lines still to the
      // right at the source row are crossed.
      const size_t cost = active_right_of(label->slot);
      if (cost < best_cost || (cost == best_cost && label->slot > inline_->slot)) {
        best_cost = cost;
        inline_ = label;
        inline_is_end_ = true;
      }
    }
    for (const PlacedLabel* label : starts) {
      if (label->first_char > measure.first_solid) continue;
      // Besides the lines to its right, an arrow on the line puts a margin
      // line under it that every pointer row from a slot to its left crosses.
      size_t cost = active_right_of(label->slot);
      for (const PlacedLabel* other : starts) cost += other->slot < label->slot ? 1 : 0;
      for (const PlacedLabel* other : ends) cost += other->slot < label->slot ? 1 : 0;
      if (cost < best_cost || (cost == best_cost && !inline_is_end_ && label->slot < inline_->slot)) {
        best_cost = cost;
        inline_ = label;
        inline_is_end_ = false;
      }
    }
  }

  void put_margin(Row& row) const {
    for (size_t slot = 0; slot < active_.size(); ++slot)
      if (active_[slot]) row.put(slot_col(slot), kVertical);
  }

  bool over_budget() const { return out_.size() - frame_.out_start > kMaxReportBytes; }

  // Writes an annotation row, with a message line after its cells if given.
  Status emit(const Row& row, const std::string* message) {
    StyledLine styled(out_, frame_.kind);
    write_gutter(styled, frame_, nullptr, kVertical);
    if (message != nullptr && !message->empty()) {
      styled.add(Style::Plain, " ");
      row.write(styled, row.width());
      styled.add(Style::Plain, " ");
      styled.add(Style::Plain, *message);
    } else if (row.used() > 0) {
      styled.add(Style::Plain, " ");
      row.write(styled, row.used());
    }
    styled.end_line();
    return over_budget() ? fail("report too large to draw") : ok_status();
  }

  void draw_source_row() {
    Row margin(margin_);
    put_margin(margin);
    if (inline_ != nullptr) {
      const size_t col = slot_col(inline_->slot);
      margin.horizontal(col + 1, margin_ - 2);
      margin.put(margin_ - 2, kArrow);
      margin.put(col, inline_is_end_ ? (inline_->has_message() ? kUpDownRight : kUpRight) : kDownRight);
      active_[inline_->slot] = !inline_is_end_ || inline_->has_message();
    }

    StyledLine styled(out_, frame_.kind);
    const size_t number = line_.number + 1;
    write_gutter(styled, frame_, &number, kVertical);
    if (line_.visible.empty()) {
      if (margin.used() > 0) {
        styled.add(Style::Plain, " ");
        margin.write(styled, margin.used());
      }
      styled.end_line();
      return;
    }
    styled.add(Style::Plain, " ");
    margin.write(styled, margin_);

    // The characters under this line's labels take the label colour.
    std::vector<std::pair<uint64_t, uint64_t>> marked;
    for (const Single& single : singles_) marked.emplace_back(single.label->first_char, single.label->last_char);
    std::sort(marked.begin(), marked.end());
    size_t next_mark = 0;
    std::string shown;
    size_t col = 0;
    size_t pos = 0;
    uint64_t index = 0;
    while (pos < line_.visible.size()) {
      const char32_t c = unicode::decode_next(line_.visible, pos);
      while (next_mark < marked.size() && marked[next_mark].second < index) ++next_mark;
      const bool is_marked = next_mark < marked.size() && marked[next_mark].first <= index;
      shown.clear();
      col += append_shown(shown, c, col);
      styled.add(is_marked ? Style::Label : Style::Plain, shown);
      ++index;
    }
    styled.end_line();
  }

  Status draw_underlines(Row& row) {
    row.clear();
    put_margin(row);
    std::vector<const Single*> by_width;
    for (const Single& single : singles_) by_width.push_back(&single);
    // Wider labels first, so a label inside another stays visible on top.
    std::stable_sort(by_width.begin(), by_width.end(), [](auto* a, auto* b) { return a->width() > b->width(); });
    for (const Single* single : by_width) row.underline(margin_ + single->begin, margin_ + single->end);
    for (const Single* single : by_width)
      if (single->label->has_message()) row.put(margin_ + single->anchor, kAnchor);
    return emit(row, nullptr);
  }

  // One message row per label, the rightmost anchor first, so that each
  // connector runs right past anchors that are already done and no lines
  // cross.
  Status draw_single_messages(Row& row) {
    std::vector<const Single*> order;
    for (const Single& single : singles_)
      if (single.label->has_message()) order.push_back(&single);
    std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) {
      if (a->anchor != b->anchor) return a->anchor > b->anchor;
      if (a->width() != b->width()) return a->width() < b->width();
      return a->label->order < b->label->order;
    });
    for (size_t i = 0; i < order.size(); ++i) {
      const std::vector<std::string>& message = order[i]->label->message;
      for (size_t part = 0; part < message.size(); ++part) {
        row.clear();
        put_margin(row);
        for (size_t j = i + 1; j < order.size(); ++j) row.put(margin_ + order[j]->anchor, kVertical);
        if (part == 0) {
          const size_t col = margin_ + order[i]->anchor;
          const char32_t corner = row.at(col) == kVertical ? kUpDownRight : kUpRight;
          row.horizontal(col + 1, grid_width_);
          row.put(col, corner);
        }
        TV_TRY_STATUS(emit(row, &message[part]));
      }
    }
    return ok_status();
  }

  Status draw_end(Row& row, const PlacedLabel* label) {
    const size_t col = slot_col(label->slot);
    if (label != inline_) {
      row.clear();
      put_margin(row);
      const size_t target = margin_ + label->last_cell.col;
      row.horizontal(col + 1, target);
      row.put(target, kUpLeft);
      row.put(col, label->has_message() ? kUpDownRight : kUpRight);
      TV_TRY_STATUS(emit(row, nullptr));
      active_[label->slot] = label->has_message();
    }
    for (size_t part = 0; part < label->message.size(); ++part) {
      row.clear();
      put_margin(row);
      if (part == 0) {
        row.horizontal(col + 1, grid_width_);
        row.put(col, kUpRight);
        active_[label->slot] = false;
      }
      TV_TRY_STATUS(emit(row, &label->message[part]));
    }
    return ok_status();
  }

  const ReportFrame& frame_;
  const BlockLine& line_;
  const std::vector<const PlacedLabel*>& owners_;
  std::string& out_;
  const size_t margin_;
  std::vector<bool> active_;
  std::vector<Single> singles_;
  const PlacedLabel* inline_ = nullptr;
  bool inline_is_end_ = false;
  size_t grid_width_ = 0;
};

}  // namespace

size_t margin_width(size_t slot_count) { return slot_count == 0 ? 0 : 2 * slot_count + 2; }

void write_gutter(StyledLine& line, const ReportFrame& frame, const size_t* line_number, char32_t bar) {
  std::string gutter(frame.gutter_width + 2, ' ');
  if (line_number != nullptr) {
    const std::string number = std::to_string(*line_number);
    gutter.replace(1 + frame.gutter_width - std::min(number.size(), frame.gutter_width), number.size(), number);
  }
  line.add(Style::Frame, gutter);
  line.add(Style::Frame, bar);
}

Status draw_line_block(const ReportFrame& frame, const BlockLine& line, const std::vector<const PlacedLabel*>& singles,
                       const std::vector<const PlacedLabel*>& starts, const std::vector<const PlacedLabel*>& ends,
                       const std::vector<const PlacedLabel*>& slot_owners, std::string& out) {
  BlockDrawer drawer(frame, line, slot_owners, out);
  return drawer.draw(singles, starts, ends);
}

void draw_gap_row(const ReportFrame& frame, const std::vector<const PlacedLabel*>& slot_owners, std::string& out) {
  StyledLine styled(out, frame.kind);
  write_gutter(styled, frame, nullptr, kGapVertical);
  size_t last = 0;
  bool any = false;
  for (size_t slot = 0; slot < slot_owners.size(); ++slot) {
    if (slot_owners[slot] != nullptr) {
      last = slot;
      any = true;
    }
  }
  if (any) {
    styled.add(Style::Plain, " ");
    for (size_t slot = 0; slot <= last; ++slot) {
      styled.add(Style::Label, slot_owners[slot] != nullptr ? kGapVertical : kBlank);
      if (slot < last) styled.add(Style::Plain, " ");
    }
  }
  styled.end_line();
}

}  // namespace tarnvel::report
