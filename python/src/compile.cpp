// The phase compiler: whole phases compiled into validated programs, the plan of one transfer,
// the phase's lower bound. Compiling runs without the GIL, so a thread pool compiles phases in
// parallel. A compile failure raises CompileError, which names the transfer and carries the
// library's error as an exception of its own kind.
#include <pybind11/stl.h>

#include <chrono>

#include "common.hpp"
#include "compiled.hpp"
#include "phase_file.hpp"

namespace vantor::exchange::python {

// Each item is copied from its Transfer object; the Transfer type is looked up once, not per
// item, since a halo phase has thousands.
std::vector<Transfer> transfers_from_python(py::handle transfers) {
  // A str is iterable too, so without the first test "abc" would fail only at its first item and
  // an empty str would pass as an empty phase. The iterable test lets sets and generators through
  // as well as lists and tuples.
  if (py::isinstance<py::str>(transfers) || !py::isinstance<py::iterable>(transfers)) {
    throw py::type_error(
        "transfers must be a sequence of Transfer, not " +
        py::str(py::type::handle_of(transfers).attr("__name__")).cast<std::string>());
  }
  // A list or tuple comes back as itself with one more reference; any other iterable is drained
  // into a new list. Either way the call returns a reference of our own, which reinterpret_steal
  // takes over and drops at the end.
  py::object items = py::reinterpret_steal<py::object>(
      PySequence_Fast(transfers.ptr(), "transfers must be a sequence of Transfer"));
  // Null means that iterating failed and a Python exception is already pending, for instance one
  // raised inside a generator. error_already_set carries that exception on instead of replacing
  // it.
  if (!items) {
    throw py::error_already_set();
  }
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.ptr());
  // A borrowed view into the storage of `items`: it owns no references and is valid only while
  // `items` lives and keeps its length, so nothing in the loop may run Python code that changes
  // the list.
  PyObject** item = PySequence_Fast_ITEMS(items.ptr());
  py::detail::make_caster<Transfer> caster;
  std::vector<Transfer> out;
  out.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    // With conversion off, load accepts only real Transfer objects, with no implicit conversions,
    // and also refuses None. The cast below therefore has an object to refer to.
    if (!caster.load(item[i], false)) {
      throw py::type_error(
          "transfers[" + std::to_string(i) + "] is not a Transfer but " +
          py::str(py::type::handle_of(item[i]).attr("__name__")).cast<std::string>());
    }
    // The cast yields a reference into the Python object, and push_back copies it. The result no
    // longer depends on any Python object, which lets the callers use it after they release the
    // GIL.
    out.push_back(py::detail::cast_op<const Transfer&>(caster));
  }
  return out;
}

