// The vantor_exchange Python module: one binding file per family of the library.
#include <cstring>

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

// A method bound from a member function pointer without py::arg annotations takes `self` as a
// pointer, and pybind11 would pass None as a null pointer (`Topology.kelvo_pair(None, 1)`
// dereferences it); every method and property accessor of the module's classes refuses None as
// `self` with TypeError instead.
void refuse_none_self(py::handle function) {
  py::handle target = py::detail::get_function(function);
  if (!target || !PyCFunction_Check(target.ptr())) {
    return;
  }
  py::handle self = PyCFunction_GET_SELF(target.ptr());
  if (!self || !py::isinstance<py::capsule>(self)) {
    return;
  }
  auto capsule = py::reinterpret_borrow<py::capsule>(self);
  if (!py::detail::is_function_record_capsule(capsule)) {
    return;
  }
  for (auto* record = capsule.get_pointer<py::detail::function_record>(); record != nullptr;
       record = record->next) {
    if (record->is_method && record->args.empty()) {
      // The record frees its argument names when it goes (they are strdup'ed when bound).
      record->args.emplace_back(strdup("self"), nullptr, py::handle(), true, false);
    }
  }
}

void refuse_none_self_in(py::handle scope) {
  for (auto item : scope.attr("__dict__").cast<py::dict>()) {
    py::handle value = item.second;
    if (PyType_Check(value.ptr())) {
      if (item.first.cast<std::string>() != "__class__") {
        refuse_none_self_in(value);
      }
      continue;
    }
    if (py::isinstance(value, py::module_::import("builtins").attr("property"))) {
      refuse_none_self(value.attr("fget"));
      refuse_none_self(value.attr("fset"));
      continue;
    }
    refuse_none_self(value);
  }
}

}  // namespace
}  // namespace vantor::exchange::python

PYBIND11_MODULE(_core, m) {
  using namespace vantor::exchange::python;
  m.doc() = "Python bindings of the vantor-exchange library.";
  m.attr("__version__") = VANTOR_EXCHANGE_VERSION;
  bind_errors(m);
  bind_words(m);
  bind_topology(m);
  bind_plans(m);
  bind_schedule(m);
  bind_phase_builder(m);
  bind_diagnostic(m);
  bind_host(m);
  bind_transfer(m);
  bind_data_orders(m);
  bind_compile(m);
  bind_replay(m);
  bind_listing(m);
  bind_phase_file(m);
  bind_writers(m);
  set_public_module(m, py::str("vantor_exchange"));
  for (auto item : m.attr("__dict__").cast<py::dict>()) {
    if (PyType_Check(item.second.ptr()) &&
        py::str(item.second.attr("__module__")).cast<std::string>() == "vantor_exchange") {
      refuse_none_self_in(item.second);
    }
  }
}
