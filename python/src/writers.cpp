// What the tool writes, from Python: phase descriptions, the `example` patterns, and a compiled
// phase as text, programs JSON, hex, the timeline page or Chrome trace events, each by the
// tool's own code, so that a notebook gets the same bytes as the command line.
#include <pybind11/stl.h>

#include "common.hpp"
#include "compiled.hpp"
#include "examples.hpp"
#include "phase_file.hpp"
#include "render.hpp"
#include "run_phase.hpp"

namespace vantor::exchange::python {
namespace {

// The description of `transfers` as the tool reads and writes it.
description::PhaseDescription spec_of(std::span<const Transfer> transfers) {
  // write_phase and render_phase both get their description here, built from the transfers alone;
  // anything else it holds keeps its default.
  description::PhaseDescription phase;
  phase.transfers = TransferTable(transfers);
  return phase;
}

// The output format named `name`; ValueError names the accepted ones.
description::Format format_of(std::string_view name) {
  // The match is exact and case-sensitive: "json" is accepted, while "JSON" or an empty name falls
  // through every test to the ValueError at the end.
  if (name == "text") {
    return description::Format::Text;
  }
  if (name == "json") {
    return description::Format::Json;
  }
  if (name == "hex") {
    return description::Format::Hex;
  }
  if (name == "html") {
    return description::Format::Html;
  }
  if (name == "trace") {
    return description::Format::Trace;
  }
  throw py::value_error("unknown format \"" + description::printable(name) +
                        "\" (expected \"text\", \"json\", \"hex\", \"html\" or \"trace\")");
}

}  // namespace

// Each binding is a thin adapter: it takes the Python arguments, lets the description code do the
// work, and turns an error that code returns into a ValueError carrying its text. Rules about
// patterns, options and layout therefore stay out of this function.
void bind_writers(py::module_& m) {
  m.def(
      "write_phase",
      [](Loose<TransfersName> transfer_objects) {
        const std::vector<Transfer> transfers = transfers_from_python(transfer_objects.object);
        return description::write_phase(spec_of(transfers));
      },
      py::arg("transfers"),
      "The phase description of `transfers` as `vantor-exchange example` writes it (JSON, "
      "two-space indentation, a newline at the end); load_phase and the tool read it back.");

  m.def(
      "example_patterns",
      [] {
        py::list out;
        for (std::string_view pattern : description::example_patterns()) {
          // A string_view need not end in a null character, so the length is passed along with the
          // pointer.
          out.append(py::str(pattern.data(), pattern.size()));
        }
        return py::tuple(out);
      },
      "The names of the patterns `example` builds, as `vantor-exchange example --help` lists "
      "them.");
  m.def(
      "example",
      [](std::string_view pattern, std::uint32_t words, std::uint32_t senders, std::uint32_t tiles,
         std::uint32_t group, std::uint32_t source_address, std::uint32_t receive_address) {
        // All the options are handed over whichever pattern is named; judging them against the
        // pattern is left to make_example.
        description::ExampleOptions options;
        options.words = words;
        options.senders = senders;
        options.tiles = tiles;
        options.group = group;
        options.source_address = source_address;
        options.receive_address = receive_address;
        auto phase = description::make_example(pattern, options);
        if (!phase) {
          // The tool's message names its option (`--words: 0 is outside 1..4148`); here it is
          // the keyword (`words: ...`).
          std::string message = phase.error();
          // Only a message that opens with an option is rewritten: one beginning
          // "--source-address: " comes out beginning "source_address: ". Any other message is
          // raised as it stands.
          if (message.starts_with("--")) {
            message.erase(0, 2);
            for (char& c : message) {
              // The option's name ends at the first colon or space. Going on past it would also
              // turn hyphens in the rest of the message, such as a minus sign, into underscores.
              if (c == ':' || c == ' ') {
                break;
              }
              c = c == '-' ? '_' : c;
            }
          }
          throw py::value_error(message);
        }
        return phase->transfers.records();
      },
      py::arg("pattern"), py::kw_only(), py::arg("words") = description::ExampleOptions{}.words,
      py::arg("senders") = description::ExampleOptions{}.senders,
      py::arg("tiles") = description::ExampleOptions{}.tiles,
      py::arg("group") = description::ExampleOptions{}.group,
      py::arg("source_address") = description::ExampleOptions{}.source_address,
      py::arg("receive_address") = description::ExampleOptions{}.receive_address,
      "The transfers of the tool's `example PATTERN` (see example_patterns()), with its options "
      "as keywords (`senders` for gather, `tiles` for all-to-all, `group` for broadcast). "
      "Raises ValueError with the tool's message for a bad pattern or option.");

  m.def(
      "render_phase",
      [](const Compiled& phase, std::string_view format_name) {
        // The name is resolved before the phase is looked at, so an unknown format is the error
        // reported even when the phase could not be rendered either.
        const description::Format format = format_of(format_name);
        // This has to come before spec_of below, which dereferences the optional transfers.
        if (!phase.transfers) {
          throw py::value_error(
              "render_phase: this CompiledPhase does not hold its transfers (it was not made by "
              "compile_phase)");
        }
        // The programs hold one entry per tile, so their number gives the size of the board the
        // phase was compiled for.
        if (phase.programs.programs.size() != KELVO_TILE_COUNT) {
          throw py::value_error("render_phase: the phase was compiled for " +
                                std::to_string(phase.programs.programs.size()) +
                                " tiles; the tool's formats describe the kelvo board (" +
                                std::to_string(KELVO_TILE_COUNT) + " tiles)");
        }
        const description::PhaseDescription spec = spec_of(*phase.transfers);
        // The outcome is put together from what the compile recorded; nothing is planned or placed
        // again. The C++ compile_phase fills the placements and the critical path together or
        // leaves both empty, and order_used can say Given even when the optimized order was asked
        // for, if the search settled on it.
        description::PhaseOutcome outcome;
        outcome.placed = phase.placements;
        outcome.programs = phase.programs.record();
        outcome.order = phase.order;
        outcome.order_used = phase.order_used;
        outcome.lower_bound = phase.lower_bound;
        outcome.provenance = phase.provenance;
        outcome.data_orders = phase.data_orders;
        outcome.critical_path = phase.critical_path;
        // Rendering works on spec, outcome and format alone, which are plain C++ values, so other
        // Python threads may run meanwhile. No Python object may be touched inside this lambda.
        // The lock is taken back when the lambda returns or throws, before the error or the text
        // is handed to Python.
        std::expected<std::string, std::string> text = [&] {
          py::gil_scoped_release release;
          return description::render_phase(spec, outcome, format);
        }();
        if (!text) {
          throw py::value_error(text.error());
        }
        return message_text(*text);
      },
      py::arg("phase"), py::arg("format") = "text",
      "What `vantor-exchange phase --format FORMAT` writes for `phase` (a CompiledPhase of the "
      "kelvo board): \"text\" (summary and listings), \"json\" (the programs JSON), \"hex\", "
      "\"html\" (the timeline page) or \"trace\" (Chrome trace events). ValueError for another "
      "format or a phase of another topology.");
}

}  // namespace vantor::exchange::python
