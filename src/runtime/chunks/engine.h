// The chunk engine: straight-line statements run over a chunk of rows at
// a time, beside the frame loop's per-row runner (src/runtime/frame/),
// which runs every row the chunks leave to it. Its state comes in four
// lifetimes, each a type of its own:
//   ChunkPlan     (plan.h)     what the compiler decided, once, before the
//                              first row; const from then on
//                              (FrameStep::chunk_plan, null where the step
//                              does not run in chunks);
//   ChunkBinding  (binding.h)  what the batch being run binds: rebuilt as
//                              each batch begins;
//   ChunkScratch  (scratch.h)  what the chunk being run computes: reset as
//                              each chunk begins;
//   ChunkEngine   (below)      the runner's: the three above, and what
//                              goes on from chunk to chunk (the pace) and
//                              from batch to batch (the outputs' room).
// The files by role:
//   lanes.h                     lanes, truths, buffers of lanes and the
//                               views of a slot's rows;
//   plan/                       whether a step runs in chunks, and its
//                               plan (check.h maps the files);
//   kernels/                    input columns into lanes, arithmetic,
//                               comparisons and the numeric builtins over
//                               lanes (kernels.h);
//   run/                        binding a batch, the driver of its chunks
//                               and the statements and expressions over a
//                               chunk (run.h maps the files);
//   emit/                       the rows a chunk finished, to their
//                               targets (emit.h maps the files).
// The runner enters it through FrameRunner::enter_chunk_batch() and
// FrameRunner::run_chunks() (runner.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "runtime/chunks/binding.h"
#include "runtime/chunks/plan.h"
#include "runtime/chunks/scratch.h"

namespace tarnvel::frame {
namespace [[gnu::visibility("hidden")]] chunk {  // see frame_step.h

// How the driver goes on through a batch after chunks that rows left (see
// run/hand_on.cpp): reset as each batch begins.
struct Pace {
  // With SUM statements, the rows computed at once: fewer after a row the
  // per-row path takes (each such row costs computing the chunk again),
  // twice as many after each chunk that ran to its end, up to kRows.
  int64_t span = kRows;
  // Rows before this one of the batch run row by row (after rows the
  // per-row path took every few rows), and how often that came in a row.
  int64_t row_by_row_until = 0;
  int64_t dense = 0;
  // Chunks in a row that finished no row (see hand_on()).
  int64_t stalls = 0;
};

// The texts of a dictionary's entries the output took at once (its
// decoded entries, `of`), where each is a well-formed UTF-8 text
// (`usable`); see emit/emit_columns.cpp.
struct DictionaryTexts {
  const void* of = nullptr;
  std::vector<std::string_view> texts;
  bool usable = false;
};

// The rows of a call's first chunk (see ChunkEngine::ramp).
constexpr int64_t kFirstChunkRows = 64;

struct ChunkEngine {
  const ChunkPlan* plan = nullptr;  // the step's, or null
  ChunkBinding batch;
  std::optional<ChunkScratch> scratch;  // made with the plan
  Pace pace;
  // The most rows of the call's next chunk: a few at first, twice as many
  // after each chunk, up to kRows. A step that fails or stops on its
  // first rows computes no more than a few rows past them, as the per-row
  // loop would; over a long call the ramp costs a handful of chunks.
  int64_t ramp = kFirstChunkRows;
  // Per target and output column: its buffers were given room for the
  // rest of the source (reset as a source's first batch begins; see
  // reserve_rows in emit/emit_columns.cpp).
  std::vector<std::vector<uint8_t>> reserved;
  // The last few dictionaries the output took texts from at once (decoded
  // columns stay for the whole call: an address names one dictionary).
  std::vector<DictionaryTexts> dictionary_texts;
};

}  // namespace chunk
}  // namespace tarnvel::frame
