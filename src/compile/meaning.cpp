// The data orderings of a phase. A send reads its source bytes as they were when the phase began,
// so on its source tile it must read each byte before any transfer of the phase receives into
// it; a transfer that forwards what another delivers names it in `after`, and then reads each
// such byte only once the delivery has written it.
//
// Timing: a sender reads item k of its payload at its payload start + k. A receive writes item k
// no earlier than its payload start (the pointer event) + k, and has written every item by its
// horizon. So reading before a write compares the reader's item cycles with the writer's payload
// start, and reading after a write compares them with the writer's horizon.
#include <algorithm>
#include <limits>
#include <ostream>
#include <queue>
#include <string>
#include <tuple>
#include <utility>

#include "compile/meaning.hpp"
#include "compile/placement.hpp"

namespace vantor::exchange {

namespace {

std::uint64_t unit_of(const TransferView& t) {
  return t.kind == TransferKind::Paired ? 8 : 4;
}

std::uint64_t source_end(const TransferView& t) {
  return std::uint64_t{t.source_address} + std::uint64_t{t.words} * unit_of(t);
}

// One receive buffer: transfer `transfer` writes [begin, end) on its receiver tile.
struct Write {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::size_t transfer = 0;
};

// Strongly connected components of the graph `next` (iteratively, for any size): the component
// of every node, components numbered in reverse topological order.
std::vector<std::size_t> components(const std::vector<std::vector<std::size_t>>& next) {
  const std::size_t n = next.size();
  constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> index(n, NONE), low(n, 0), component(n, NONE), stack;
  std::vector<char> on_stack(n, 0);
  std::vector<std::pair<std::size_t, std::size_t>> frames;  // node, next edge
  std::size_t counter = 0;
  std::size_t count = 0;
  for (std::size_t root = 0; root < n; ++root) {
    if (index[root] != NONE) {
      continue;
    }
    frames.emplace_back(root, 0);
    index[root] = low[root] = counter++;
    stack.push_back(root);
    on_stack[root] = 1;
    while (!frames.empty()) {
      auto& [v, e] = frames.back();
      if (e < next[v].size()) {
        const std::size_t w = next[v][e++];
        if (index[w] == NONE) {
          index[w] = low[w] = counter++;
          stack.push_back(w);
          on_stack[w] = 1;
          frames.emplace_back(w, 0);
        } else if (on_stack[w]) {
          low[v] = std::min(low[v], index[w]);
        }
        continue;
      }
      const std::size_t done = v;
      frames.pop_back();
      if (!frames.empty()) {
        low[frames.back().first] = std::min(low[frames.back().first], low[done]);
      }
      if (low[done] == index[done]) {
        std::size_t w = NONE;
        do {
          w = stack.back();
          stack.pop_back();
          on_stack[w] = 0;
          component[w] = count;
        } while (w != done);
        ++count;
      }
    }
  }
  return component;
}

}  // namespace

std::string_view to_string(DataOrderKind kind) {
  return kind == DataOrderKind::WriteBeforeRead ? "write_before_read" : "read_before_write";
}

std::string to_string(const DataOrder& order) {
  return std::string("DataOrder { kind: ") +
         (order.kind == DataOrderKind::WriteBeforeRead ? "WriteBeforeRead" : "ReadBeforeWrite") +
         ", first: " + std::to_string(order.first) + ", second: " + std::to_string(order.second) +
         ", tile: " + std::to_string(order.tile) +
         ", first_byte: " + std::to_string(order.first_byte) +
         ", end_byte: " + std::to_string(order.end_byte) + " }";
}

namespace detail {

CompileError ordering_error(const TransferTable& transfers, std::size_t index,
                            const DataOrder& order, ScheduleReason reason) {
  const std::size_t other = order.first == index ? order.second : order.first;
  CompileError error = transfer_error(transfers, index, ExchangeError::Schedule(reason));
  error.other_name = transfers[other].owned_name();
  error.conflict = DataConflict{other, order.tile, order.first_byte, order.end_byte};
  return error;
}

CompileResult<PhaseMeaning> phase_meaning(const TransferTable& transfers) {
  const std::size_t n = transfers.size();
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t w : transfers[i].after) {
      if (w >= n) {
        return std::unexpected(transfer_error(
            transfers, i, ExchangeError::Schedule(ScheduleReason::AfterNamesAnUnknownTransfer)));
      }
      if (w == i) {
        return std::unexpected(transfer_error(
            transfers, i, ExchangeError::Schedule(ScheduleReason::AfterNamesTheTransferItself)));
      }
    }
  }
  // Receive buffers bucketed by tile, each bucket sorted by address (the buffer check keeps
  // them apart, so their ends are sorted too).
  std::size_t tiles = 0;
  for (const TransferView t : transfers) {
    tiles = std::max<std::size_t>(tiles, t.source + 1u);
    for (std::uint16_t r : t.receivers) {
      tiles = std::max<std::size_t>(tiles, r + 1u);
    }
  }
  std::vector<std::size_t> bucket(tiles + 1, 0);
  for (const TransferView t : transfers) {
    for (std::size_t r = 0; r < t.receivers.size() && r < t.receiver_addresses.size(); ++r) {
      ++bucket[t.receivers[r] + 1u];
    }
  }
  for (std::size_t tile = 0; tile < tiles; ++tile) {
    bucket[tile + 1] += bucket[tile];
  }
  std::vector<Write> writes(bucket[tiles]);
  {
    std::vector<std::size_t> fill(bucket.begin(), bucket.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
      const TransferView& t = transfers[i];
      for (std::size_t r = 0; r < t.receivers.size() && r < t.receiver_addresses.size(); ++r) {
        const std::uint64_t begin = t.receiver_addresses[r];
        writes[fill[t.receivers[r]]++] = {begin, begin + std::uint64_t{t.words} * unit_of(t), i};
      }
    }
  }
  for (std::size_t tile = 0; tile < tiles; ++tile) {
    if (bucket[tile + 1] - bucket[tile] > 1) {
      std::sort(writes.begin() + static_cast<std::ptrdiff_t>(bucket[tile]),
                writes.begin() + static_cast<std::ptrdiff_t>(bucket[tile + 1]),
                [](const Write& x, const Write& y) { return x.begin < y.begin; });
    }
  }
  PhaseMeaning meaning;
  for (std::size_t i = 0; i < n; ++i) {
    const TransferView& r = transfers[i];
    const std::uint64_t begin = r.source_address;
    const std::uint64_t end = source_end(r);
    const std::size_t own = meaning.orders.size();  // this transfer's orderings start here
    // The first buffer on the source tile that ends past `begin`.
    const auto last = writes.begin() + static_cast<std::ptrdiff_t>(bucket[r.source + 1u]);
    auto it = std::partition_point(writes.begin() + static_cast<std::ptrdiff_t>(bucket[r.source]),
                                   last, [&](const Write& w) { return w.end <= begin; });
    for (; it != last && it->begin < end; ++it) {
      const Write& w = *it;
      if (w.transfer == i) {
        continue;
      }
      const bool forwards = std::find(r.after.begin(), r.after.end(), w.transfer) != r.after.end();
      DataOrder order{
          forwards ? DataOrderKind::WriteBeforeRead : DataOrderKind::ReadBeforeWrite,
          forwards ? w.transfer : i,
          forwards ? i : w.transfer,
          r.source,
          static_cast<std::uint32_t>(std::max(begin, w.begin)),
          static_cast<std::uint32_t>(std::min({end, w.end, std::uint64_t{UINT32_MAX}}))};
      meaning.orders.push_back(order);
    }
    for (std::size_t w : r.after) {
      const bool writes_source =
          std::any_of(meaning.orders.begin() + static_cast<std::ptrdiff_t>(own),
                      meaning.orders.end(), [&](const DataOrder& o) {
                        return o.first == w && o.kind == DataOrderKind::WriteBeforeRead;
                      });
      if (!writes_source) {
        return std::unexpected(ordering_error(
            transfers, i,
            DataOrder{DataOrderKind::WriteBeforeRead, w, i, r.source,
                      static_cast<std::uint32_t>(begin),
                      static_cast<std::uint32_t>(std::min<std::uint64_t>(end, UINT32_MAX))},
            ScheduleReason::AfterNamesATransferThatWritesNoneOfItsSource));
      }
    }
  }
  if (meaning.orders.empty()) {
    return meaning;  // nothing to order: the common case costs one sort of the receive buffers
  }
  // A cycle of forwards can never hold: each would need the other's data first.
  std::vector<std::vector<std::size_t>> forward_next(n);
  for (const DataOrder& o : meaning.orders) {
    if (o.kind == DataOrderKind::WriteBeforeRead) {
      forward_next[o.first].push_back(o.second);
    }
  }
  const std::vector<std::size_t> component = components(forward_next);
  std::vector<std::size_t> size(n, 0);
  for (std::size_t c : component) {
    ++size[c];
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (size[component[i]] < 2) {
      continue;
    }
    for (const DataOrder& o : meaning.orders) {
      if (o.second == i && o.kind == DataOrderKind::WriteBeforeRead &&
          component[o.first] == component[i]) {
        return std::unexpected(
            ordering_error(transfers, i, o, ScheduleReason::CycleOfAfterTransfers));
      }
    }
  }
  meaning.of_transfer.resize(n);
  std::sort(meaning.orders.begin(), meaning.orders.end(),
            [](const DataOrder& a, const DataOrder& b) {
              return std::tuple(a.second, a.first, a.tile, a.first_byte) <
                     std::tuple(b.second, b.first, b.tile, b.first_byte);
            });
  for (std::size_t k = 0; k < meaning.orders.size(); ++k) {
    meaning.of_transfer[meaning.orders[k].first].push_back(k);
    meaning.of_transfer[meaning.orders[k].second].push_back(k);
  }
  return meaning;
}

