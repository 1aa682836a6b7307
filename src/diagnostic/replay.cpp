// The replay of a phase: items leave their senders, cross the fabric with the route timing,
// are taken by the muxes that select their sender and written at the receivers' pointers; every
// item written is then judged against the transfers of the phase. Items move as runs (intervals
// of consecutive items), so that the cost follows the sends and controls, not the words.
#include <algorithm>
#include <limits>
#include <utility>

#include "diagnostic/replay_trace.hpp"
#include "vantor/exchange/replay.hpp"
#include "vantor/exchange/transfer_checks.hpp"
#include "vantor/exchange/word_layout.hpp"
#include "words/buffer_overlap.hpp"
#include "words/near_search.hpp"

namespace vantor::exchange {

namespace {

using replay_detail::change_in_force;
using replay_detail::ControlChange;
using replay_detail::SendRun;
using replay_detail::TileTrace;

constexpr std::uint32_t MUX_VALUE_MASK = 0x1fff;
constexpr std::uint32_t PAIRED_MUX_FLAG = 0x2000;
// Send controls with this bit move 8-byte items.
constexpr auto PAIRED_CONTROL = static_cast<std::uint8_t>(layout::send_control::wide_items.mask());
// Cycles from an item's arrival at the mux to its write, before the row's own phase.
constexpr std::int64_t ORDINARY_WRITE_LATENCY = 52;
constexpr std::int64_t PAIRED_WRITE_LATENCY = 53;
// The format is sampled this many cycles before a write.
constexpr std::int64_t FORMAT_LEAD = 2;
constexpr std::int64_t NEVER = std::numeric_limits<std::int64_t>::max();

std::uint32_t cycle32(std::int64_t cycle) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(cycle, 0, UINT32_MAX));
}

std::uint32_t address32(std::uint64_t address) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(address, UINT32_MAX));
}

std::int64_t phase_of(std::uint32_t physical) {
  return (physical >> 6) * 2;
}

// Items of one sender taken by a mux, to be written at one tile from `cycle` on.
struct Piece {
  std::int64_t cycle = 0;
  std::uint32_t items = 0;
  std::uint16_t sender = 0;
  std::uint64_t source_address = 0;
  std::uint8_t unit = 4;
  std::uint32_t format = 0;  // the format the tile must hold for them
  std::int64_t sent = 0;     // the cycle the first was sent (read from the sender's memory)
};

// Items written at one tile to consecutive addresses.
struct Landed {
  std::int64_t cycle = 0;
  std::uint32_t items = 0;
  std::uint16_t sender = 0;
  std::uint64_t source_address = 0;
  std::uint8_t unit = 4;
  std::uint64_t address = 0;
  bool format_ok = true;
  std::int64_t sent = 0;
};

// Items a transfer's send read from its source tile's memory, one per cycle from `cycle`.
struct ReadRun {
  std::int64_t cycle = 0;
  std::uint64_t address = 0;
  std::uint32_t items = 0;
  std::uint8_t unit = 4;
  std::size_t transfer = 0;
};

// Items written at one tile to consecutive addresses, from `cycle` on, and the transfer they
// belong to when one sends them there.
struct WriteRun {
  std::int64_t cycle = 0;
  std::uint64_t address = 0;
  std::uint32_t items = 0;
  std::uint8_t unit = 4;
  std::optional<std::size_t> transfer;
  std::uint64_t end() const { return address + std::uint64_t{items} * unit; }
};

// Items [first, end) of one receiver of one transfer (its index among every receiver of every
// transfer, in description order) that were written, correctly or not.
struct Reached {
  std::size_t receiver = 0;
  std::uint32_t first = 0;
  std::uint32_t end = 0;
  bool correct = false;
};

// One route per receiver of every transfer: the transfers that can carry an item from one tile to
// another. Each holds what matching an item needs of its transfer.
struct Route {
  std::uint16_t source = 0;
  std::uint8_t unit = 4;
  std::uint32_t receiver = 0;  // its position among the transfer's receivers
  std::size_t transfer = 0;
  std::size_t reached = 0;  // its index among every receiver of every transfer
  std::uint32_t source_address = 0;
  std::uint32_t receiver_address = 0;
  std::uint32_t words = 0;
};

// The routes grouped by receiving tile and sorted by source within: found among the tile's own
// (whose writes are judged together) without looking at the source's others; and the tiles
// that send.
struct Routes {
  std::vector<Route> routes;
  std::vector<std::size_t> begin;  // per tile, its first route; then their count
  std::vector<char> sends;         // per tile: 1 when a transfer sends from it, 2 when paired
};

std::uint8_t unit_of(const TransferView& transfer) {
  return transfer.kind == TransferKind::Paired ? 8 : 4;
}

