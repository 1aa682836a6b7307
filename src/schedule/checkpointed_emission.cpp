// The tile program build resumed from a cut point: the same emission steps as the whole build,
// cut into pieces whose words depend on nothing after them, with the state noted at each cut.
#include <algorithm>
#include <utility>

#include "schedule/tile_index.hpp"
#include "timing/event_groups.hpp"
#include "timing/sorted_program.hpp"
#include "vantor/exchange/emit.hpp"

namespace vantor::exchange::detail {

namespace {

// The words of one emission step, dropped at every cut: one buffer per thread, so that a
// trial build allocates nothing for them.
std::vector<std::uint32_t>& scratch_words() {
  thread_local std::vector<std::uint32_t> words;
  return words;
}

// Emission state while resuming. Only the parity of the word count and the cycle counter carry
// from one step to the next, so the words themselves are dropped at every cut.
class Resumed {
 public:
  Resumed(const EmissionCheckpoint& from, std::span<const ReceiveEvent> events,
          const MessageSequence& messages, std::vector<EmissionCheckpoint>& out,
          const Convergence& convergence)
      : convergence_(convergence),
        from_(from),
        events_(events),
        messages_(messages),
        out_(out),
        words_(scratch_words()),
        counter_(from.counter),
        old_cursor_(convergence.first_after) {
    words_.assign(from.odd_words ? 1 : 0, 0);
  }

  // The old cut point met again, once run() stopped there.
  std::optional<std::size_t> converged() const { return converged_; }
  // The old cut point from which all the old ones stand with the word parity flipped.
  std::optional<std::size_t> flipped_tail() const { return flipped_tail_; }

  Result<void> run(std::uint32_t horizon_cycles) {
    at_message_ = from_.at_message;
    for (;;) {
      while (message_ < messages_.size()) {
        const ScheduledSenderRow& message = messages_[message_];
        if (!at_message_) {
          const std::size_t gap_end = first_event_from(
              event_, [&](const ReceiveEvent& e) { return e.cycles >= message.start_cycles; });
          if (auto gap = emit_gap(gap_end, message.start_cycles); !gap || converged_) {
            return gap;
          }
          if (std::exchange(reseated_, false)) {
            continue;
          }
          mark(std::uint64_t{message.start_cycles} + 1, true);
          if (converged_) {
            return {};
          }
          if (std::exchange(reseated_, false)) {
            continue;
          }
        }
        at_message_ = false;
        const std::size_t controls_end = first_event_from(
            event_, [&](const ReceiveEvent& e) { return e.cycles > message.end_cycles; });
        const auto controls = events_.subspan(event_, controls_end - event_);
        if (auto sent = detail::append_sender_message(words_, counter_, message, controls,
                                                      messages_.payload(message_));
            !sent) {
          return sent;
        }
        event_ = controls_end;
        ++message_;
        mark(std::uint64_t{message.end_cycles} + 1, false);
        if (converged_) {
          return {};
        }
        reseated_ = false;
      }
      if (auto gap = emit_gap(events_.size(), horizon_cycles); !gap || converged_) {
        return gap;
      }
      if (!std::exchange(reseated_, false)) {
        return {};
      }
    }
  }

 private:
  template <class Past>
  std::size_t first_event_from(std::size_t begin, Past past) const {
    return static_cast<std::size_t>(
        std::partition_point(events_.begin() + static_cast<std::ptrdiff_t>(begin), events_.end(),
                             [&](const ReceiveEvent& e) { return !past(e); }) -
        events_.begin());
  }

  // The controls of events_[event_, gap_end) and the idle time up to `gap_horizon`, as one
  // append_receive_events call would emit them, cut after every control alone on its cycle:
  // such a control leaves the counter at its own cycle and looks at no later event.
  Result<void> emit_gap(std::size_t gap_end, std::uint32_t gap_horizon) {
    const auto gap = events_.first(gap_end);
    while (event_ < gap_end) {
      std::size_t cursor = event_;
      std::optional<std::size_t> single_end;
      while (cursor < gap_end) {
        const std::size_t size = event_group(gap, cursor).size();
        cursor += size;
        if (size == 1) {
          single_end = cursor;
          break;
        }
      }
      if (!single_end) {
        break;
      }
      const auto piece = gap.subspan(event_, *single_end - event_);
      const std::uint32_t cycles = piece.back().cycles;
      if (auto emitted = append_receive_events(words_, counter_, piece, cycles, true); !emitted) {
        return emitted;
      }
      event_ = *single_end;
      mark(std::uint64_t{cycles} + 1, false);
      if (converged_ || reseated_) {
        return {};
      }
    }
    const auto rest = gap.subspan(event_, gap_end - event_);
    if (auto emitted = append_receive_events(words_, counter_, rest, gap_horizon, true); !emitted) {
      return emitted;
    }
    event_ = gap_end;
    return {};
  }

  // Old cut point `cut` moved past the change, with the word parity flipped.
  EmissionCheckpoint flipped(EmissionCheckpoint cut) const {
    cut.event_index = static_cast<std::uint32_t>(cut.event_index + convergence_.event_shift);
    cut.message_index = static_cast<std::uint32_t>(cut.message_index + convergence_.message_shift);
    cut.odd_words = !cut.odd_words;
    return cut;
  }