std::vector<std::size_t> ordered_by_data(const PhaseMeaning& meaning,
                                         std::span<const std::size_t> base) {
  if (meaning.empty()) {
    return {base.begin(), base.end()};
  }
  const std::size_t n = base.size();
  std::vector<std::vector<std::size_t>> next(n);
  for (const DataOrder& o : meaning.orders) {
    next[o.first].push_back(o.second);
  }
  const std::vector<std::size_t> component = components(next);
  const std::size_t count = n == 0 ? 0 : *std::max_element(component.begin(), component.end()) + 1;
  // Members of each component in the order of `base`; a component is ready once every
  // component with an ordering into it is placed, and the ready one met first in `base` goes
  // next.
  std::vector<std::vector<std::size_t>> members(count);
  std::vector<std::size_t> position(count, std::numeric_limits<std::size_t>::max());
  for (std::size_t p = 0; p < n; ++p) {
    const std::size_t c = component[base[p]];
    members[c].push_back(base[p]);
    position[c] = std::min(position[c], p);
  }
  std::vector<std::size_t> waiting(count, 0);
  std::vector<std::vector<std::size_t>> successors(count);
  for (const DataOrder& o : meaning.orders) {
    const std::size_t a = component[o.first];
    const std::size_t b = component[o.second];
    if (a != b) {
      successors[a].push_back(b);
      ++waiting[b];
    }
  }
  using Ready = std::pair<std::size_t, std::size_t>;  // position in base, component
  std::priority_queue<Ready, std::vector<Ready>, std::greater<>> ready;
  for (std::size_t c = 0; c < count; ++c) {
    if (waiting[c] == 0) {
      ready.emplace(position[c], c);
    }
  }
  std::vector<std::size_t> out;
  out.reserve(n);
  while (!ready.empty()) {
    const std::size_t c = ready.top().second;
    ready.pop();
    out.insert(out.end(), members[c].begin(), members[c].end());
    for (std::size_t s : successors[c]) {
      if (--waiting[s] == 0) {
        ready.emplace(position[s], s);
      }
    }
  }
  return out;
}