// The routes of checked transfers, from the number of receivers on each tile (at index
// tile + 1, index 0 holding 0).
Routes make_routes(const TransferTable& transfers, std::vector<std::size_t> receivers) {
  const std::size_t tiles = receivers.size() - 1;
  Routes out{{}, std::move(receivers), std::vector<char>(tiles, 0)};
  for (std::size_t t = 0; t < tiles; ++t) {
    out.begin[t + 1] += out.begin[t];
  }
  out.routes.resize(out.begin[tiles]);
  std::vector<std::size_t> next(out.begin.begin(), out.begin.end() - 1);
  std::size_t reached = 0;
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const TransferView& tr = transfers[i];
    out.sends[tr.source] =
        std::max<char>(out.sends[tr.source], tr.kind == TransferKind::Paired ? 2 : 1);
    for (std::size_t j = 0; j < tr.receivers.size(); ++j, ++reached) {
      out.routes[next[tr.receivers[j]]++] = {
          tr.source, unit_of(tr),       static_cast<std::uint32_t>(j), i,
          reached,   tr.source_address, tr.receiver_addresses[j],      tr.words};
    }
  }
  // Stable: each route's transfers stay in description order, a receiver's positions in order.
  const auto by_source = [](const Route& a, const Route& b) { return a.source < b.source; };
  for (std::size_t t = 0; t < tiles; ++t) {
    const auto first = out.routes.begin() + static_cast<std::ptrdiff_t>(out.begin[t]);
    const auto last = out.routes.begin() + static_cast<std::ptrdiff_t>(out.begin[t + 1]);
    if (!std::is_sorted(first, last, by_source)) {
      std::stable_sort(first, last, by_source);
    }
  }
  return out;
}

// Whether two receive buffers on one tile overlap.
bool receive_overlap(const Routes& routes) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> buffers;
  for (std::size_t t = 0; t + 1 < routes.begin.size(); ++t) {
    buffers.clear();
    for (std::size_t k = routes.begin[t]; k < routes.begin[t + 1]; ++k) {
      const Route& r = routes.routes[k];
      buffers.emplace_back(r.receiver_address,
                           r.receiver_address + std::uint64_t{r.words} * r.unit);
    }
    if (detail::receive_buffers_overlap(buffers)) {
      return true;
    }
  }
  return false;
}

class Replay {
 public:
  Replay(const Topology& topology, const TransferTable& transfers,
         std::vector<std::optional<TileTrace>> traces, Routes routes, ReplayReport& report)
      : physical_(topology.logical_to_physical()),
        transfers_(transfers),
        traces_(std::move(traces)),
        report_(report) {
    for (std::size_t l = 0; l < physical_.size(); ++l) {
      if (physical_[l] >= logical_of_.size()) {
        logical_of_.resize(physical_[l] + 1u, -1);
      }
      if (logical_of_[physical_[l]] < 0) {
        logical_of_[physical_[l]] = static_cast<std::int32_t>(l);
      }
    }
    pieces_.resize(physical_.size());
    send_hint_.assign(physical_.size(), 0);
    reach_.resize(routes.routes.size());
    routes_ = std::move(routes.routes);
    route_begin_ = std::move(routes.begin);
    // The tiles the phase touches: its sources, receivers and the pair tiles of paired sources.
    touched_.assign(physical_.size(), 0);
    for (std::size_t t = 0; t < physical_.size(); ++t) {
      if (routes.sends[t] != 0) {
        touched_[t] = 1;
      }
      if (routes.sends[t] == 2) {
        if (auto pair = logical(physical_[t] ^ 2u)) {
          touched_[*pair] = 1;
        }
      }
      if (route_begin_[t + 1] > route_begin_[t]) {
        touched_[t] = 1;
      }
    }
    writes_.resize(physical_.size());
    reads_.resize(physical_.size());
  }

  void run() {
    // The muxes take in tile order, and each tile writes as soon as every mux that hands it items
    // has taken (its own, and its pair tile's for paired items): the same steps in the same order
    // as all takes before all writes, with each tile's items written while they are at hand.
    std::vector<std::size_t> last_source(pieces_.size());
    for (std::size_t t = 0; t < pieces_.size(); ++t) {
      last_source[t] = std::max(last_source[t], t);
      for (std::uint32_t pt : {std::uint32_t{physical_[t]}, physical_[t] ^ 2u}) {
        if (auto to = logical(pt)) {
          last_source[*to] = std::max(last_source[*to], t);
        }
      }
      report_.event_cycles =
          std::max(report_.event_cycles, traces_[t] ? cycle32(traces_[t]->horizon) : 0);
    }
    std::size_t taken = 0;
    for (std::size_t t = 0; t < pieces_.size(); ++t) {
      for (; taken <= last_source[t]; ++taken) {
        if (traces_[taken]) {
          take(static_cast<std::uint16_t>(taken));
        }
      }
      write(static_cast<std::uint16_t>(t));
      std::vector<Piece>().swap(pieces_[t]);
    }
    check_reads();
    check_programs();
    check_pair_lanes();
    judge_transfers();
    std::stable_sort(report_.anomalies.begin(), report_.anomalies.end(),
                     [](const ReplayAnomaly& a, const ReplayAnomaly& b) {
                       return std::pair(a.tile, a.cycle) < std::pair(b.tile, b.cycle);
                     });
  }

