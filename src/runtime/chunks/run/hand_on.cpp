// Where the chunks go on after a row that the per-row path takes, in a
// step whose rows carry values to the rows after them (run.h): the rows
// of the chunk after that row started from values it had not left yet,
// so the chunk ends at it and is computed again after it. Writes the
// driver's pace and the end of the chunk's rows.
#include <algorithm>

#include "runtime/chunks/run/run.h"

namespace tarnvel::frame::chunk {

// After the chunk's rows [first, next) went to their targets, with SUM
// statements, RETAIN names or lag() queues. Where row `next` of the chunk
// is the per-row path's, the chunk's rows after it went on without it:
// the chunk ends at that row, and is computed again after it from the
// totals it leaves, over twice the rows it just finished (at least
// kLeastSpan), so that rows the per-row path takes in quick succession do
// not each cost a whole chunk; a chunk finished to its end doubles the
// span. A chunk that finished no row at all (its first row is the per-row
// path's: a value it starts from that no lane holds) is the same as one
// that finished few: the rows after it run row by row for a stretch that
// doubles each time, so that no row is computed in chunks more than a few
// times over.
void hand_on(Pace& pace, ChunkScratch& scratch, int64_t first, int64_t next) {
  constexpr int64_t kLeastSpan = 64;
  constexpr int64_t kDenseRows = 8;
  if (next < scratch.end) {
    // One chunk that finished no row may just have met an edge (a batch's
    // first row whose BY neighbour is in another batch): the next one
    // starts right after it. Two in a row mean the rows start from values
    // the chunks cannot hold: the next rows run row by row.
    pace.stalls = next > first ? 0 : pace.stalls + 1;
    if (next > first || pace.stalls > 1) {
      pace.span = std::clamp<int64_t>(2 * (next - first), kLeastSpan, kRows);
      // Rows the per-row path takes every few rows would each cost a
      // chunk: the rows after such a one run row by row for a while,
      // longer each time it comes again, up to a chunk's rows.
      if (next - first < kDenseRows) {
        pace.dense = std::min<int64_t>(pace.dense + 1, 8);
        pace.row_by_row_until = next + 1 + (kDenseRows << pace.dense);
      } else {
        pace.dense = 0;
      }
    }
    scratch.end = next + 1;
  } else {
    pace.span = std::min<int64_t>(2 * pace.span, kRows);
    pace.dense = 0;
    pace.stalls = 0;
  }
}

}  // namespace tarnvel::frame::chunk