std::vector<std::vector<std::size_t>> data_precedence(const PhaseMeaning& meaning,
                                                      std::size_t transfer_count) {
  std::vector<std::vector<std::size_t>> before(transfer_count);
  if (meaning.empty()) {
    return before;
  }
  std::vector<std::vector<std::size_t>> next(transfer_count);
  for (const DataOrder& o : meaning.orders) {
    next[o.first].push_back(o.second);
  }
  const std::vector<std::size_t> component = components(next);
  for (const DataOrder& o : meaning.orders) {
    if (component[o.first] != component[o.second]) {
      before[o.second].push_back(o.first);
    }
  }
  for (auto& list : before) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  return before;
}

OrderingCheck check_orderings(const PhaseMeaning& meaning, const TransferTable& transfers,
                              std::size_t index, const PhaseTransferTiming& timing,
                              const PlacementTable& placements, std::span<const char> placed) {
  OrderingCheck check;
  auto receiver_of = [&](const TransferView& t, std::uint16_t tile) {
    return static_cast<std::size_t>(std::find(t.receivers.begin(), t.receivers.end(), tile) -
                                    t.receivers.begin());
  };
  for (std::size_t k : meaning.of_transfer[index]) {
    const DataOrder& o = meaning.orders[k];
    const std::size_t other = o.first == index ? o.second : o.first;
    if (!placed[other]) {
      continue;
    }
    const bool read_first = o.kind == DataOrderKind::ReadBeforeWrite;
    const std::size_t reader = read_first ? o.first : o.second;
    const std::size_t writer = read_first ? o.second : o.first;
    const TransferView& rt = transfers[reader];
    const TransferView& wt = transfers[writer];
    const TimingView rtime = reader == index ? view_of(timing) : placements.timing(reader);
    const TimingView wtime = writer == index ? view_of(timing) : placements.timing(writer);
    const std::size_t r = receiver_of(wt, o.tile);
    const std::uint64_t ru = unit_of(rt);
    const std::uint64_t wu = unit_of(wt);
    // How many cycles the writer (read first) or the reader (write first) is too early.
    std::int64_t early = 0;
    if (read_first) {
      // Every byte b needs write start + item_w(b) > read start + item_r(b); the difference of
      // the item numbers is constant between item boundaries of either transfer.
      std::int64_t worst = std::numeric_limits<std::int64_t>::min();
      std::uint64_t b = o.first_byte;
      while (b < o.end_byte) {
        const std::uint64_t ri = (b - rt.source_address) / ru;
        const std::uint64_t wi = (b - wt.receiver_addresses[r]) / wu;
        worst = std::max(worst, static_cast<std::int64_t>(ri) - static_cast<std::int64_t>(wi));
        const std::uint64_t next_r = rt.source_address + (ri + 1) * ru;
        const std::uint64_t next_w = wt.receiver_addresses[r] + (wi + 1) * wu;
        b = std::min(next_r, next_w);
      }
      early = std::int64_t{rtime.payload_start} + worst + 1 -
              std::int64_t{wtime.receiver_payload_starts[r]};
    } else {
      const std::uint64_t first_item = (o.first_byte - rt.source_address) / ru;
      early = std::int64_t{wtime.receiver_horizons[r]} -
              (std::int64_t{rtime.payload_start} + static_cast<std::int64_t>(first_item));
    }
    if (early <= 0) {
      continue;
    }
    if (o.second == index) {
      if (static_cast<std::uint64_t>(early) > check.late_by) {
        check.late_by = static_cast<std::uint64_t>(early);
        check.latest = k;
      }
    } else if (!check.broken) {
      check.broken = k;
    }
  }
  return check;
}

}  // namespace detail

CompileResult<std::vector<DataOrder>> phase_data_orders(const TransferTable& transfers) {
  auto meaning = detail::phase_meaning(transfers);
  if (!meaning) {
    return std::unexpected(meaning.error());
  }
  return std::move(meaning->orders);
}

CompileResult<std::vector<DataOrder>> phase_data_orders(std::span<const Transfer> transfers) {
  return phase_data_orders(TransferTable(transfers));
}

}  // namespace vantor::exchange