 private:
  std::optional<std::uint16_t> logical(std::uint32_t physical) const {
    if (physical >= logical_of_.size() || logical_of_[physical] < 0) {
      return std::nullopt;
    }
    return static_cast<std::uint16_t>(logical_of_[physical]);
  }

  void anomaly(ReplayAnomalyKind kind, std::uint16_t tile, std::optional<std::size_t> transfer,
               std::uint32_t first_item, std::uint32_t items, std::int64_t cycle,
               std::optional<std::uint64_t> expected, std::optional<std::uint64_t> actual) {
    auto addr = [](std::optional<std::uint64_t> a) -> std::optional<std::uint32_t> {
      return a ? std::optional(address32(*a)) : std::nullopt;
    };
    report_.anomalies.push_back(
        {kind, tile, transfer, first_item, items, cycle32(cycle), addr(expected), addr(actual)});
  }

  // Every item that tile `b`'s mux takes, handed to the tiles that write it.
  void take(std::uint16_t b) {
    const std::vector<ControlChange>& mux = traces_[b]->mux;
    const std::uint32_t pb = physical_[b];
    for (std::size_t i = 0; i < mux.size(); ++i) {
      const std::int64_t t0 = mux[i].cycle;
      const std::int64_t t1 = i + 1 < mux.size() ? mux[i + 1].cycle : NEVER;
      const std::uint32_t value = mux[i].value & MUX_VALUE_MASK;
      if (t0 >= t1 || value == TILE_MUX_EXCHANGE) {
        continue;
      }
      const bool paired = (mux[i].value & PAIRED_MUX_FLAG) != 0;
      // The paired lane of the early tile's pair is selected through the tile's own lane bit.
      const std::uint32_t sp = paired ? value ^ (pb & 2) : value;
      const auto sender = logical(sp);
      if (!sender || !traces_[*sender]) {
        continue;
      }
      const std::int64_t latency = time_to_mux(sp, pb) + 1;
      const std::uint32_t route = direction(sp, pb);
      const std::vector<SendRun>& runs = traces_[*sender]->sends;
      // The tiles take from a sender in about the order it sends: the search starts where the
      // last one for this sender ended.
      std::size_t& near = send_hint_[*sender];
      near = detail::partition_point_near(
          std::span<const SendRun>(runs), near,
          [&](const SendRun& r) { return r.cycle + r.items + latency <= t0; });
      const auto first = runs.begin() + static_cast<std::ptrdiff_t>(near);
      for (auto r = first; r != runs.end() && r->cycle + latency < t1; ++r) {
        const std::uint32_t lanes = layout::send_control::direction.get(r->control);
        if (lanes != layout::send_control::BOTH_DIRECTIONS && lanes != route) {
          continue;
        }
        const std::int64_t a0 = r->cycle + latency;
        const std::int64_t lo = std::max(a0, t0);
        const std::int64_t hi = std::min(a0 + r->items, t1);
        const Piece piece{0,           static_cast<std::uint32_t>(hi - lo),
                          *sender,     r->address + static_cast<std::uint64_t>(lo - a0) * r->unit,
                          r->unit,     0,
                          lo - latency};
        if (!paired) {
          Piece p = piece;
          p.cycle = lo + ORDINARY_WRITE_LATENCY + phase_of(pb);
          pieces_[b].push_back(p);
          continue;
        }
        for (std::uint32_t pt : {pb, pb ^ 2u}) {
          if (auto t = logical(pt)) {
            Piece p = piece;
            p.cycle = lo + PAIRED_WRITE_LATENCY + phase_of(pt);
            p.format = direction(sp, pt);
            pieces_[*t].push_back(p);
          }
        }
      }
    }
  }