namespace {

// How often a compile looks for a pending signal (Ctrl-C): often enough to stop well within
// half a second, seldom enough that taking the GIL costs nothing measurable.
constexpr std::chrono::milliseconds SIGNAL_CHECK_INTERVAL{5};

// Thrown inside a binding to raise CompileError; `message`, when given, replaces the library's
// form as its text.
struct RaisedCompileError {
  // The library's error as a plain C++ value. It crosses the binding as a C++ exception and
  // becomes a Python object only in the translator that bind_compile registers.
  CompileError error;
  std::optional<std::string> message;
};

// The class CompileError; created once when the module loads.
PyObject* compile_error_class = nullptr;

// Builds the Python exception from the C++ error and leaves it pending. Every attribute is set on
// every instance, to None where the error has no value, so Python code can read them without
// testing that they exist. Needs the GIL and a compile_error_class that is already set.
void raise_compile_error(const CompileError& error, const std::optional<std::string>& message) {
  // The library's error becomes a Python exception first because it is used twice: as the `error`
  // attribute and, by giving up this reference at the end, as the cause.
  py::object cause = exception_for(error.error);
  py::object instance = py::reinterpret_borrow<py::object>(compile_error_class)(
      message_text(message ? *message : to_string(error)));
  instance.attr("transfer") = error.transfer ? py::cast(*error.transfer) : py::none();
  instance.attr("name") = error.name ? py::cast(*error.name) : py::none();
  instance.attr("error") = cause;
  instance.attr("kind") = py::cast(error.error.kind());
  instance.attr("buffer") = error.buffer ? py::cast(*error.buffer) : py::none();
  instance.attr("other_name") = error.other_name ? py::cast(*error.other_name) : py::none();
  instance.attr("conflict") = error.conflict ? py::cast(*error.conflict) : py::none();
  // The traceback shows the library's error as the cause ("The above exception was the direct
  // cause of ..."); SetCause steals the reference.
  PyException_SetCause(instance.ptr(), cause.release().ptr());
  // PyErr_SetObject takes its own reference, so `instance` may drop its own when the function
  // returns.
  PyErr_SetObject(compile_error_class, instance.ptr());
}

// What exactly is wrong with the tiles or addresses of the transfer that `error` names, worded
// as the tool's reader words it for a phase file (`transfers[0].receivers[1]: tile 1472 is
// outside the kelvo board (0..1471)`), where the library reports only the kind of error
// (ReceiverSet, Tile, DuplicateTile). Empty for other errors and for topologies other than
// the kelvo board, whose rules the reader's account describes.
std::optional<std::string> receiver_message(const Topology& topology,
                                            std::span<const Transfer> transfers,
                                            const CompileError& error) {
  using Kind = ExchangeError::Kind;
  const Kind kind = error.error.kind();
  // The index is checked against the span because it is used to subscript it below. An error that
  // carries a buffer problem is left to the library's form, which words that problem itself.
  if (!error.transfer || *error.transfer >= transfers.size() || error.buffer ||
      (kind != Kind::ReceiverSet && kind != Kind::Tile && kind != Kind::DuplicateTile) ||
      !(topology == Topology::kelvo())) {
    return std::nullopt;
  }
  const Transfer& t = transfers[*error.transfer];
  std::string path = "transfers[" + std::to_string(*error.transfer) + "]";
  if (t.name) {
    path += " (" + description::printable(*t.name) + ")";
  }
  // Asks the same checker that the phase-file reader uses. Its answer gives a reason and, when one
  // receiver is at fault, that receiver's position in the list.
  if (auto problem = description::receiver_problem(
          t.kind, t.source, std::vector<std::uint32_t>(t.receivers.begin(), t.receivers.end()))) {
    if (problem->index) {
      return path + ".receivers[" + std::to_string(*problem->index) + "]: " + problem->reason;
    }
    // A problem without an index concerns either the source or the receiver list as a whole, and
    // the source's range tells which. With 1472 tiles, source 1472 gives `transfers[0].source:
    // ...`, while source 5 gives `transfers[0].receivers: ...`.
    return path + (t.source >= KELVO_TILE_COUNT ? ".source: " : ".receivers: ") + problem->reason;
  }
  // Reached only when the tiles themselves are in order. Three receivers with two addresses give
  // `expected one address per receiver (3), found 2`.
  if (t.receiver_addresses.size() != t.receivers.size()) {
    return path + ".receiver_addresses: expected one address per receiver (" +
           std::to_string(t.receivers.size()) + "), found " +
           std::to_string(t.receiver_addresses.size());
  }
  // Nothing found to word better: the caller passes the empty message on, and raise_compile_error
  // then uses to_string of the error.
  return std::nullopt;
}

// Returns the value of a compile result or throws its error as RaisedCompileError. `transfers`
// must be the same list that was compiled, still intact, because the error's index is looked up in
// it to word the message.
template <class T>
T unwrap_compile(CompileResult<T>&& result, const Topology& topology,
                 std::span<const Transfer> transfers) {
  if (!result) {
    // The message is built before the next statement moves the error out of the result; in the
    // other order it would read a moved-from error.
    std::optional<std::string> message = receiver_message(topology, transfers, result.error());
    throw RaisedCompileError{std::move(result.error()), std::move(message)};
  }
  return std::move(*result);
}

// Runs a compile without the GIL. A Python progress callback runs with the GIL taken back; the
// first exception it raises is kept, stops the compile and is raised once the compile has
// returned (the library is not unwound by it), and the callback is not called again. Signals
// are checked between placements every few milliseconds, the GIL taken only then, so that
// Ctrl-C stops a long compile promptly with KeyboardInterrupt.
Compiled compile_from_python(const Topology& topology, Loose<TransfersName> transfer_objects,
                             CompileOrder order, PhaseSearch search,
                             std::optional<py::function> progress, std::uint32_t effort) {
  // Copied while the GIL is still held, so the compile below works on C++ values alone and other
  // Python threads may change or drop the caller's list meanwhile.
  std::vector<Transfer> transfers = transfers_from_python(transfer_objects.object);
  CompileOptions options;
  options.order = order;
  options.search = search;
  options.effort = effort;
  std::optional<py::error_already_set> callback_error;
  if (progress) {
    // Captures by reference, as the cancel function does too: the locals it uses outlive the
    // compile, which ends before this function returns.
    options.progress = [&](std::size_t done, std::size_t total) {
      py::gil_scoped_acquire acquire;
      // The library may report another placement before it next asks whether to cancel. This test
      // keeps the callback from running again and the first exception from being overwritten.
      if (callback_error) {
        return;
      }
      try {
        (*progress)(done, total);
      } catch (py::error_already_set& error) {
        callback_error.emplace(std::move(error));
      }
    };
  }
  std::optional<py::error_already_set> signal_error;
  auto last_check = std::chrono::steady_clock::now();
  // The library polls this to learn whether to stop. Once either error is stored, every later call
  // answers true at once, without the clock or the GIL.
  options.cancel = [&] {
    if (signal_error || callback_error) {
      return true;
    }
    const auto now = std::chrono::steady_clock::now();
    // The cheap path: most of the cost of a check is taking the GIL, so calls that come too early
    // return first. With checks asked for at 3 ms and 6 ms after the last one, the first returns
    // here and the second goes on and restarts the interval.
    if (now - last_check < SIGNAL_CHECK_INTERVAL) {
      return false;
    }
    last_check = now;
    py::gil_scoped_acquire acquire;
    // Runs the Python handlers of pending signals; nonzero means that one of them raised, as the
    // default Ctrl-C handler does. Python runs handlers only in its main thread, so a compile in a
    // pool thread gets zero here.
    if (PyErr_CheckSignals() != 0) {
      // The default constructor takes the pending exception out of the interpreter. It has to run
      // while the GIL is held, and it leaves no exception set while the compile winds down.
      signal_error.emplace();
      return true;
    }
    return false;
  };
  // The lambda bounds the time without the GIL: `release` is destroyed when it returns, so the
  // lines below, which throw Python exceptions, hold the GIL again.
  CompileResult<CompiledPhase> result = [&] {
    py::gil_scoped_release release;
    return compile_phase(topology, transfers, options);
  }();
  // Both stored exceptions are looked at before the result. A stopped compile would otherwise
  // surface as whatever the library returned for it and hide the real reason. If both are set, the
  // signal wins.
  if (signal_error) {
    throw std::move(*signal_error);
  }
  if (callback_error) {
    throw std::move(*callback_error);
  }
  // Unwrapped before the transfers are moved into the compiled phase, since wording an error still
  // reads them.
  Compiled compiled(unwrap_compile(std::move(result), topology, transfers));
  compiled.transfers = std::move(transfers);
  return compiled;
}

}  // namespace

