// The phase program builder and the programs of a finished phase. Searches and finish run
// without the GIL, so that a thread pool can build many phases at once; each builder is
// guarded by its own lock, so that two threads sharing one builder take turns.
#include <pybind11/stl.h>

#include <mutex>

#include "common.hpp"

namespace vantor::exchange::python {
namespace {

// A builder that Python owns; `finish` consumes it.
class Builder {
 public:
  // Constructs the PhaseProgramBuilder inside the optional, so a new Builder starts out usable;
  // only finish empties it.
  Builder(std::uint16_t tile_count, PhaseSearch search)
      : builder_(std::in_place, tile_count, search) {}

  // Runs `action` on the builder under its lock, without the GIL; RuntimeError once finished.
  template <class Action>
  auto locked(Action action) const {
    // The GIL goes before the lock is requested: a thread that waited for the lock while holding
    // the GIL would block the lock's owner from ever taking the GIL back. On return or throw the
    // destructors run in reverse, so the lock is freed first and the GIL is retaken after it.
    py::gil_scoped_release release;
    std::lock_guard lock(mutex_);
    if (!builder_) {
      // An internal signal, not the final Python error: guarded translates it, and __repr__
      // catches it to print a finished builder.
      throw std::logic_error("finished");
    }
    // The plain `auto` return type returns by value, so the result is copied out while the lock is
    // held and no reference into the builder escapes. The action runs without the GIL and must not
    // touch Python objects.
    return action(*builder_);
  }
  template <class Action>
  auto locked_mut(Action action) {
    // Same order of GIL and lock as in locked; the difference is that the action gets a builder it
    // may change, which is why this method is not const.
    py::gil_scoped_release release;
    std::lock_guard lock(mutex_);
    if (!builder_) {
      throw std::logic_error("finished");
    }
    return action(*builder_);
  }

  // A copy of `other` (its lock held while copying).
  Builder(const Builder& other) : builder_(other.copy()) {}
  // The lambda returns by value, so the copy is complete before the lock is released. The copy
  // constructor relies on this, and the new Builder gets a mutex of its own.
  PhaseProgramBuilder copy() const {
    return locked([](const PhaseProgramBuilder& b) { return b; });
  }

  Result<PhasePrograms> finish() {
    py::gil_scoped_release release;
    std::lock_guard lock(mutex_);
    if (!builder_) {
      throw std::logic_error("finished");
    }
    // The builder is moved out and the optional cleared before the programs are built, so the
    // Builder counts as finished even when building returns an error. The reset is needed because
    // an optional that was moved from still holds a value, and the checks above would let later
    // calls through.
    PhaseProgramBuilder taken = std::move(*builder_);
    builder_.reset();
    return std::move(taken).finish();
  }