  // Writes the pieces of tile `t` at its pointers, checking its format and its write port.
  void write(std::uint16_t t) {
    std::vector<Piece>& pieces = pieces_[t];
    if (pieces.empty()) {
      return;
    }
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const Piece& a, const Piece& b) { return a.cycle < b.cycle; });
    static const std::vector<ControlChange> none;
    const std::vector<ControlChange>& pointer = traces_[t] ? traces_[t]->pointer : none;
    const std::vector<ControlChange>& format = traces_[t] ? traces_[t]->format : none;
    std::ptrdiff_t pointer_used = -1;
    std::uint64_t written = 0;  // bytes written since that pointer
    std::int64_t busy_until = std::numeric_limits<std::int64_t>::min();
    for (const Piece& piece : pieces) {
      if (piece.cycle < busy_until) {
        const std::int64_t overlap = std::min<std::int64_t>(busy_until - piece.cycle, piece.items);
        anomaly(ReplayAnomalyKind::WriteCollision, t, std::nullopt,
                address32(piece.source_address / piece.unit), static_cast<std::uint32_t>(overlap),
                piece.cycle, std::nullopt, std::nullopt);
      }
      busy_until = std::max(busy_until, piece.cycle + piece.items);
      if (traces_[t] && piece.cycle + piece.items > traces_[t]->horizon) {
        const std::int64_t late = std::max(piece.cycle, traces_[t]->horizon);
        const std::uint64_t source =
            piece.source_address + static_cast<std::uint64_t>(late - piece.cycle) * piece.unit;
        anomaly(ReplayAnomalyKind::ReceiveAfterReturn, t, std::nullopt,
                address32(source / piece.unit),
                static_cast<std::uint32_t>(piece.cycle + piece.items - late), late, std::nullopt,
                std::nullopt);
      }
      std::int64_t s = piece.cycle;
      const std::int64_t end = piece.cycle + piece.items;
      while (s < end) {
        // The segment ends where the pointer or the sampled format changes.
        const std::ptrdiff_t p = change_in_force(pointer, s);
        const std::ptrdiff_t f = change_in_force(format, s - FORMAT_LEAD);
        std::int64_t e = end;
        if (static_cast<std::size_t>(p + 1) < pointer.size()) {
          e = std::min(e, pointer[p + 1].cycle);
        }
        if (static_cast<std::size_t>(f + 1) < format.size()) {
          e = std::min(e, format[f + 1].cycle + FORMAT_LEAD);
        }
        const auto items = static_cast<std::uint32_t>(e - s);
        const std::uint64_t source =
            piece.source_address + static_cast<std::uint64_t>(s - piece.cycle) * piece.unit;
        const bool format_ok = (f < 0 ? 0 : format[f].value) == piece.format;
        if (!format_ok) {
          anomaly(ReplayAnomalyKind::FormatMismatch, t, std::nullopt,
                  address32(source / piece.unit), items, s, std::nullopt, std::nullopt);
        }
        if (p < 0) {
          lost(t, piece.sender, source, piece.unit, items, s);
        } else {
          if (p != pointer_used) {
            pointer_used = p;
            written = 0;
          }
          land(t, {s, items, piece.sender, source, piece.unit, pointer[p].value + written,
                   format_ok, piece.sent + (s - piece.cycle)});
          written += std::uint64_t{items} * piece.unit;
        }
        s = e;
      }
    }
  }

  // The transfers that send the item at `source` of `sender` to tile `t`.
  struct Match {
    std::size_t transfer = 0;
    std::size_t receiver = 0;
    std::uint32_t item = 0;
    std::uint32_t items_left = 0;  // items of the transfer from `item` on
    std::uint64_t address = 0;     // where the receiver's buffer takes the item
    std::size_t reached = 0;       // the receiver's index among all (Reached::receiver)
  };

  // The transfer whose item at `source` (of width `unit`) goes from `sender` to `t`, preferring
  // one that puts it at `address`; also the distance to the next transfer's first item when no
  // transfer carries it.
  std::optional<Match> match(std::uint16_t t, std::uint16_t sender, std::uint64_t source,
                             std::uint8_t unit, std::optional<std::uint64_t> address,
                             std::uint64_t& next_start) const {
    std::optional<Match> found;
    next_start = std::numeric_limits<std::uint64_t>::max();
    // Only the transfers from `sender` to `t`, in description order (a tile given twice among a
    // transfer's receivers counts at its first position).
    const auto first = routes_.begin() + static_cast<std::ptrdiff_t>(route_begin_[t]);
    const auto last = routes_.begin() + static_cast<std::ptrdiff_t>(route_begin_[t + 1]);
    auto route = std::lower_bound(first, last, sender,
                                  [](const Route& r, std::uint16_t s) { return r.source < s; });
    std::optional<std::size_t> previous;
    for (; route != last && route->source == sender; ++route) {
      const std::size_t i = route->transfer;
      if (previous == i) {
        continue;
      }
      previous = i;
      if (route->unit != unit) {
        continue;
      }
      const std::uint64_t begin = route->source_address;
      const std::uint64_t end = begin + std::uint64_t{route->words} * unit;
      if (source < begin) {
        next_start = std::min(next_start, begin);
        continue;
      }
      if (source >= end || (source - begin) % unit != 0) {
        continue;
      }
      const auto item = static_cast<std::uint32_t>((source - begin) / unit);
      const Match m{i,
                    route->receiver,
                    item,
                    route->words - item,
                    route->receiver_address + std::uint64_t{item} * unit,
                    route->reached};
      const bool exact = address && *address == m.address;
      if (!found || exact) {
        found = m;
        if (exact) {
          break;
        }
      }
    }
    return found;
  }

  void lost(std::uint16_t t, std::uint16_t sender, std::uint64_t source, std::uint8_t unit,
            std::uint32_t items, std::int64_t cycle) {
    while (items > 0) {
      std::uint64_t next = 0;
      auto m = match(t, sender, source, unit, std::nullopt, next);
      const std::uint32_t n = m ? std::min(items, m->items_left) : items;
      anomaly(ReplayAnomalyKind::ItemLost, t, m ? std::optional(m->transfer) : std::nullopt,
              m ? m->item : address32(source / unit), n, cycle,
              m ? std::optional(m->address) : std::nullopt, std::nullopt);
      if (m) {
        note_reached(m->reached, m->item, m->item + n, false);
      }
      items -= n;
      source += std::uint64_t{n} * unit;
      cycle += n;
    }
  }

  // Judges items written at tile `t` against the transfers.
  void land(std::uint16_t t, Landed w) {
    while (w.items > 0) {
      std::uint64_t next = 0;
      auto m = match(t, w.sender, w.source_address, w.unit, w.address, next);
      std::uint32_t n = w.items;
      const std::size_t recorded = writes_[t].size();
      writes_[t].push_back({w.cycle, w.address, w.items, w.unit, std::nullopt});
      if (!m) {
        if (next > w.source_address) {
          n = static_cast<std::uint32_t>(
              std::min<std::uint64_t>(n, (next - w.source_address + w.unit - 1) / w.unit));
        }
        anomaly(ReplayAnomalyKind::UnplannedItem, t, std::nullopt,
                address32(w.source_address / w.unit), n, w.cycle, std::nullopt, w.address);
      } else {
        n = std::min(n, m->items_left);
        writes_[t][recorded].transfer = m->transfer;
        if (m->receiver == 0) {
          // What the sender read for these items, judged once all writes are known.
          reads_[w.sender].push_back({w.sent, w.source_address, n, w.unit, m->transfer});
        }
        const std::uint64_t expected = m->address;
        if (expected != w.address) {
          anomaly(ReplayAnomalyKind::WrongAddress, t, m->transfer, m->item, n, w.cycle, expected,
                  w.address);
        }
        note_reached(m->reached, m->item, m->item + n, expected == w.address && w.format_ok);
      }
      writes_[t][recorded].items = n;
      w.items -= n;
      w.cycle += n;
      w.sent += n;
      w.source_address += std::uint64_t{n} * w.unit;
      w.address += std::uint64_t{n} * w.unit;
    }
  }

  // Every item a send reads from its tile, against the writes landed on that tile: an item
  // must hold what its source held when the phase began, unless a transfer that the reading
  // transfer names in `after` writes it, and then that transfer's data.
  void check_reads() {
    for (std::size_t s = 0; s < traces_.size(); ++s) {
      std::vector<WriteRun>& writes = writes_[s];
      if (reads_[s].empty() || writes.empty()) {
        continue;
      }
      // Nothing to judge when no write meets the bytes that the reads span.
      std::uint64_t low = UINT64_MAX;
      std::uint64_t high = 0;
      for (const ReadRun& r : reads_[s]) {
        low = std::min(low, r.address);
        high = std::max(high, r.address + std::uint64_t{r.items} * r.unit);
      }
      if (std::none_of(writes.begin(), writes.end(),
                       [&](const WriteRun& w) { return w.address < high && w.end() > low; })) {
        continue;
      }
      std::sort(writes.begin(), writes.end(),
                [](const WriteRun& a, const WriteRun& b) { return a.address < b.address; });
      // The largest end among the writes up to each one, to find the first that can overlap.
      std::vector<std::uint64_t> reach(writes.size());
      std::uint64_t most = 0;
      for (std::size_t i = 0; i < writes.size(); ++i) {
        most = std::max(most, writes[i].end());
        reach[i] = most;
      }
      for (const ReadRun& r : reads_[s]) {
        const std::uint64_t begin = r.address;
        const std::uint64_t end = r.address + std::uint64_t{r.items} * r.unit;
        auto first = static_cast<std::size_t>(
            std::partition_point(reach.begin(), reach.end(),
                                 [&](std::uint64_t e) { return e <= begin; }) -
            reach.begin());
        for (std::size_t i = first; i < writes.size() && writes[i].address < end; ++i) {
          if (writes[i].end() > begin) {
            check_read(static_cast<std::uint16_t>(s), r, writes[i]);
          }
        }
      }
    }
  }

  // The items of read `r` on tile `s` that write `w` overlaps, judged item by item and reported
  // as runs of one kind.
  void check_read(std::uint16_t s, const ReadRun& r, const WriteRun& w) {
    const std::uint64_t lo = std::max<std::uint64_t>(r.address, w.address);
    const std::uint64_t hi =
        std::min<std::uint64_t>(r.address + std::uint64_t{r.items} * r.unit, w.end());
    std::uint64_t k = (lo - r.address) / r.unit;
    const std::uint64_t k_end = (hi - r.address + r.unit - 1) / r.unit;
    struct Open {
      ReplayAnomalyKind kind;
      std::optional<std::size_t> reader;
      std::uint32_t first_item;
      std::uint32_t items;
      std::int64_t cycle;
      std::uint64_t address;
    };
    std::optional<Open> open;
    auto close = [&]() {
      if (open) {
        anomaly(open->kind, s, open->reader, open->first_item, open->items, open->cycle,
                open->address, std::nullopt);
        report_.anomalies.back().other_transfer = w.transfer;
        open.reset();
      }
    };
    for (; k < k_end; ++k) {
      const std::uint64_t x = r.address + k * r.unit;
      const std::int64_t read = r.cycle + static_cast<std::int64_t>(k);
      // The write cycles of the bytes of this item that `w` writes.
      const std::uint64_t b0 = std::max(x, w.address);
      const std::uint64_t b1 = std::min(x + r.unit, w.end());
      const std::int64_t first_write =
          w.cycle + static_cast<std::int64_t>((b0 - w.address) / w.unit);
      const std::int64_t last_write =
          w.cycle + static_cast<std::int64_t>((b1 - 1 - w.address) / w.unit);
      const std::span<const std::size_t> after = transfers_[r.transfer].after;
      const bool forwards =
          w.transfer && std::find(after.begin(), after.end(), *w.transfer) != after.end();
      std::optional<ReplayAnomalyKind> kind;
      if (forwards && last_write >= read) {
        kind = ReplayAnomalyKind::EarlyForward;
      } else if (!forwards && first_write <= read) {
        kind = ReplayAnomalyKind::OverwrittenRead;
      }
      const std::optional<std::size_t> reader_index = r.transfer;
      const auto item =
          static_cast<std::uint32_t>((x - transfers_[r.transfer].source_address) / r.unit);
      if (open && (!kind || *kind != open->kind || reader_index != open->reader ||
                   item != open->first_item + open->items)) {
        close();
      }
      if (kind) {
        if (!open) {
          open = Open{*kind, reader_index, item, 0, read, x};
        }
        ++open->items;
      }
    }
    close();
  }

  // Whole programs: each ends with its return, leaves its mux neutral, and runs on a tile that
  // the phase touches (a source, a receiver, or the pair tile a paired source reserves).
  void check_programs() {
    for (std::size_t b = 0; b < traces_.size(); ++b) {
      if (!traces_[b]) {
        continue;
      }
      const auto t = static_cast<std::uint16_t>(b);
      const TileTrace& trace = *traces_[b];
      if (!trace.returns) {
        anomaly(ReplayAnomalyKind::MissingReturn, t, std::nullopt, 0, 0, trace.horizon,
                std::nullopt, std::nullopt);
      }
      if (!trace.mux.empty() && (trace.mux.back().value & MUX_VALUE_MASK) != TILE_MUX_EXCHANGE) {
        anomaly(ReplayAnomalyKind::MuxNotNeutral, t, std::nullopt, 0, 0, trace.mux.back().cycle,
                std::nullopt, std::nullopt);
      }
      if (!touched_[b]) {
        anomaly(ReplayAnomalyKind::UntouchedTile, t, std::nullopt, 0, 0, 0, std::nullopt,
                std::nullopt);
      }
    }
  }

  // A tile sending paired items has its pair tile's lane: the pair tile must not send meanwhile.
  void check_pair_lanes() {
    for (std::size_t s = 0; s < traces_.size(); ++s) {
      if (!traces_[s] || !traces_[s]->paired_sends) {
        continue;
      }
      const auto partner = logical(physical_[s] ^ 2u);
      if (!partner || !traces_[*partner]) {
        continue;
      }
      const std::vector<SendRun>& own = traces_[s]->sends;
      const std::vector<SendRun>& other = traces_[*partner]->sends;
      std::size_t j = 0;
      for (const SendRun& r : own) {
        if ((r.control & PAIRED_CONTROL) == 0) {
          continue;
        }
        while (j < other.size() && other[j].cycle + other[j].items <= r.cycle) {
          ++j;
        }
        for (std::size_t k = j; k < other.size() && other[k].cycle < r.cycle + r.items; ++k) {
          const SendRun& o = other[k];
          const std::int64_t lo = std::max(o.cycle, r.cycle);
          const std::int64_t hi = std::min(o.cycle + o.items, r.cycle + r.items);
          const std::uint64_t source =
              o.address + static_cast<std::uint64_t>(lo - o.cycle) * o.unit;
          std::optional<std::size_t> transfer;
          std::uint32_t item = address32(source / o.unit);
          for (std::size_t i : from_source(*partner)) {
            const TransferView& tr = transfers_[i];
            const std::uint64_t begin = tr.source_address;
            if (unit_of(tr) == o.unit && source >= begin &&
                source < begin + std::uint64_t{tr.words} * o.unit) {
              transfer = i;
              item = static_cast<std::uint32_t>((source - begin) / o.unit);
              break;
            }
          }
          anomaly(ReplayAnomalyKind::BusyPairLane, *partner, transfer, item,
                  static_cast<std::uint32_t>(hi - lo), lo, std::nullopt, std::nullopt);
        }
      }
    }
  }

  // Verdicts, and the items of every transfer that no receiver wrote at all.
  // Notes that receiver `receiver` (Reached::receiver) was written items [first, end), correctly
  // or not.
  void note_reached(std::size_t receiver, std::uint32_t first, std::uint32_t end, bool correct) {
    Reach& reach = reach_[receiver];
    if (reach.state == Reach::None) {
      reach = {first, end, correct ? Reach::Correct : Reach::Faulty};
      return;
    }
    if (reach.state != Reach::Several) {
      more_.push_back({receiver, reach.first, reach.end, reach.state == Reach::Correct});
      reach.state = Reach::Several;
    }
    more_.push_back({receiver, first, end, correct});
  }

  void judge_transfers() {
    // The receivers written more than once, grouped (in receiver order, as they are judged).
    std::stable_sort(more_.begin(), more_.end(),
                     [](const Reached& a, const Reached& b) { return a.receiver < b.receiver; });
    std::size_t next_more = 0;
    using Interval = std::pair<std::uint32_t, std::uint32_t>;
    std::vector<Interval> correct;
    std::vector<Interval> seen;
    std::size_t receiver = 0;
    report_.transfers.resize(transfers_.size());
    for (std::size_t i = 0; i < transfers_.size(); ++i) {
      const TransferView& tr = transfers_[i];
      ReplayTransferVerdict& v = report_.transfers[i];
      v.items_expected = std::uint64_t{tr.words} * tr.receivers.size();
      for (std::size_t j = 0; j < tr.receivers.size(); ++j, ++receiver) {
        correct.clear();
        seen.clear();
        const Reach& reach = reach_[receiver];
        if (reach.state == Reach::Several) {
          for (; next_more < more_.size() && more_[next_more].receiver == receiver; ++next_more) {
            const Reached& r = more_[next_more];
            (r.correct ? correct : seen).emplace_back(r.first, r.end);
          }
        } else if (reach.state != Reach::None) {
          (reach.state == Reach::Correct ? correct : seen).emplace_back(reach.first, reach.end);
        }
        std::sort(correct.begin(), correct.end());
        std::uint32_t reached = 0;
        for (auto [first, end] : correct) {
          if (first < reached) {
            anomaly(ReplayAnomalyKind::UnplannedItem, tr.receivers[j], i, first,
                    std::min(end, reached) - first, 0, std::nullopt, std::nullopt);
          }
          if (end > reached) {
            v.items_correct += end - std::max(first, reached);
            reached = end;
          }
        }
        // Items neither written correctly nor already reported as faulty.
        seen.insert(seen.end(), correct.begin(), correct.end());
        std::sort(seen.begin(), seen.end());
        std::uint32_t next = 0;
        for (auto [first, end] : seen) {
          if (first > next) {
            missing(i, j, next, first);
          }
          next = std::max(next, end);
        }
        if (next < tr.words) {
          missing(i, j, next, tr.words);
        }
      }
      v.complete = v.items_correct == v.items_expected;
      if (!v.complete) {
        anomaly(ReplayAnomalyKind::TransferIncomplete, tr.source, i, 0, tr.words,
                traces_[tr.source] ? traces_[tr.source]->horizon : 0, std::nullopt, std::nullopt);
      }
    }
  }

  // Items [first, end) of transfer `i` that receiver `j` never wrote: where they were sent.
  void missing(std::size_t i, std::size_t j, std::uint32_t first, std::uint32_t end) {
    const TransferView& tr = transfers_[i];
    const std::uint16_t receiver = tr.receivers[j];
    const std::uint8_t unit = unit_of(tr);
    const std::uint64_t lo = tr.source_address + std::uint64_t{first} * unit;
    const std::uint64_t hi = tr.source_address + std::uint64_t{end} * unit;
    const std::uint64_t expected = tr.receiver_addresses[j] + std::uint64_t{first} * unit;
    const std::uint32_t sp = physical_[tr.source];
    const std::uint32_t rp = physical_[receiver];
    bool sent = false;
    if (traces_[tr.source]) {
      for (const SendRun& r : traces_[tr.source]->sends) {
        const std::uint64_t r_end = r.address + std::uint64_t{r.items} * r.unit;
        if (r.unit != unit || r.address >= hi || r_end <= lo) {
          continue;
        }
        const std::uint64_t s = std::max(r.address, lo);
        const std::uint64_t e = std::min(r_end, hi);
        const auto k = static_cast<std::int64_t>((s - r.address) / unit);
        const auto item = static_cast<std::uint32_t>((s - tr.source_address) / unit);
        anomaly(ReplayAnomalyKind::ItemNotTaken, receiver, i, item,
                static_cast<std::uint32_t>((e - s) / unit), r.cycle + k + time_to_mux(sp, rp) + 1,
                tr.receiver_addresses[j] + std::uint64_t{item} * unit, std::nullopt);
        sent = true;
      }
    }
    if (!sent) {
      anomaly(ReplayAnomalyKind::ItemNotTaken, receiver, i, first, end - first, 0, expected,
              std::nullopt);
    }
  }

  std::span<const std::uint16_t> physical_;
  const TransferTable& transfers_;
  std::vector<std::optional<TileTrace>> traces_;
  ReplayReport& report_;
  std::vector<std::int32_t> logical_of_;
  std::vector<std::vector<std::size_t>> by_source_;  // made when a pair lane is found busy
  // The transfers from tile `source`, in description order.
  std::span<const std::size_t> from_source(std::uint16_t source) {
    if (by_source_.empty()) {
      by_source_.resize(physical_.size());
      for (std::size_t i = 0; i < transfers_.size(); ++i) {
        by_source_[transfers_[i].source].push_back(i);
      }
    }
    return by_source_[source];
  }

  std::vector<Route> routes_;
  std::vector<std::size_t> route_begin_;  // per tile, its first route; then their count
  // Per receiver of every transfer (Reached::receiver), the items written to it when they came
  // as one interval; the receivers written more than once have theirs in more_.
  struct Reach {
    enum State : std::uint8_t { None, Correct, Faulty, Several };
    std::uint32_t first = 0;
    std::uint32_t end = 0;
    State state = None;
  };
  std::vector<Reach> reach_;
  std::vector<Reached> more_;
  // Per tile, whether a transfer sends from it, receives on it or reserves it (the pair tile of a
  // paired source).
  std::vector<char> touched_;
  std::vector<std::size_t> send_hint_;  // per sender, where the last search of its runs ended
  std::vector<std::vector<Piece>> pieces_;
  std::vector<std::vector<WriteRun>> writes_;  // per tile, every run landed there
  std::vector<std::vector<ReadRun>> reads_;    // per sender tile, what its transfers read
};

