// The search on the model: a local search over the order itself, every candidate order placed on
// a model of the tiles' ports (each transfer in turn at the earliest start the model gives it),
// which costs no builder search. Only the best model orders are placed by the builder, which
// alone decides the offsets.
#include <algorithm>
#include <limits>
#include <random>

#include "compile/trial_context.hpp"

namespace vantor::exchange::detail {

namespace {

// The seed of the moves: fixed, so that the same input gives the same words everywhere.
constexpr std::uint64_t SEARCH_SEED = 0x0dde'5ea7'c4u;
// Transfers placed on the model that count as one builder search against the budget.
constexpr std::uint64_t MODEL_PLACEMENTS_PER_SEARCH = 256;
// At most this many transfers placed on the model in all, whatever the budget: a few tens of
// milliseconds, so that a phase of thousands of transfers gets few candidates and a larger one
// none (it is skipped).
constexpr std::uint64_t MOST_MODEL_PLACEMENTS = 4'000'000;
// Fewer candidates than this are not worth the setup: the trial does not run.
constexpr std::uint64_t FEWEST_CANDIDATES = 200;
// At most this many candidates per transfer: a small phase needs fewer of them.
constexpr std::uint64_t MOST_CANDIDATES_PER_TRANSFER = 24;
// The candidates are searched in this many legs; the best model order of each leg is placed by
// the builder, and the next leg starts from the best phase the builder has placed so far.
constexpr std::uint32_t LEGS = 8;
// The late acceptance list: a candidate is kept when it is no worse than the one kept this many
// candidates before (or than the current one).
constexpr std::size_t LATE_ACCEPTANCE = 64;

// No transfer held this one back: it starts at its not_before or on a reservation.
constexpr std::size_t NO_BLOCKER = std::numeric_limits<std::size_t>::max();

// One transfer as the model sees it: its timing at offset 0 alone on the chip.
struct Lone {
  std::uint32_t not_before = 0;
  std::uint32_t payload_start = 0;
  std::uint32_t payload_end = 0;
  std::uint32_t sender_horizon = 0;
  std::uint32_t horizon = 0;
  std::size_t first = 0;  // its first receiver in the flattened receiver lists
};

// A candidate's cost: the modelled horizon, then the sum of every transfer's modelled end (so
// that an order which ends the same but frees its tiles earlier ranks better).
struct Cost {
  std::uint64_t horizon = 0;
  std::uint64_t ends = 0;
  friend auto operator<=>(const Cost&, const Cost&) = default;
};

// The model: every tile's outgoing port, incoming stream and reservation, one after another in
// the order given. A transfer starts once its source's last payload has been sent, once the last
// payload received on each of its receivers has arrived, once no tile of it is reserved, and once
// every tile it reserves has finished; it keeps its lone timing from there. The model does not
// see the data orderings: the builder places every candidate the search keeps.
class OrderModel {
 public:
  // Fails naming a transfer whose rows cannot be timed.
  static CompileResult<OrderModel> make(const TrialContext& context) {
    OrderModel model;
    model.context_ = &context;
    const auto transfers = context.transfers();
    const auto planned = context.planned();
    const std::size_t tiles = context.topology().tile_count();
    const PhaseProgramBuilder empty(static_cast<std::uint16_t>(tiles), PhaseSearch::Reference);
    model.lone_.resize(transfers.size());
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      const Transfer& t = transfers[i];
      auto lone =
          empty.transfer_timing_at({t.source, {}, t.receivers, planned[i].plan, t.words}, 0);
      if (!lone) {
        return std::unexpected(transfer_error(transfers, i, lone.error()));
      }
      model.lone_[i] = {t.not_before,         lone->payload_start, lone->payload_end,
                        lone->sender_horizon, lone->horizon,       model.receive_start_.size()};
      for (std::size_t r = 0; r < t.receivers.size(); ++r) {
        model.receive_start_.push_back(lone->receiver_payload_starts[r]);
        model.receive_end_.push_back(lone->receiver_payload_ends[r]);
        model.receive_horizon_.push_back(lone->receiver_horizons[r]);
      }
    }
    model.send_free_.resize(tiles);
    model.receive_free_.resize(tiles);
    model.reserved_end_.resize(tiles);
    model.tile_horizon_.resize(tiles);
    model.end_.resize(transfers.size());
    model.blocker_.resize(transfers.size());
    model.send_last_.resize(tiles);
    model.receive_last_.resize(tiles);
    return model;
  }

