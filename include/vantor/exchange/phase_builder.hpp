// The phase program builder: many transfers placed in one exchange phase, one validated program
// per tile.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vantor/exchange/error.hpp"
#include "vantor/exchange/multicast_plan.hpp"
#include "vantor/exchange/phase_search.hpp"
#include "vantor/exchange/schedule.hpp"

namespace vantor::exchange {

// The programs of a finished phase.
struct PhasePrograms {
  // One entry per tile: its program, absent when nothing was placed on the tile.
  std::vector<std::optional<std::vector<std::uint32_t>>> programs;
  // Each tile schedule's event horizon (0 for untouched tiles).
  std::vector<std::uint32_t> tile_event_cycles;
  // The phase horizon: the largest tile horizon, 0 when there are no tiles.
  std::uint32_t event_cycles = 0;
  friend bool operator==(const PhasePrograms&, const PhasePrograms&) = default;
};

// Which rule of the builder's search last raised a transfer's earliest offset: none (the offset
// asked for fits), the source's outgoing port (a message, a receive control at the send's first
// cycles or a reservation there), a reserved pair tile not yet done, a receiver's incoming stream
// (the previous receive, a control or a reservation there), or a SENDPICP alignment step.
enum class OffsetLimit : std::uint8_t {
  None = 0,
  SenderPort = 1,
  ReservedTile = 2,
  ReceiverStream = 3,
  Alignment = 4
};

// The last raise of an offset search: the rule and the tile whose rule it is (the source for
// an alignment step; 0 for None). The tile refuses every offset between the previous value and
// the result, the offset just before the result among them.
struct OffsetRaise {
  OffsetLimit limit = OffsetLimit::None;
  std::uint16_t tile = 0;
  friend bool operator==(const OffsetRaise&, const OffsetRaise&) = default;
};

// One transfer as the builder is asked about it: the tile that sends, the tiles reserved for it
// (they neither send nor receive while it runs), the receivers in the order of the plan's
// receiver rows, the plan, and the words it moves. It views the caller's tiles and plan, which
// must outlive it.
struct TransferRequest {
  std::uint16_t source = 0;
  std::span<const std::uint16_t> reserved_tiles;
  std::span<const std::uint16_t> receivers;
  const MulticastPlan& plan;
  std::uint32_t words = 0;
};

// How a builder searches and places transfers; defined inside the library.
class PhaseSearchStrategy;

// Makes the builders of the library's own compiler; defined inside the library.
class PhaseBuilderAccess;

// Places transfers one after another on the tiles of one phase. Every placement is all or
// nothing: a failed append leaves the builder exactly as it was.
class PhaseProgramBuilder {
 public:
  // A builder with `tile_count` empty tile schedules, searching the Fast way.
  explicit PhaseProgramBuilder(std::uint16_t tile_count);
  // The same builder, searching and checking placements the `search` way (the results are the
  // same either way; Fast keeps an index of every tile to find them sooner).
  PhaseProgramBuilder(std::uint16_t tile_count, PhaseSearch search);
  ~PhaseProgramBuilder();
  PhaseProgramBuilder(const PhaseProgramBuilder& other);
  PhaseProgramBuilder& operator=(const PhaseProgramBuilder& other);
  PhaseProgramBuilder(PhaseProgramBuilder&&) noexcept;
  PhaseProgramBuilder& operator=(PhaseProgramBuilder&&) noexcept;

  // How this builder searches.
  PhaseSearch search() const { return search_; }

  // The schedule of every tile, indexed by tile. (A builder that the library's compiler makes
  // for itself keeps each tile's messages and receive events only in its search index: its
  // schedules hold the stream, reservations and horizon alone.)
  const std::vector<TileProgramSchedule>& tile_states() const { return tile_states_; }

  // Every transfer operation first checks, in this order: as many receivers as plan receiver
  // rows ("receiver row count"); `words` equal to what the plan's sender row sends, one word
  // (for a paired 64-bit plan one 64-bit item) per payload cycle, else
  // "transfer words do not match the plan"; the source below the tile count (Tile(source)).
  //
  // The earliest offset >= `requested` at which the transfer fits on the source, the reserved
  // tiles (everything on them finished) and every receiver, and every affected program can be
  // encoded. Fails with the checks above, Tile(tile), "receive offset overflow" or the first
  // error of the tile searches and program builds other than "SENDPICP instruction alignment".
  // When `why` is given, it is left holding what last raised the offset above `requested` (both
  // searches leave the same); it is unspecified when the search fails.
  Result<std::uint32_t> earliest_transfer_offset(const TransferRequest& request,
                                                 std::uint32_t requested,
                                                 OffsetRaise* why = nullptr) const;