// Checks what the replay reads of the description, and that no buffer runs past the end of tile
// memory; returns the number of receivers on each tile (at index tile + 1, index 0 holding 0),
// counted on the way.
Result<std::vector<std::size_t>> check_input(const Topology& topology,
                                             const TransferTable& transfers,
                                             std::size_t program_count) {
  if (program_count != topology.tile_count()) {
    return fail(ExchangeError::Schedule(ScheduleReason::ReplayProgramCount));
  }
  std::vector<std::size_t> receivers(topology.tile_count() + 1, 0);
  bool past_end = false;
  for (const TransferView t : transfers) {
    if (t.source >= topology.tile_count()) {
      return fail(ExchangeError::Tile(t.source));
    }
    if (t.receivers.empty() || t.receivers.size() != t.receiver_addresses.size()) {
      return fail(ExchangeError::ReceiverSet());
    }
    for (std::uint16_t r : t.receivers) {
      if (r >= topology.tile_count()) {
        return fail(ExchangeError::Tile(r));
      }
      ++receivers[r + 1u];
    }
    if (t.words == 0) {
      return fail(ExchangeError::Count(0));
    }
    past_end = past_end || check_transfer_memory(t).has_value();
  }
  // A buffer past the memory end leaves what a byte should hold undefined: such a description
  // is refused, as the compiler refuses it.
  if (past_end) {
    return fail(ExchangeError::Schedule(ScheduleReason::BufferPastTheEndOfTileMemory));
  }
  return receivers;
}

}  // namespace

Result<ReplayReport> replay_phase(
    const Topology& topology, const TransferTable& transfers,
    std::span<const std::optional<std::vector<std::uint32_t>>> programs) {
  auto receivers = check_input(topology, transfers, programs.size());
  if (!receivers) {
    return fail(receivers.error());
  }
  Routes routes = make_routes(transfers, std::move(*receivers));
  // So do two receive buffers that share bytes of one tile.
  if (receive_overlap(routes)) {
    return fail(ExchangeError::Schedule(ScheduleReason::OverlappingReceiveBuffers));
  }
  ReplayReport report;
  std::vector<std::optional<TileTrace>> traces(programs.size());
  for (std::size_t t = 0; t < programs.size(); ++t) {
    if (programs[t]) {
      traces[t] = replay_detail::trace_program(static_cast<std::uint16_t>(t), *programs[t],
                                               report.anomalies);
    }
  }
  Replay(topology, transfers, std::move(traces), std::move(routes), report).run();
  return report;
}

Result<ReplayReport> replay_phase(
    const Topology& topology, std::span<const Transfer> transfers,
    std::span<const std::optional<std::vector<std::uint32_t>>> programs) {
  return replay_phase(topology, TransferTable(transfers), programs);
}

}  // namespace vantor::exchange