  // Places `order` on the model from nothing; end(i) and blocker(i) then describe transfer i.
  Cost place(std::span<const std::size_t> order) {
    constexpr std::size_t none = NO_BLOCKER;
    std::fill(send_free_.begin(), send_free_.end(), 0);
    std::fill(receive_free_.begin(), receive_free_.end(), 0);
    std::fill(reserved_end_.begin(), reserved_end_.end(), 0);
    std::fill(tile_horizon_.begin(), tile_horizon_.end(), 0);
    std::fill(send_last_.begin(), send_last_.end(), none);
    std::fill(receive_last_.begin(), receive_last_.end(), none);
    const auto transfers = context_->transfers();
    const auto planned = context_->planned();
    const std::size_t tiles = send_free_.size();
    Cost cost;
    for (std::size_t i : order) {
      const Lone& lone = lone_[i];
      std::uint64_t start = lone.not_before;
      std::size_t blocker = none;
      auto raise = [&](std::uint64_t free_at, std::uint32_t lead, std::size_t by) {
        if (free_at > lead && free_at - lead > start) {
          start = free_at - lead;
          blocker = by;
        }
      };
      for_each_tile(transfers[i], planned.reserved_span(i), tiles,
                    [&](std::uint16_t at, TileRole role, std::size_t r) {
                      switch (role) {
                        case TileRole::Source:
                          raise(send_free_[at], lone.payload_start, send_last_[at]);
                          raise(reserved_end_[at], lone.payload_start, none);
                          break;
                        case TileRole::Receiver:
                          raise(receive_free_[at], receive_start_[lone.first + r],
                                receive_last_[at]);
                          raise(reserved_end_[at], receive_start_[lone.first + r], none);
                          break;
                        case TileRole::Reserved:
                          raise(tile_horizon_[at], 0, none);
                          break;
                      }
                    });
      for_each_tile(
          transfers[i], planned.reserved_span(i), tiles,
          [&](std::uint16_t at, TileRole role, std::size_t r) {
            switch (role) {
              case TileRole::Source:
                send_free_[at] = start + lone.payload_end;
                send_last_[at] = i;
                tile_horizon_[at] = std::max(tile_horizon_[at], start + lone.sender_horizon);
                break;
              case TileRole::Receiver:
                receive_free_[at] = start + receive_end_[lone.first + r];
                receive_last_[at] = i;
                tile_horizon_[at] =
                    std::max(tile_horizon_[at], start + receive_horizon_[lone.first + r]);
                break;
              case TileRole::Reserved:
                reserved_end_[at] = std::max(reserved_end_[at], start + lone.sender_horizon);
                tile_horizon_[at] = std::max(tile_horizon_[at], start + lone.sender_horizon);
                break;
            }
          });
      end_[i] = start + lone.horizon;
      blocker_[i] = blocker;
      cost.horizon = std::max(cost.horizon, end_[i]);
      cost.ends += end_[i];
    }
    return cost;
  }

  // Every transfer's modelled end in the order placed last.
  std::span<const std::uint64_t> ends() const { return end_; }
  // Per transfer, the transfer whose port held it back in the order placed last, or NO_BLOCKER.
  std::span<const std::size_t> blockers() const { return blocker_; }

 private:
  const TrialContext* context_ = nullptr;
  std::vector<Lone> lone_;
  std::vector<std::uint32_t> receive_start_, receive_end_, receive_horizon_;
  std::vector<std::uint64_t> send_free_, receive_free_, reserved_end_, tile_horizon_;
  std::vector<std::uint64_t> end_;
  std::vector<std::size_t> blocker_, send_last_, receive_last_;
};

}  // namespace

