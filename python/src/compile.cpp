// The phase compiler: whole phases compiled into validated programs, the plan of one transfer,
// the phase's lower bound. Compiling runs without the GIL, so a thread pool compiles phases in
// parallel. A compile failure raises CompileError, which names the transfer and carries the
// library's error as an exception of its own kind.
#include <pybind11/stl.h>

#include "common.hpp"

namespace vantor::exchange::python {
namespace {

// A compiled phase as Python holds it: the programs as shared Words, the rest as the library
// gives it (the provenance becomes Python objects only when it is read).
struct Compiled {
  Programs programs;
  std::vector<TransferPlacement> placements;
  std::vector<std::size_t> order;
  CompileOrder order_used = CompileOrder::Given;
  std::uint32_t horizon = 0;
  std::uint32_t lower_bound = 0;
  std::vector<std::vector<WordOrigin>> provenance;

  explicit Compiled(CompiledPhase&& phase)
      : programs(std::move(phase.programs)),
        placements(std::move(phase.placements)),
        order(std::move(phase.order)),
        order_used(phase.order_used),
        horizon(phase.horizon),
        lower_bound(phase.lower_bound),
        provenance(std::move(phase.provenance)) {}

  bool operator==(const Compiled& other) const {
    return placements == other.placements && order == other.order &&
           order_used == other.order_used && horizon == other.horizon &&
           lower_bound == other.lower_bound && provenance == other.provenance &&
           programs.record() == other.programs.record();
  }
};

// Thrown inside a binding to raise CompileError.
struct RaisedCompileError {
  CompileError error;
};

// The class CompileError; created once when the module loads.
PyObject* compile_error_class = nullptr;

void raise_compile_error(const CompileError& error) {
  py::object cause = exception_for(error.error);
  py::object instance =
      py::reinterpret_borrow<py::object>(compile_error_class)(message_text(to_string(error)));
  instance.attr("transfer") = error.transfer ? py::cast(*error.transfer) : py::none();
  instance.attr("name") = error.name ? py::cast(*error.name) : py::none();
  instance.attr("error") = cause;
  instance.attr("kind") = py::cast(error.error.kind());
  instance.attr("buffer") = error.buffer ? py::cast(*error.buffer) : py::none();
  instance.attr("other_name") = error.other_name ? py::cast(*error.other_name) : py::none();
  // The traceback shows the library's error as the cause ("The above exception was the direct
  // cause of ..."); SetCause steals the reference.
  PyException_SetCause(instance.ptr(), cause.release().ptr());
  PyErr_SetObject(compile_error_class, instance.ptr());
}

template <class T>
T unwrap_compile(CompileResult<T>&& result) {
  if (!result) {
    throw RaisedCompileError{std::move(result.error())};
  }
  return std::move(*result);
}

// The transfers of a Python sequence (or other iterable) as one vector, each copied from its
// Transfer object; the Transfer type is looked up once, not per item, since a halo phase has
// thousands. TypeError names the first item that is not a Transfer.
std::vector<Transfer> transfers_from_python(py::handle transfers) {
  if (py::isinstance<py::str>(transfers) || !py::isinstance<py::iterable>(transfers)) {
    throw py::type_error(
        "transfers must be a sequence of Transfer, not " +
        py::str(py::type::handle_of(transfers).attr("__name__")).cast<std::string>());
  }
  py::object items = py::reinterpret_steal<py::object>(
      PySequence_Fast(transfers.ptr(), "transfers must be a sequence of Transfer"));
  if (!items) {
    throw py::error_already_set();
  }
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.ptr());
  PyObject** item = PySequence_Fast_ITEMS(items.ptr());
  py::detail::make_caster<Transfer> caster;
  std::vector<Transfer> out;
  out.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (!caster.load(item[i], false)) {
      throw py::type_error(
          "transfers[" + std::to_string(i) + "] is not a Transfer but " +
          py::str(py::type::handle_of(item[i]).attr("__name__")).cast<std::string>());
    }
    out.push_back(py::detail::cast_op<const Transfer&>(caster));
  }
  return out;
}

