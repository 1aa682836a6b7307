// The saturation trial: the transfers coloured as the rounds trial colours them (in one colour a
// port holds one transfer), but the next one coloured is always the one whose ports already see
// the most colours (DSatur), so that the transfers with the fewest choices left choose first;
// then placed colour by colour. Where the rounds' first fit leaves a phase of equal messages to
// many tiles five or six colours over its busiest port, this often needs no more than it.
#include <algorithm>
#include <bit>
#include <queue>
#include <tuple>

#include "compile/trial_context.hpp"

namespace vantor::exchange::detail {

namespace {

// The colouring's work (per port, its transfers times the colours it takes, at most its
// transfers squared) that counts as one builder search against the budget.
constexpr std::uint64_t WORK_PER_SEARCH = 256;

}  // namespace

TrialResult saturation_trial(TrialContext& context) {
  const std::size_t n = context.size();
  if (n < 2) {
    return std::nullopt;
  }
  const TransferTable& transfers = context.transfers();
  const PhasePlans& planned = context.planned();
  const std::size_t tile_count = context.topology().tile_count();
  // Every transfer's ports: its source's outgoing port (2 × tile), its receivers' incoming
  // streams (2 × tile + 1), and both of a tile it reserves.
  auto for_each_port = [&](std::size_t i, auto&& visit) {
    for_each_tile(transfers[i], planned.reserved(i), tile_count,
                  [&](std::uint16_t tile, TileRole role, std::size_t) {
                    if (role != TileRole::Receiver) {
                      visit(2u * tile);
                    }
                    if (role != TileRole::Source) {
                      visit(2u * tile + 1);
                    }
                  });
  };
  std::vector<std::uint32_t> port_size(2 * tile_count, 0);
  for (std::size_t i = 0; i < n; ++i) {
    for_each_port(i, [&](std::uint32_t port) { ++port_size[port]; });
  }
  // The colouring costs at most every port's transfers squared; it is charged before anything
  // per transfer is kept, with a placement per transfer.
  std::uint64_t work = 0;
  for (std::uint32_t size : port_size) {
    work += std::uint64_t{size} * size;
  }
  const std::uint64_t searches = (work + WORK_PER_SEARCH - 1) / WORK_PER_SEARCH;
  if (context.budget_left() < searches + n) {
    // An all-to-all among 1024 tiles would be charged 8.4 million searches against its 2.1.
    return std::nullopt;
  }
  if (!context.spend(context.empty(), searches)) {
    return std::nullopt;
  }
  std::vector<std::uint32_t> first_port(n + 1, 0), ports;
  for (std::size_t i = 0; i < n; ++i) {
    for_each_port(i, [&](std::uint32_t port) { ports.push_back(port); });
    first_port[i + 1] = static_cast<std::uint32_t>(ports.size());
  }
  std::vector<std::uint32_t> first_on(port_size.size() + 1, 0);
  for (std::size_t p = 0; p < port_size.size(); ++p) {
    first_on[p + 1] = first_on[p] + port_size[p];
  }
  std::vector<std::uint32_t> on_port(first_on.back());
  {
    std::vector<std::uint32_t> next(first_on.begin(), first_on.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::uint32_t k = first_port[i]; k < first_port[i + 1]; ++k) {
        on_port[next[ports[k]]++] = static_cast<std::uint32_t>(i);
      }
    }
  }
  // Per port a bit per colour it holds.
  std::vector<std::vector<std::uint64_t>> held(port_size.size());
  auto holds = [&](std::uint32_t port, std::size_t colour) {
    const auto& bits = held[port];
    return colour / 64 < bits.size() && (bits[colour / 64] >> colour % 64 & 1) != 0;
  };
  // The saturation of a transfer: how many colours its ports hold; ties to the one sharing its
  // ports with the most transfers, then the lower index.
  std::vector<std::uint32_t> saturation(n, 0);
  std::vector<std::uint64_t> degree(n, 0);
  {
    // The transfers that share a port with it, each once.
    std::vector<std::size_t> stamp(n, n);
    for (std::size_t i = 0; i < n; ++i) {
      stamp[i] = i;
      for (std::uint32_t k = first_port[i]; k < first_port[i + 1]; ++k) {
        for (std::uint32_t m = first_on[ports[k]]; m < first_on[ports[k] + 1]; ++m) {
          if (stamp[on_port[m]] != i) {
            stamp[on_port[m]] = i;
            ++degree[i];
          }
        }
      }
    }
  }
  using Entry = std::tuple<std::uint32_t, std::uint64_t, std::size_t>;  // saturation, degree, -i
  std::priority_queue<Entry> queue;
  for (std::size_t i = 0; i < n; ++i) {
    queue.emplace(0, degree[i], n - 1 - i);
  }
  std::vector<std::size_t> colour(n, 0), coloured;
  std::vector<char> done(n, 0);
  std::vector<std::uint64_t> taken;
  coloured.reserve(n);
  while (!queue.empty()) {
    const auto [sat, deg, reversed] = queue.top();
    queue.pop();
    const std::size_t i = n - 1 - reversed;
    if (done[i] != 0 || sat != saturation[i]) {
      continue;  // coloured already, or seen again since with more colours around it
    }
    // The lowest colour none of its ports holds.
    taken.clear();
    for (std::uint32_t k = first_port[i]; k < first_port[i + 1]; ++k) {
      const auto& bits = held[ports[k]];
      taken.resize(std::max(taken.size(), bits.size()), 0);
      for (std::size_t w = 0; w < bits.size(); ++w) {
        taken[w] |= bits[w];
      }
    }
    std::size_t c = 0;
    while (c / 64 < taken.size() && taken[c / 64] == ~std::uint64_t{0}) {
      c += 64;
    }
    if (c / 64 < taken.size()) {
      c += static_cast<std::size_t>(std::countr_one(taken[c / 64]));
    }
    colour[i] = c;
    done[i] = 1;
    coloured.push_back(i);
    for (std::uint32_t k = first_port[i]; k < first_port[i + 1]; ++k) {
      const std::uint32_t port = ports[k];
      auto& bits = held[port];
      if (holds(port, c)) {
        continue;
      }
      bits.resize(std::max(bits.size(), c / 64 + 1), 0);
      bits[c / 64] |= std::uint64_t{1} << c % 64;
      // Every transfer on the port that saw no port of its own hold c sees one more colour.
      for (std::uint32_t m = first_on[port]; m < first_on[port + 1]; ++m) {
        const std::uint32_t j = on_port[m];
        if (done[j] != 0) {
          continue;
        }
        bool seen = false;
        for (std::uint32_t q = first_port[j]; q < first_port[j + 1] && !seen; ++q) {
          seen = ports[q] != port && holds(ports[q], c);
        }
        if (!seen) {
          queue.emplace(++saturation[j], degree[j], n - 1 - j);
        }
      }
    }
  }
  // Colour by colour, each in the order it was coloured.
  std::stable_sort(coloured.begin(), coloured.end(),
                   [&](std::size_t a, std::size_t b) { return colour[a] < colour[b]; });
  return place_in_order(context, coloured);
}

}  // namespace vantor::exchange::detail
