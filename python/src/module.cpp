// The vantor_exchange Python module: one binding file per family of the library.
#include "common.hpp"

namespace vantor::exchange::python {
namespace {

// Classes report the package as their module (`vantor_exchange.Topology`), not the extension.
void set_public_module(py::handle scope, const py::str& module) {
  for (auto item : scope.attr("__dict__").cast<py::dict>()) {
    py::handle value = item.second;
    if (!PyType_Check(value.ptr()) || item.first.cast<std::string>().starts_with("__")) {
      continue;
    }
    if (py::str(value.attr("__module__")).cast<std::string>() == "vantor_exchange._core") {
      value.attr("__module__") = module;
      set_public_module(value, module);
    }
  }
}

}  // namespace
}  // namespace vantor::exchange::python

PYBIND11_MODULE(_core, m) {
  using namespace vantor::exchange::python;
  m.doc() = "Python bindings of the vantor-exchange library.";
  bind_errors(m);
  bind_words(m);
  bind_topology(m);
  bind_plans(m);
  bind_schedule(m);
  bind_phase_builder(m);
  bind_diagnostic(m);
  bind_host(m);
  bind_transfer(m);
  bind_compile(m);
  bind_replay(m);
  bind_listing(m);
  bind_phase_file(m);
  set_public_module(m, py::str("vantor_exchange"));
}