// Runs a compile without the GIL. A Python progress callback runs with the GIL taken back; the
// first exception it raises is kept and raised once the compile has returned (the library is
// not unwound by it), and the callback is not called again.
Compiled compile_from_python(const Topology& topology, py::handle transfer_objects,
                             CompileOrder order, PhaseSearch search,
                             std::optional<py::function> progress, std::uint32_t effort) {
  const std::vector<Transfer> transfers = transfers_from_python(transfer_objects);
  CompileOptions options;
  options.order = order;
  options.search = search;
  options.effort = effort;
  std::optional<py::error_already_set> callback_error;
  if (progress) {
    options.progress = [&](std::size_t done, std::size_t total) {
      py::gil_scoped_acquire acquire;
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
  CompileResult<CompiledPhase> result = [&] {
    py::gil_scoped_release release;
    return compile_phase(topology, transfers, options);
  }();
  if (callback_error) {
    throw std::move(*callback_error);
  }
  return Compiled(unwrap_compile(std::move(result)));
}

}  // namespace

void bind_compile(py::module_& m) {
  py::enum_<CompileOrder>(m, "CompileOrder", R"doc(
The order in which a phase's transfers are placed: Given is the description's order, Optimized
lets the compiler choose one (never a longer phase than Given).)doc")
      .value("Given", CompileOrder::Given)
      .value("Optimized", CompileOrder::Optimized);

  PyObject* cls = PyErr_NewExceptionWithDoc(
      "vantor_exchange.CompileError",
      "A phase that cannot be compiled. `transfer` is the index of the transfer at fault (None "
      "for an error of the whole phase), `name` its name or None, `error` the library's error as "
      "an exception of its own kind (also the __cause__), `kind` its ErrorKind. A transfer "
      "refused for its buffers also carries the TransferBufferProblem (`buffer`, else None) and "
      "the name of the earlier transfer it overlaps (`other_name`). str() is the library's form: "
      "`transfers[7] (scatter): Schedule(\"send offset overflow\")`, `phase: ...`, or the "
      "buffer problem's line.",
      exchange_error_class().ptr(), nullptr);
  if (cls == nullptr) {
    throw py::error_already_set();
  }
  compile_error_class = cls;  // kept for the module's life
  m.add_object("CompileError", py::reinterpret_borrow<py::object>(cls));
  py::register_exception_translator([](std::exception_ptr pointer) {
    try {
      if (pointer) {
        std::rethrow_exception(pointer);
      }
    } catch (const RaisedCompileError& raised) {
      raise_compile_error(raised.error);
    }
  });

  py::class_<TransferPlacement> placement(m, "TransferPlacement",
                                          "Where one transfer was placed: its schedule offset "
                                          "and its PhaseTransferTiming there.");
  placement
      .def(py::init([](std::uint32_t offset, PhaseTransferTiming timing) {
             return TransferPlacement{offset, timing};
           }),
           py::arg("offset") = 0, py::arg("timing") = PhaseTransferTiming{})
      .def_readwrite("offset", &TransferPlacement::offset)
      .def_readwrite("timing", &TransferPlacement::timing);
  add_record_methods<TransferPlacement>(placement);
  placement.def("__repr__", [](const TransferPlacement& p) {
    return "TransferPlacement(offset=" + std::to_string(p.offset) +
           ", timing=" + to_string(p.timing) + ")";
  });
  set_match_args(placement, {"offset", "timing"});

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
  origin.def("__repr__", [](const WordOrigin& o) {
    return "WordOrigin(transfer=" + (o.transfer ? std::to_string(*o.transfer) : "None") +
           ", role=WordRole." + py::str(py::cast(o.role).attr("name")).cast<std::string>() + ")";
  });
  set_match_args(origin, {"transfer", "role"});

  py::class_<Compiled> compiled(m, "CompiledPhase", R"doc(
A compiled phase: every tile's validated program (PhasePrograms, programs as Words), one
TransferPlacement per transfer (indexed like the description), the order in which they were
placed, the order that produced the programs, the horizon, the phase's lower bound and the
origin of every program word (provenance).)doc");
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
          "program). Built when read.");
  compiled.def(
      "__eq__",
      [](const Compiled& a, py::object b) -> py::object {
        if (!py::isinstance<Compiled>(b)) {
          return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        }
        return py::bool_(a == b.cast<const Compiled&>());
      },
      py::is_operator());
  compiled.attr("__hash__") = py::none();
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

  m.def("compile_phase", &compile_from_python, py::arg("topology"), py::arg("transfers"),
        py::kw_only(), py::arg("order") = CompileOrder::Given,
        py::arg("search") = PhaseSearch::Fast, py::arg("progress") = py::none(),
        py::arg("effort") = DEFAULT_COMPILE_EFFORT,
        "Plans, places and finishes every transfer into validated programs, in the description's "
        "order (Given) or one the compiler chooses (Optimized); returns a CompiledPhase, the same "
        "words on every run. `progress(done, total)` is called after every placement. `effort` "
        "bounds an optimized compile's search: at most effort builder searches per transfer (a "
        "phase counted as at least 4096 transfers) beyond its first trial and the description's "
        "order. Raises CompileError naming the "
        "first transfer at fault; runs without the GIL.");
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
      [](const Topology& topology, py::handle transfer_objects) {
        const std::vector<Transfer> transfers = transfers_from_python(transfer_objects);
        CompileResult<std::uint32_t> result = [&] {
          py::gil_scoped_release release;
          return phase_lower_bound(topology, transfers);
        }();
        return unwrap_compile(std::move(result));
      },
      py::arg("topology"), py::arg("transfers"),
      "A lower bound on the horizon of any placement of `transfers`; raises CompileError like "
      "compile_phase's planning.");
}

}  // namespace vantor::exchange::python