  void mark(std::uint64_t first_free, bool at_message) {
    if (flipped_tail_) {
      // A cut point after the old program's last one: the taken-over ones go before it.
      const CutPoints& old = *convergence_.old;
      for (std::size_t i = *std::exchange(flipped_tail_, std::nullopt); i < old.size(); ++i) {
        out_.push_back(flipped(old[i]));
      }
    }
    out_.push_back(EmissionCheckpoint{
        .first_free = first_free,
        .event_index = static_cast<std::uint32_t>(from_.event_index + event_),
        .message_index = static_cast<std::uint32_t>(from_.message_index + message_),
        .counter = counter_,
        .odd_words = words_.size() % 2 == 1,
        .at_message = at_message,
        .parity_free = no_shared_cycle(events_.subspan(step_begin_, event_ - step_begin_)),
    });
    step_begin_ = event_;
    words_.resize(words_.size() % 2);
    const auto met = meets_old(out_.back());
    if (!met) {
      return;
    }
    if (met->odd_words == out_.back().odd_words) {
      converged_ = met->index;
      return;
    }
    take_over_flipped(met->index);
  }

  static bool no_shared_cycle(std::span<const ReceiveEvent> events) {
    return std::adjacent_find(events.begin(), events.end(),
                              [](const ReceiveEvent& a, const ReceiveEvent& b) {
                                return a.cycles == b.cycles;
                              }) == events.end();
  }

  struct OldCut {
    std::size_t index = 0;
    bool odd_words = false;
  };

  // The old cut point at the same place in the same state, but perhaps for the word parity,
  // when everything the change touches lies before this cut (for a cut before a message:
  // before the message's start). One in the very same state is preferred.
  std::optional<OldCut> meets_old(const EmissionCheckpoint& cut) {
    const auto* old = convergence_.old;
    const std::uint64_t emitted_below = cut.first_free - (cut.at_message ? 1 : 0);
    if (old == nullptr || convergence_.last_touched >= emitted_below) {
      return std::nullopt;
    }
    // The cuts come in order of first_free, so the old ones at the same place are found by
    // walking forward from the last ones looked at.
    while (old_cursor_ < old->size() && old->first_free(old_cursor_) < cut.first_free) {
      ++old_cursor_;
    }
    std::optional<OldCut> flipped;
    for (std::size_t i = old_cursor_; i < old->size() && old->first_free(i) == cut.first_free;
         ++i) {
      const EmissionCheckpoint it = (*old)[i];
      if (std::int64_t{it.event_index} + convergence_.event_shift == cut.event_index &&
          std::int64_t{it.message_index} + convergence_.message_shift == cut.message_index &&
          it.counter == cut.counter && it.at_message == cut.at_message) {
        const OldCut found{i, it.odd_words};
        if (it.odd_words == cut.odd_words) {
          return found;
        }
        flipped = flipped ? flipped : found;
      }
    }
    return flipped;
  }

  // The emission stands at old cut `met` with the other word parity: every parity-free step
  // after it emits the old words again, so its cut is the old one with the parity flipped.
  // Takes those over and resumes the emission after the last of them.
  // When the steps run to the old program's last cut point, its cut points are left where they
  // are (flipped_tail()) unless the emission meets another cut point after them.
  void take_over_flipped(std::size_t met) {
    const CutPoints& old = *convergence_.old;
    const std::size_t next = old.next_shared_cycle(met + 1);
    if (next == met + 1) {
      return;
    }
    old_cursor_ = next;
    if (next < old.size()) {
      for (std::size_t i = met + 1; i < next; ++i) {
        out_.push_back(flipped(old[i]));
      }
    } else {
      flipped_tail_ = met + 1;
    }
    const EmissionCheckpoint at = flipped(old[next - 1]);
    event_ = at.event_index - from_.event_index;
    message_ = at.message_index - from_.message_index;
    step_begin_ = event_;
    counter_ = at.counter;
    words_.assign(at.odd_words ? 1 : 0, 0);
    at_message_ = at.at_message;
    reseated_ = true;
  }

  const Convergence& convergence_;
  std::optional<std::size_t> converged_;
  std::optional<std::size_t> flipped_tail_;
  const EmissionCheckpoint& from_;
  std::span<const ReceiveEvent> events_;
  const MessageSequence& messages_;
  std::vector<EmissionCheckpoint>& out_;
  std::vector<std::uint32_t>& words_;
  std::uint32_t counter_;
  std::size_t event_ = 0;
  std::size_t message_ = 0;
  std::size_t step_begin_ = 0;  // first event of the step since the last cut
  bool at_message_ = false;     // the gap before message message_ is emitted
  bool reseated_ = false;       // take_over_flipped moved the emission forward
  std::size_t old_cursor_;      // no old cut point before it lies at or after the next cut
};

}  // namespace

Result<EmissionEnd> emit_from_checkpoint(const EmissionCheckpoint& from,
                                         std::span<const ReceiveEvent> events,
                                         const MessageSequence& messages,
                                         std::uint32_t horizon_cycles,
                                         std::vector<EmissionCheckpoint>& checkpoints,
                                         const Convergence& convergence) {
  Resumed resumed(from, events, messages, checkpoints, convergence);
  if (auto emitted = resumed.run(horizon_cycles); !emitted) {
    return fail(emitted.error());
  }
  return EmissionEnd{resumed.converged(), resumed.flipped_tail()};
}

}  // namespace vantor::exchange::detail