// The order of registration matters: pybind11 turns default arguments into Python objects as each
// function is defined, so a type must be registered before a signature that uses it as a default.
// PhaseTransferTiming and PhaseSearch, used so below, and the base exception class must exist
// before this is called.
void bind_compile(py::module_& m) {
  py::enum_<CompileOrder>(m, "CompileOrder", R"doc(
The order in which a phase's transfers are placed: Given is the description's order, Optimized
lets the compiler choose one (never a longer phase than Given).)doc")
      .value("Given", CompileOrder::Given)
      .value("Optimized", CompileOrder::Optimized);

  // The class derives from the library's exchange error class, so an `except` for that base also
  // catches a CompileError. The text documents the attributes that raise_compile_error sets; keep
  // the two in step.
  PyObject* cls = PyErr_NewExceptionWithDoc(
      "vantor_exchange.CompileError",
      "A phase that cannot be compiled. `transfer` is the index of the transfer at fault (None "
      "for an error of the whole phase), `name` its name or None, `error` the library's error as "
      "an exception of its own kind (also the __cause__), `kind` its ErrorKind. A transfer "
      "refused for its buffers also carries the TransferBufferProblem (`buffer`, else None) and "
      "the name of the earlier transfer it overlaps (`other_name`). A transfer refused for a data "
      "ordering (\"data ordering cannot be met\") or for its `after` list carries the "
      "DataConflict (`conflict`: the other transfer, the tile, the bytes; else None) and the "
      "other transfer's name (`other_name`). str() is the library's form: `transfers[7] "
      "(scatter): Schedule(\"send offset overflow\")`, `phase: ...`, the buffer problem's line, or "
      "the error followed by ` with transfers[2] (shift-in) on tile 5, bytes 0x60000..0x60400`.",
      exchange_error_class().ptr(), nullptr);
  if (cls == nullptr) {
    throw py::error_already_set();
  }
  compile_error_class = cls;  // kept for the module's life
  // The call above returned a new reference, which compile_error_class keeps. The module gets one
  // of its own, so deleting the module's attribute does not leave the static pointer dangling.
  m.add_object("CompileError", py::reinterpret_borrow<py::object>(cls));
  // Handles RaisedCompileError only. Any other exception leaves the function when it is rethrown,
  // and pybind11 then offers it to the next translator.
  py::register_exception_translator([](std::exception_ptr pointer) {
    try {
      if (pointer) {
        std::rethrow_exception(pointer);
      }
    } catch (const RaisedCompileError& raised) {
      raise_compile_error(raised.error, raised.message);
    }
  });

  py::enum_<PlacementRule>(m, "PlacementRule", R"doc(
What kept a transfer from an earlier offset: Start (nothing; offset 0), NotBefore (its own
not_before), DataOrder (a data ordering with an earlier transfer), OutgoingPort (the source
still sends an earlier transfer), ReceiveControl (a receive control falls on the first cycles
of a send on the same tile), TileReserved (a tile of it is reserved by an earlier paired send),
PairTileBusy (its reserved pair tile is not yet done), IncomingStream (a receiver still receives
an earlier transfer) or Alignment (a SENDPICP could not start on an even word).)doc")
      .value("Start", PlacementRule::Start)
      .value("NotBefore", PlacementRule::NotBefore)
      .value("DataOrder", PlacementRule::DataOrder)
      .value("OutgoingPort", PlacementRule::OutgoingPort)
      .value("ReceiveControl", PlacementRule::ReceiveControl)
      .value("TileReserved", PlacementRule::TileReserved)
      .value("PairTileBusy", PlacementRule::PairTileBusy)
      .value("IncomingStream", PlacementRule::IncomingStream)
      .value("Alignment", PlacementRule::Alignment);

  py::class_<PlacementCause> cause(m, "PlacementCause", R"doc(
The constraint that set a transfer's offset: it could not be placed one cycle earlier because of
`rule` on `tile`, held by the earlier-placed transfer `transfer` (an index into the description)
until cycle `until`; tile and transfer are None where the rule names none.)doc");
  cause
      .def(py::init([](PlacementRule rule, std::optional<std::uint16_t> tile,
                       std::optional<std::size_t> transfer, std::uint32_t until) {
             return PlacementCause{rule, tile, transfer, until};
           }),
           py::arg("rule") = PlacementRule::Start, py::arg("tile") = py::none(),
           py::arg("transfer") = py::none(), py::arg("until") = 0)
      .def_readwrite("rule", &PlacementCause::rule)
      .def_readwrite("tile", &PlacementCause::tile)
      .def_readwrite("transfer", &PlacementCause::transfer)
      .def_readwrite("until", &PlacementCause::until);
  add_record_methods<PlacementCause>(cause);
  set_match_args(cause, {"rule", "tile", "transfer", "until"});

  py::class_<TransferPlacement> placement(m, "TransferPlacement",
                                          "Where one transfer was placed: its schedule offset, "
                                          "its PhaseTransferTiming there and the PlacementCause "
                                          "that set the offset.");
  // The defaults are the C++ default values, converted here once, so PlacementCause has to be
  // registered above.
  placement
      .def(py::init([](std::uint32_t offset, PhaseTransferTiming timing, PlacementCause why) {
             return TransferPlacement{offset, timing, why};
           }),
           py::arg("offset") = 0, py::arg("timing") = PhaseTransferTiming{},
           py::arg("cause") = PlacementCause{})
      .def_readwrite("offset", &TransferPlacement::offset)
      .def_readwrite("timing", &TransferPlacement::timing)
      .def_readwrite("cause", &TransferPlacement::cause);
  add_record_methods<TransferPlacement>(placement);
  placement.def("__repr__", [](const TransferPlacement& p) {
    return "TransferPlacement(offset=" + std::to_string(p.offset) +
           ", timing=" + to_string(p.timing) + ", cause=" + to_string(p.cause) + ")";
  });
  set_match_args(placement, {"offset", "timing", "cause"});

  py::enum_<WordRole>(m, "WordRole", R"doc(
What one program word does: a send, a send carrying a receive control (SENDPIC, SENDPICP), a
receive control (DELAY PIC, DELAY XPIC), a plain delay, the sync or the return.)doc")
      .value("Send", WordRole::Send)
      .value("SendWithControl", WordRole::SendWithControl)
      .value("ReceiveControl", WordRole::ReceiveControl)
      .value("Delay", WordRole::Delay)
      .value("Sync", WordRole::Sync)
      .value("Return", WordRole::Return);

  py::class_<WordOrigin> origin(m, "WordOrigin", R"doc(
Where one program word comes from: the index of the transfer it serves (None for a word of no
transfer) and its WordRole. Both words of a SENDPICP carry the same origin.)doc");
  origin
      .def(py::init([](std::optional<std::size_t> transfer, WordRole role) {
             return WordOrigin{transfer, role};
           }),
           py::arg("transfer") = py::none(), py::arg("role") = WordRole::Delay)
      .def_readwrite("transfer", &WordOrigin::transfer)
      .def_readwrite("role", &WordOrigin::role);
  add_record_methods<WordOrigin>(origin);
  // The role's name is read from the Python enum, so it follows the names registered above. A send
  // of transfer 3 prints as `WordOrigin(transfer=3, role=WordRole.Send)`.
  origin.def("__repr__", [](const WordOrigin& o) {
    return "WordOrigin(transfer=" + (o.transfer ? std::to_string(*o.transfer) : "None") +
           ", role=WordRole." + py::str(py::cast(o.role).attr("name")).cast<std::string>() + ")";
  });
  set_match_args(origin, {"transfer", "role"});

  py::class_<Compiled> compiled(m, "CompiledPhase", R"doc(
A compiled phase: every tile's validated program (PhasePrograms, programs as Words), one
TransferPlacement per transfer (indexed like the description), the order in which they were
placed, the order that produced the programs, the horizon, the phase's lower bound, the
origin of every program word (provenance) and every ordering the phase's data requires
(data_orders), which the placements honour.)doc");
  // The object is read-only from Python. `programs` is a reference into it and keeps it alive for
  // as long as the reference is held; the list-like parts are handed out as tuples made at each
  // read, so keep one in a local when looping over it.
  compiled
      .def_property_readonly(
          "programs", [](const Compiled& c) -> const Programs& { return c.programs; },
          py::return_value_policy::reference_internal,
          "Every tile's program (PhasePrograms); the Words are shared, not copied.")
      .def_property_readonly(
          "placements", [](const Compiled& c) { return to_tuple(c.placements); },
          "One TransferPlacement per transfer, indexed like the description.")
      .def_property_readonly(
          "order", [](const Compiled& c) { return to_tuple(c.order); },
          "The order in which the transfers were placed: indices into the description.")
      .def_readonly("order_used", &Compiled::order_used,
                    "Which order produced the programs (Given when an optimized compile fell "
                    "back to it).")
      .def_readonly("horizon", &Compiled::horizon, "The phase horizon in cycles.")
      .def_readonly("lower_bound", &Compiled::lower_bound,
                    "No order of these transfers gives a shorter phase.")
      .def_property_readonly(
          "provenance",
          [](const Compiled& c) {
            py::tuple out(c.provenance.size());
            for (std::size_t tile = 0; tile < c.provenance.size(); ++tile) {
              out[tile] = to_tuple(c.provenance[tile]);
            }
            return out;
          },
          "The WordOrigin of every program word: one tuple per tile, indexed like "
          "programs.programs and each like its program's words (empty for a tile without a "
          "program). Built when read.")
      .def_property_readonly(
          "critical_path", [](const Compiled& c) { return to_tuple(c.critical_path); },
          "The chain of binding placement causes back from the transfer that ends last: that "
          "transfer first, then the transfer its cause names, and so on (empty without "
          "transfers).")
      .def_property_readonly(
          "data_orders", [](const Compiled& c) { return to_tuple(c.data_orders); },
          "Every DataOrder the phase's data requires, as phase_data_orders gives them; the "
          "placements honour each one.")
      .def_property_readonly(
          "transfers",
          [](const Compiled& c) -> py::object {
            return c.transfers ? py::object(to_tuple(*c.transfers)) : py::none();
          },
          "The transfers the phase was compiled from (None for a phase made otherwise).");
  // For a value of another type NotImplemented lets Python try the other operand and then fall
  // back to identity, so comparing with an unrelated object gives False instead of a TypeError.
  compiled.def(
      "__eq__",
      [](const Compiled& a, py::object b) -> py::object {
        if (!py::isinstance<Compiled>(b)) {
          return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        }
        return py::bool_(a == b.cast<const Compiled&>());
      },
      py::is_operator());
  // Equality is by value, so the identity hash inherited from object would break sets and dicts.
  // None makes instances unhashable.
  compiled.attr("__hash__") = py::none();
  // Pickled as its parts; the provenance of each tile as two tuples of the same length, the
  // transfer indices (-1 for none) and the roles as small ints.
  compiled.def(py::pickle(
      [](const Compiled& c) {
        // A tile with a word of transfer 3 followed by a word of no transfer is stored as
        // transfers (3, -1) beside its two role numbers. Those numbers are the values of WordRole,
        // so renumbering the enum would change what existing pickles mean.
        py::tuple provenance(c.provenance.size());
        for (std::size_t tile = 0; tile < c.provenance.size(); ++tile) {
          const auto& origins = c.provenance[tile];
          py::tuple transfers(origins.size());
          py::tuple roles(origins.size());
          for (std::size_t i = 0; i < origins.size(); ++i) {
            transfers[i] = origins[i].transfer ? py::int_(*origins[i].transfer) : py::int_(-1);
            roles[i] = py::int_(static_cast<int>(origins[i].role));
          }
          provenance[tile] = py::make_tuple(transfers, roles);
        }
        // The positions in this tuple are the format: loading reads each item by index and tells
        // older states by their length. A new item belongs at the end, together with a wider size
        // check below.
        return py::make_tuple(py::cast(c.programs), to_tuple(c.placements), to_tuple(c.order),
                              c.order_used, c.horizon, c.lower_bound, provenance,
                              c.transfers ? py::object(to_tuple(*c.transfers)) : py::none(),
                              to_tuple(c.data_orders), to_tuple(c.critical_path));
      },
      // A state of 8 items comes from a module that did not keep the data orderings: they are
      // derived again from the transfers when it holds them.
      [](const py::tuple& state) {
        // Checked before any indexing. Eight items lack both the data orderings and the critical
        // path, nine lack only the critical path, ten have everything.
        if (state.size() < 8 || state.size() > 10) {
          throw py::value_error("CompiledPhase: a pickled state has 10 items, found " +
                                std::to_string(state.size()));
        }
        CompiledPhase phase;
        phase.programs = state[0].cast<const Programs&>().record();
        phase.placements = state[1].cast<std::vector<TransferPlacement>>();
        phase.order = state[2].cast<std::vector<std::size_t>>();
        phase.order_used = state[3].cast<CompileOrder>();
        phase.horizon = state[4].cast<std::uint32_t>();
        phase.lower_bound = state[5].cast<std::uint32_t>();
        for (py::handle tile : state[6]) {
          const auto parts = tile.cast<py::tuple>();
          const auto transfers = parts[0].cast<std::vector<long long>>();
          const auto roles = parts[1].cast<std::vector<int>>();
          // The loop below runs over the indices and reads the role at the same position, so
          // tuples of different lengths would read past the end of the roles.
          if (transfers.size() != roles.size()) {
            throw py::value_error("CompiledPhase: a pickled provenance is damaged");
          }
          // An entry is added for every tile, even one without words, so that the position in
          // provenance stays the tile number.
          auto& origins = phase.provenance.emplace_back();
          for (std::size_t i = 0; i < transfers.size(); ++i) {
            // Tested before the cast to WordRole, so no value outside the enum's range gets in.
            // Return serves as the upper bound: a role numbered above it would be refused here
            // until the bound is raised.
            if (roles[i] < 0 || roles[i] > static_cast<int>(WordRole::Return)) {
              throw py::value_error("CompiledPhase: a pickled provenance is damaged");
            }
            // Any negative index reads as no transfer, so -1 becomes nullopt and 7 becomes
            // transfer 7. The sign is tested before the conversion to size_t, which would turn -1
            // into a huge index.
            origins.push_back({transfers[i] < 0
                                   ? std::nullopt
                                   : std::optional(static_cast<std::size_t>(transfers[i])),
                               static_cast<WordRole>(roles[i])});
          }
        }
        // Moves everything read so far; from here on `phase` is spent, and the critical path is
        // derived from the placements inside `compiled`.
        Compiled compiled(std::move(phase));
        if (!state[7].is_none()) {
          compiled.transfers = transfers_from_python(state[7]);
        }
        // A state of 9 items or fewer comes from a module without the critical path.
        compiled.critical_path = state.size() == 10 ? state[9].cast<std::vector<std::size_t>>()
                                                    : critical_path(compiled.placements);
        // With eight items and no transfers there is nothing to derive the orderings from, and
        // they stay as the constructor left them.
        if (state.size() >= 9) {
          compiled.data_orders = state[8].cast<std::vector<DataOrder>>();
        } else if (compiled.transfers) {
          auto orders = phase_data_orders(*compiled.transfers);
          // Deriving can fail, for example on a cycle of `after`. It is reported as a ValueError
          // about the pickle rather than as a CompileError, since nothing is being compiled.
          if (!orders) {
            throw py::value_error("CompiledPhase: a pickled phase's transfers are damaged: " +
                                  to_string(orders.error()));
          }
          compiled.data_orders = std::move(*orders);
        }
        return compiled;
      }));
  // A short summary instead of the contents. Tiles are counted by whether they hold a program, so
  // with 1472 entries of which 10 are set it prints tiles_with_programs=10.
  compiled.def("__repr__", [](const Compiled& c) {
    std::size_t tiles = 0;
    for (const auto& program : c.programs.programs) {
      tiles += program.has_value() ? 1 : 0;
    }
    return "CompiledPhase(transfers=" + std::to_string(c.placements.size()) +
           ", tiles_with_programs=" + std::to_string(tiles) +
           ", horizon=" + std::to_string(c.horizon) +
           ", lower_bound=" + std::to_string(c.lower_bound) + ", order_used=CompileOrder." +
           (c.order_used == CompileOrder::Given ? "Given" : "Optimized") + ")";
  });

  // Only the topology and the transfers may be given by position. A `progress` of None arrives as
  // an empty optional, and then no progress function is installed.
  m.def("compile_phase", &compile_from_python, py::arg("topology"), py::arg("transfers"),
        py::kw_only(), py::arg("order") = CompileOrder::Optimized,
        py::arg("search") = PhaseSearch::Fast, py::arg("progress") = py::none(),
        py::arg("effort") = DEFAULT_COMPILE_EFFORT,
        "Plans, places and finishes every transfer into validated programs, in an order the "
        "compiler chooses (Optimized, the default, as the tool) or the description's (Given); "
        "returns a CompiledPhase, the same "
        "words on every run. `progress(done, total)` is called after every placement (an "
        "exception it raises stops the compile and is raised). `effort` bounds an optimized "
        "compile's search: at most effort builder searches per transfer (a phase counted as at "
        "least 32768 transfers) beyond its first trial and the description's order. Raises "
        "CompileError naming the first transfer at fault, KeyboardInterrupt on Ctrl-C (signals "
        "are checked every few milliseconds); runs without the GIL.");
  // Takes a single transfer, so there is no index to name: unwrap raises the library's own error
  // directly, not a CompileError. The GIL stays held throughout, as it does in reserved_tiles.
  m.def(
      "plan_transfer",
      [](const Topology& topology, const Transfer& transfer) {
        return unwrap(plan_transfer(topology, transfer));
      },
      py::arg("topology"), py::arg("transfer"),
      "The MulticastPlan of one transfer as the compiler places it (receiver row finalized, "
      "addresses patched); raises the plan builder's error or ReceiverSetError.");
  m.def(
      "reserved_tiles",
      [](const Topology& topology, const Transfer& transfer) {
        return to_tuple(unwrap(reserved_tiles(topology, transfer)));
      },
      py::arg("topology"), py::arg("transfer"),
      "The tiles that stay idle while the transfer's source sends (its pair tile for a paired "
      "transfer); raises TileError for a source outside the topology.");
  m.def(
      "phase_lower_bound",
      [](const Topology& topology, Loose<TransfersName> transfer_objects) {
        const std::vector<Transfer> transfers = transfers_from_python(transfer_objects.object);
        // As in the compile, the GIL is back before the result is unwrapped. `transfers` stays in
        // place until then, because wording an error reads it.
        CompileResult<std::uint32_t> result = [&] {
          py::gil_scoped_release release;
          return phase_lower_bound(topology, transfers);
        }();
        return unwrap_compile(std::move(result), topology, transfers);
      },
      py::arg("topology"), py::arg("transfers"),
      "A lower bound on the horizon of any placement of `transfers`; raises CompileError like "
      "compile_phase's planning.");
  m.def(
      "phase_data_orders",
      [](Loose<TransfersName> transfer_objects) {
        const std::vector<Transfer> transfers = transfers_from_python(transfer_objects.object);
        CompileResult<std::vector<DataOrder>> result = [&] {
          py::gil_scoped_release release;
          return phase_data_orders(transfers);
        }();
        // No topology is passed here, so receiver_message cannot be asked. The empty message makes
        // the exception use the library's form.
        if (!result) {
          throw RaisedCompileError{std::move(result.error()), std::nullopt};
        }
        return to_tuple(*result);
      },
      py::arg("transfers"),
      "Every DataOrder the data of `transfers` requires: for each transfer R and each other "
      "transfer W receiving into bytes of R's source buffer on R's source tile, WriteBeforeRead "
      "(W first) when R names W in `after`, ReadBeforeWrite (R first) otherwise; sorted by "
      "(second, first, tile, first_byte). Raises CompileError for an `after` naming an unknown "
      "transfer, the transfer itself or one that writes none of its source, or a cycle of "
      "`after` (with `conflict` where another transfer is involved).");
}

}  // namespace vantor::exchange::python