 private:
  // Holds a value until finish takes it; every access checks this under mutex_.
  std::optional<PhaseProgramBuilder> builder_;
  // Mutable so that const calls, such as searches and copies, can take the lock too.
  mutable std::mutex mutex_;
};

// Calls `action` and turns the builder's finished state into a Python RuntimeError.
template <class Action>
auto guarded(Action action) {
  try {
    // By the time an exception reaches the handler, unwinding has released the builder's lock and
    // retaken the GIL. Errors returned inside a Result do not pass through the handler; the
    // callers unwrap those outside guarded.
    return action();
  } catch (const std::logic_error&) {
    throw py::value_error("the PhaseProgramBuilder has finished; it cannot be used again");
  }
}

}  // namespace

void bind_phase_builder(py::module_& m) {
  // Registered before the builder class, whose constructor has a PhaseSearch default that is
  // converted to Python during binding.
  py::enum_<PhaseSearch>(m, "PhaseSearch", R"doc(
How a phase builder searches: Reference rebuilds the affected programs for every probe, Fast
keeps an index of every tile. Both give the same offsets, errors and programs.)doc")
      .value("Reference", PhaseSearch::Reference)
      .value("Fast", PhaseSearch::Fast);

  py::class_<Programs> programs(m, "PhasePrograms", R"doc(
The programs of a finished phase: one program (Words) or None per tile, every tile's horizon
and the phase horizon.)doc");
  programs.def_property_readonly(
      "programs",
      [](const Programs& p) {
        // A list created with a size has empty slots that are not valid Python objects, so the
        // loop must fill every index. Each access to the property builds a new list, so changing
        // it leaves the record as it was.
        py::list out(p.programs.size());
        for (std::size_t i = 0; i < p.programs.size(); ++i) {
          out[i] = p.programs[i] ? py::cast(*p.programs[i]) : py::none();
        }
        return out;
      },
      "One entry per tile: its program as Words, None when nothing was placed on the tile.");
  programs.def_property_readonly(
      "tile_event_cycles", [](const Programs& p) { return to_tuple(p.tile_event_cycles); },
      "Each tile schedule's event horizon (0 for untouched tiles).");
  programs.def_readonly("event_cycles", &Programs::event_cycles,
                        "The phase horizon: the largest tile horizon.");
  programs.def(
      "program",
      [](const Programs& p, std::uint16_t tile) {
        // Tiles count from 0, so in a phase of 1472 tiles 1471 is the last valid one and 1472
        // raises IndexError.
        if (tile >= p.programs.size()) {
          throw py::index_error("tile " + std::to_string(tile) + " is not in the phase of " +
                                std::to_string(p.programs.size()) + " tiles");
        }
        return p.programs[tile];
      },
      py::arg("tile"),
      "The program of `tile`, None when it has none; IndexError beyond the tiles.");
  programs.def(
      "__eq__",
      [](const Programs& a, py::object b) -> py::object {
        if (!py::isinstance<Programs>(b)) {
          return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        }
        const Programs& other = b.cast<const Programs&>();
        // The cheap comparisons come first, and the equal sizes established here are what allow
        // the loop to index both vectors with one `i`.
        bool same = a.event_cycles == other.event_cycles &&
                    a.tile_event_cycles == other.tile_event_cycles &&
                    a.programs.size() == other.programs.size();
        for (std::size_t i = 0; same && i < a.programs.size(); ++i) {
          // The presence test comes first, so when `a` has a program `b` has one too and both can
          // be dereferenced. Two missing programs count as equal; a missing one and an empty one
          // do not.
          same = a.programs[i].has_value() == other.programs[i].has_value() &&
                 (!a.programs[i] || a.programs[i]->vector() == other.programs[i]->vector());
        }
        return py::bool_(same);
      },
      py::is_operator());
  programs.attr("__hash__") = py::none();
  // A summary: a phase has a program entry for every one of its 1472 tiles.
  programs.def("__repr__", [](const Programs& p) {
    std::size_t with_program = 0;
    for (const auto& program : p.programs) {
      with_program += program.has_value() ? 1 : 0;
    }
    return "PhasePrograms(tiles=" + std::to_string(p.programs.size()) +
           ", tiles_with_programs=" + std::to_string(with_program) +
           ", event_cycles=" + std::to_string(p.event_cycles) + ")";
  });
  programs.def(py::pickle(
      [](const Programs& p) {
        return py::make_tuple(p.programs, p.tile_event_cycles, p.event_cycles);
      },
      [](const py::tuple& state) {
        // The state comes from outside the class, so its shape is checked before the items are
        // read. The order is programs, tile horizons, phase horizon, and must match the tuple
        // built above.
        if (state.size() != 3) {
          throw py::value_error("PhasePrograms: a pickled state has 3 items, found " +
                                std::to_string(state.size()));
        }
        PhasePrograms record;
        // None becomes an empty optional, so a tile without a program keeps its place and the
        // index still equals the tile number.
        for (py::handle program : state[0]) {
          if (program.is_none()) {
            record.programs.emplace_back();
          } else {
            record.programs.emplace_back(program.cast<const Words&>().vector());
          }
        }
        record.tile_event_cycles = state[1].cast<std::vector<std::uint32_t>>();
        record.event_cycles = state[2].cast<std::uint32_t>();
        // Both vectors are indexed by tile, so a state with 3 programs and 2 horizons is refused.
        if (record.tile_event_cycles.size() != record.programs.size()) {
          throw py::value_error("PhasePrograms: a pickled state has one horizon per tile");
        }
        return Programs(std::move(record));
      }));

  py::class_<Builder> builder(m, "PhaseProgramBuilder", R"doc(
Places transfers one after another on the tiles of one phase; `finish` builds and validates
every touched tile's program. Every placement is all or nothing. Searches and finish release
the GIL; a builder used from several threads serializes its calls.)doc");
  builder.def(py::init<std::uint16_t, PhaseSearch>(), py::arg("tile_count"),
              py::arg("search") = PhaseSearch::Reference,
              "A builder with `tile_count` empty tile schedules, searching the `search` way.");
  builder.def("__copy__", [](const Builder& b) { return guarded([&] { return Builder(b); }); });
  builder.def(
      "search",
      [](const Builder& b) {
        return guarded([&] { return b.locked([](auto& x) { return x.search(); }); });
      },
      "How this builder searches.");
  builder.def(
      "tile_states",
      [](const Builder& b) {
        // The states are copied under the lock, and the tuple is built afterwards, when the GIL is
        // held again. The result is a snapshot that later placements do not change.
        auto states = guarded([&] { return b.locked([](auto& x) { return x.tile_states(); }); });
        return to_tuple(states);
      },
      "A copy of every tile's TileProgramSchedule, indexed by tile.");
  builder.def(
      "earliest_transfer_offset",
      [](const Builder& b, std::uint16_t source, const std::vector<std::uint16_t>& reserved_tiles,
         const std::vector<std::uint16_t>& receivers, const MulticastPlan& plan,
         std::uint32_t words, std::uint32_t requested) {
        // The order of the wrappers matters: locked runs the search without the GIL, guarded
        // handles a finished builder, and unwrap turns an error Result into a Python exception
        // once the GIL is back. The lock is not kept between calls, so another thread may place a
        // transfer before the offset found here is used.
        return unwrap(guarded([&] {
          return b.locked([&](const PhaseProgramBuilder& x) {
            return x.earliest_transfer_offset(source, reserved_tiles, receivers, plan, words,
                                              requested);
          });
        }));
      },
      py::arg("source"), py::arg("reserved_tiles"), py::arg("receivers"), py::arg("plan"),
      py::arg("words"), py::arg("requested") = 0,
      "The earliest offset >= `requested` at which the transfer fits and every affected "
      "program can be encoded; raises TileError or ScheduleError.");
  builder.def(
      "append_transfer_at",
      [](Builder& b, std::uint16_t source, const std::vector<std::uint16_t>& reserved_tiles,
         const std::vector<std::uint16_t>& receivers, const MulticastPlan& plan,
         std::uint32_t schedule_offset, std::uint32_t words) {
        return unwrap(guarded([&] {
          return b.locked_mut([&](PhaseProgramBuilder& x) {
            // The offset comes before the word count here, while earliest_transfer_offset takes
            // the words before the requested offset. Both are 32-bit integers, so the compiler
            // would not notice a swap.
            return x.append_transfer_at(source, reserved_tiles, receivers, plan, schedule_offset,
                                        words);
          });
        }));
      },
      py::arg("source"), py::arg("reserved_tiles"), py::arg("receivers"), py::arg("plan"),
      py::arg("schedule_offset"), py::arg("words"),
      "Records the transfer at `schedule_offset` and returns its PhaseTransferTiming; raises "
      "the first error, leaving the builder unchanged.");
  builder.def(
      "transfer_timing_at",
      [](const Builder& b, std::uint16_t source, const std::vector<std::uint16_t>& receivers,
         const MulticastPlan& plan, std::uint32_t schedule_offset, std::uint32_t words) {
        return unwrap(guarded([&] {
          return b.locked([&](const PhaseProgramBuilder& x) {
            return x.transfer_timing_at(source, receivers, plan, schedule_offset, words);
          });
        }));
      },
      py::arg("source"), py::arg("receivers"), py::arg("plan"), py::arg("schedule_offset"),
      py::arg("words"),
      "The PhaseTransferTiming of the transfer at `schedule_offset` without recording it.");
  builder.def(
      "transfer_is_encodable_at",
      [](const Builder& b, std::uint16_t source, const std::vector<std::uint16_t>& receivers,
         const MulticastPlan& plan, std::uint32_t schedule_offset, std::uint32_t words) {
        // Only the error matters: unwrap raises it, and on success the binding returns None, so
        // callers must not test the result for truth.
        unwrap(guarded([&] {
          return b.locked([&](const PhaseProgramBuilder& x) {
            return x.transfer_is_encodable_at(source, receivers, plan, schedule_offset, words);
          });
        }));
      },
      py::arg("source"), py::arg("receivers"), py::arg("plan"), py::arg("schedule_offset"),
      py::arg("words"),
      "Returns when every affected program can still be built with the transfer at "
      "`schedule_offset`; raises the first error otherwise. Changes nothing.");
  // The Python-facing Programs is made only after unwrap has succeeded. A failed finish has
  // consumed the builder as well, so a caller who wants to retry must copy it first.
  builder.def(
      "finish", [](Builder& b) { return Programs(unwrap(guarded([&] { return b.finish(); }))); },
      "Builds and validates every touched tile's program and returns PhasePrograms; raises the "
      "first tile's error. Consumes the builder: any later call raises ValueError.");
  builder.def(
      "__eq__",
      [](const Builder& a, py::object other) -> py::object {
        if (!py::isinstance<Builder>(other)) {
          return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        }
        const Builder& b = other.cast<const Builder&>();
        // A builder equals itself without being locked or copied, even after it has finished.
        // Comparing a finished builder with a different one raises ValueError.
        if (&a == &b) {
          return py::bool_(true);
        }
        // `a` is copied under its own lock, and the copy is then compared under the lock of `b`.
        // Holding both locks at once could deadlock when one thread evaluates a == b while another
        // evaluates b == a.
        auto left = guarded([&] { return a.locked([](const auto& x) { return x; }); });
        return py::bool_(guarded(
            [&] { return b.locked([&](const PhaseProgramBuilder& x) { return x == left; }); }));
      },
      py::is_operator());
  builder.attr("__hash__") = py::none();
  builder.def("__repr__", [](const Builder& b) {
    try {
      // Calls locked without guarded, so that the finished state arrives here as logic_error and
      // becomes text; repr() of a finished builder does not raise.
      return b.locked([](const PhaseProgramBuilder& x) {
        return "PhaseProgramBuilder(tile_count=" + std::to_string(x.tile_states().size()) +
               ", search=PhaseSearch." + std::string(to_string(x.search())) + ")";
      });
    } catch (const std::logic_error&) {
      return std::string("PhaseProgramBuilder(<finished>)");
    }
  });
}

}  // namespace vantor::exchange::python
