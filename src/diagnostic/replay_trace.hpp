// What one tile program does on the fabric, read from its words: its runs of sent items and the
// cycles at which its incoming mux, pointer and format change.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vantor/exchange/replay.hpp"

namespace vantor::exchange::replay_detail {

// A run of items leaving a tile: item k leaves at `cycle` + k from `address` + k * `unit`.
struct SendRun {
  std::int64_t cycle = 0;
  std::uint64_t address = 0;  // byte address of the first item
  std::uint32_t items = 0;
  std::uint8_t control = 0;  // the send control
  std::uint8_t unit = 4;     // bytes per item: 8 when the control's bit 2 is set
};

// A control value taking effect at `cycle`.
struct ControlChange {
  std::int64_t cycle = 0;
  std::uint32_t value = 0;
};

// Everything of one tile program that the fabric sees, each list in cycle order.
struct TileTrace {
  std::vector<SendRun> sends;
  std::vector<ControlChange> mux;      // XPIC values (paired flag above the mux value)
  std::vector<ControlChange> pointer;  // byte addresses
  std::vector<ControlChange> format;   // format values
  std::int64_t horizon = 0;            // the cycle of the return, or where the words run out
  bool returns = false;                // the last word is the return
  bool paired_sends = false;           // some send moves paired (8-byte) items
};

// The trace of `words` run by logical tile `tile` from cycle 0; words it cannot place become
// UnplaceableWord anomalies appended to `anomalies`. Consecutive sends that continue one another
// (next cycle, next address, same control) form one run.
TileTrace trace_program(std::uint16_t tile, std::span<const std::uint32_t> words,
                        std::vector<ReplayAnomaly>& anomalies);

// The index of the last change with cycle <= `cycle` in `changes`, or -1 when there is none.
std::ptrdiff_t change_in_force(std::span<const ControlChange> changes, std::int64_t cycle);

}  // namespace vantor::exchange::replay_detail