  // Records the transfer at `schedule_offset` and returns its timing; each reserved tile is
  // reserved from `schedule_offset` to the sender row's horizon, and neither sends nor receives
  // then, whatever is placed later. Fails with the errors of transfer_timing_at, DuplicateTile
  // for a reserved tile used twice, "overlapping tile reservation" for a reserved tile whose
  // horizon lies past `schedule_offset`, the tiles' append errors, or the first error met
  // building the affected programs; the builder is then unchanged.
  Result<PhaseTransferTiming> append_transfer_at(const TransferRequest& request,
                                                 std::uint32_t schedule_offset);

  // The timing of the transfer at `schedule_offset` without recording it (its reserved tiles
  // play no part); fails with the checks above, Tile(tile), DuplicateTile (a receiver equal to
  // the source) or the errors of the row analyses.
  Result<PhaseTransferTiming> transfer_timing_at(const TransferRequest& request,
                                                 std::uint32_t schedule_offset) const;

  // Succeeds when the source's and every receiver's program can still be built with the
  // transfer at `schedule_offset` (its reserved tiles play no part); fails with the checks
  // above, Tile(tile) or the first append or build error. Changes nothing.
  Result<void> transfer_is_encodable_at(const TransferRequest& request,
                                        std::uint32_t schedule_offset) const;

  // The same operations with the request's fields passed one by one, as the Python module and
  // older callers pass them.
  Result<std::uint32_t> earliest_transfer_offset(std::uint16_t source,
                                                 std::span<const std::uint16_t> reserved_tiles,
                                                 std::span<const std::uint16_t> receivers,
                                                 const MulticastPlan& plan, std::uint32_t words,
                                                 std::uint32_t requested) const {
    return earliest_transfer_offset({source, reserved_tiles, receivers, plan, words}, requested);
  }
  // As above, leaving in `why` what last raised the offset.
  Result<std::uint32_t> earliest_transfer_offset(std::uint16_t source,
                                                 std::span<const std::uint16_t> reserved_tiles,
                                                 std::span<const std::uint16_t> receivers,
                                                 const MulticastPlan& plan, std::uint32_t words,
                                                 std::uint32_t requested, OffsetRaise& why) const {
    return earliest_transfer_offset({source, reserved_tiles, receivers, plan, words}, requested,
                                    &why);
  }
  // append_transfer_at of the request {source, reserved_tiles, receivers, plan, words}.
  Result<PhaseTransferTiming> append_transfer_at(std::uint16_t source,
                                                 std::span<const std::uint16_t> reserved_tiles,
                                                 std::span<const std::uint16_t> receivers,
                                                 const MulticastPlan& plan,
                                                 std::uint32_t schedule_offset,
                                                 std::uint32_t words) {
    return append_transfer_at({source, reserved_tiles, receivers, plan, words}, schedule_offset);
  }
  // transfer_timing_at of the request {source, none reserved, receivers, plan, words}.
  Result<PhaseTransferTiming> transfer_timing_at(std::uint16_t source,
                                                 std::span<const std::uint16_t> receivers,
                                                 const MulticastPlan& plan,
                                                 std::uint32_t schedule_offset,
                                                 std::uint32_t words) const {
    return transfer_timing_at({source, {}, receivers, plan, words}, schedule_offset);
  }
  // transfer_is_encodable_at of the request {source, none reserved, receivers, plan, words}.
  Result<void> transfer_is_encodable_at(std::uint16_t source,
                                        std::span<const std::uint16_t> receivers,
                                        const MulticastPlan& plan, std::uint32_t schedule_offset,
                                        std::uint32_t words) const {
    return transfer_is_encodable_at({source, {}, receivers, plan, words}, schedule_offset);
  }

  // Builds and validates every touched tile's program; fails with the first tile's assembly or
  // validation error, returning no programs. Consumes the builder.
  Result<PhasePrograms> finish() &&;

  // Equal when both search the same way and hold equal tile schedules.
  friend bool operator==(const PhaseProgramBuilder& a, const PhaseProgramBuilder& b) {
    return a.search_ == b.search_ && a.tile_states_ == b.tile_states_;
  }

 private:
  // With `contents` false (the compiler's builder, searching the Fast way), the schedules keep
  // no messages or receive events: the search index holds each once.
  friend class PhaseBuilderAccess;
  PhaseProgramBuilder(std::uint16_t tile_count, PhaseSearch search, bool contents);

  std::vector<TileProgramSchedule> tile_states_;
  PhaseSearch search_ = PhaseSearch::Fast;
  // How this builder searches, chosen once at construction; null only in a moved-from builder.
  std::unique_ptr<PhaseSearchStrategy> strategy_;
  // The strategy, or for a moved-from builder the shared reference search over its empty tiles.
  PhaseSearchStrategy& strategy() const;
};

// Debug form naming every field.
std::string to_string(const PhaseTransferTiming& timing);
// Debug form naming every field (programs as word counts).
std::string to_string(const PhasePrograms& programs);
// Writes the debug form of `timing`.
std::ostream& operator<<(std::ostream& out, const PhaseTransferTiming& timing);
// Writes the debug form of `programs`.
std::ostream& operator<<(std::ostream& out, const PhasePrograms& programs);

}  // namespace vantor::exchange
