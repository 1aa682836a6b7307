// Justification on the tile model: the best order so far placed on the model into the gaps its
// tiles leave, then again and again with time reversed, each pass in the order in which the one
// before ends its transfers, while the model's horizon shortens. Only orders of the best forward
// pass reach the builder, which alone decides the offsets.
#include "compile/trial_model.hpp"

namespace vantor::exchange::detail {

namespace {

// At most this many passes there and back: most phases stop shortening after a few.
constexpr std::uint32_t MOST_PASSES = 8;
// At most this many transfers placed on the model, whatever the budget (a few tens of
// milliseconds); a larger phase is skipped.
constexpr std::uint64_t MOST_MODEL_PLACEMENTS = 2'000'000;

}  // namespace

TrialResult justified_trial(TrialContext& context) {
  const std::size_t n = context.size();
  // The append of the order it starts from, then at most every pass and the best one again.
  const std::uint64_t placements = n * (2 * MOST_PASSES + 3);
  if (n < 2 || context.best_order().size() != n || placements > MOST_MODEL_PLACEMENTS) {
    return std::nullopt;
  }
  // The model's work is charged before it is done, with a builder placement kept in hand.
  const PlacedPhase nothing = context.empty();
  if (!context.spend(
          nothing, (placements + MODEL_PLACEMENTS_PER_SEARCH - 1) / MODEL_PLACEMENTS_PER_SEARCH)) {
    return std::nullopt;
  }
  auto model = OrderModel::make(context);
  if (!model) {
    return std::unexpected(model.error());
  }
  const auto from = context.best_order();
  std::vector<std::size_t> order(from.begin(), from.end());
  const ModelCost given = model->place(order);
  std::uint64_t placed = n;
  // An order the model does not shorten costs no builder placement.
  std::vector<std::size_t> by_ports;
  if (!(model->justify(order, MOST_PASSES, placed, &by_ports) < given)) {
    return std::nullopt;
  }
  // The order that keeps every port's sequence first, then the order of the starts, which the
  // builder may yet place shorter where a route's shifts break the sequences; the shorter is
  // kept (the second stops as soon as it cannot be shorter).
  auto kept = place_in_order(context, by_ports);
  if (!kept || by_ports == order) {
    return kept;
  }
  if (*kept) {
    context.set_best(**kept);
    finish_now(**kept);
  }
  auto by_start = place_in_order(context, order);
  if (!by_start) {
    return std::unexpected(by_start.error());
  }
  return *by_start ? std::move(by_start) : std::move(kept);
}

}  // namespace vantor::exchange::detail