TrialResult model_search_trial(TrialContext& context) {
  const std::size_t n = context.size();
  if (n < 2 || context.best_order().size() != n) {
    return std::nullopt;
  }
  // The candidates the budget allows beyond a builder placement per leg, and at most as many as
  // keep the model's work to a few tens of milliseconds.
  const std::uint64_t placements = std::uint64_t{LEGS} * n;
  if (context.budget_left() <= placements) {
    return std::nullopt;
  }
  const std::uint64_t affordable =
      (context.budget_left() - placements) * MODEL_PLACEMENTS_PER_SEARCH / n;
  const std::uint64_t candidates =
      std::min({affordable, MOST_MODEL_PLACEMENTS / n, MOST_CANDIDATES_PER_TRANSFER * n});
  if (candidates < FEWEST_CANDIDATES) {
    return std::nullopt;
  }
  auto model = OrderModel::make(context);
  if (!model) {
    return std::unexpected(model.error());
  }
  std::mt19937_64 random(SEARCH_SEED);
  auto below = [&](std::uint64_t bound) { return random() % bound; };
  std::optional<PlacedPhase> kept;
  std::vector<std::size_t> current, candidate, best, at(n), chain;
  std::vector<Cost> late(LATE_ACCEPTANCE);
  std::vector<std::uint64_t> end;    // the current order's modelled ends
  std::vector<std::size_t> blocker;  // and what held each transfer back
  const PlacedPhase nothing = context.empty();
  std::uint64_t unspent = 0;  // model placements not yet charged
  const std::uint64_t per_leg = candidates / LEGS;
  for (std::uint32_t leg = 0; leg < LEGS; ++leg) {
    // Every leg starts from the best phase placed so far (the builder's, not the model's).
    const auto from = context.best_order();
    current.assign(from.begin(), from.end());
    Cost current_cost = model->place(current);
    end.assign(model->ends().begin(), model->ends().end());
    blocker.assign(model->blockers().begin(), model->blockers().end());
    std::fill(late.begin(), late.end(), current_cost);
    best = current;
    const Cost start_cost = current_cost;
    Cost best_cost = current_cost;
    for (std::uint64_t c = 0; c < per_leg; ++c) {
      // A move: a transfer on the modelled critical path (from the latest end back through the
      // transfers whose ports held each one back) moved to just before the transfer that held
      // it, or to a random earlier place; or one move in four, a transfer anywhere moved a short
      // random distance either way.
      for (std::size_t k = 0; k < n; ++k) {
        at[current[k]] = k;
      }
      candidate = current;
      if (below(4) != 0) {
        std::size_t last = current[0];
        for (std::size_t i : current) {
          if (end[i] > end[last]) {
            last = i;
          }
        }
        chain.assign(1, last);
        for (std::size_t by = blocker[last]; by != NO_BLOCKER && chain.size() < n;
             by = blocker[by]) {
          chain.push_back(by);
        }
        const std::size_t pick = below(chain.size());
        const std::size_t moved = chain[pick];
        const std::size_t from_at = at[moved];
        std::size_t to_at = 0;
        if (pick + 1 < chain.size() && below(2) == 0) {
          to_at = at[chain[pick + 1]];
        } else if (from_at > 0) {
          to_at = below(from_at);
        }
        if (to_at < from_at) {
          std::rotate(candidate.begin() + static_cast<std::ptrdiff_t>(to_at),
                      candidate.begin() + static_cast<std::ptrdiff_t>(from_at),
                      candidate.begin() + static_cast<std::ptrdiff_t>(from_at) + 1);
        }
      } else {
        const std::size_t from_at = below(n);
        const std::size_t spread = std::min<std::size_t>(n - 1, 16);
        const std::size_t low = from_at > spread ? from_at - spread : 0;
        const std::size_t high = std::min(n - 1, from_at + spread);
        const std::size_t to_at = low + below(high - low + 1);
        const auto first = candidate.begin();
        if (to_at < from_at) {
          std::rotate(first + static_cast<std::ptrdiff_t>(to_at),
                      first + static_cast<std::ptrdiff_t>(from_at),
                      first + static_cast<std::ptrdiff_t>(from_at) + 1);
        } else if (to_at > from_at) {
          std::rotate(first + static_cast<std::ptrdiff_t>(from_at),
                      first + static_cast<std::ptrdiff_t>(from_at) + 1,
                      first + static_cast<std::ptrdiff_t>(to_at) + 1);
        }
      }
      const Cost cost = model->place(candidate);
      unspent += n;
      Cost& then = late[c % LATE_ACCEPTANCE];
      if (cost <= current_cost || cost <= then) {
        current.swap(candidate);
        current_cost = cost;
        end.assign(model->ends().begin(), model->ends().end());
        blocker.assign(model->blockers().begin(), model->blockers().end());
        if (cost < best_cost) {
          best = current;
          best_cost = cost;
        }
      }
      then = current_cost;
    }
    const bool improved = best_cost < start_cost;
    // The model placements are charged, with a builder placement of the leg's best order kept
    // in hand; a leg that found nothing better on the model than where it started places none.
    if (!context.spend(nothing, unspent / MODEL_PLACEMENTS_PER_SEARCH)) {
      return kept;
    }
    unspent %= MODEL_PLACEMENTS_PER_SEARCH;
    if (!improved) {
      continue;
    }
    auto trial = place_in_order(context, best);
    if (!trial) {
      return std::unexpected(trial.error());
    }
    if (*trial) {
      context.set_best(**trial);
      kept = std::move(*trial);
    }
  }
  return kept;
}

}  // namespace vantor::exchange::detail
