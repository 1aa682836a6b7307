// Phase description files: the JSON that `vantor-exchange phase` reads and `example` writes,
// read by the tool's own reader so that a file means the same from the tool and from Python.
#include <pybind11/stl.h>

#include "common.hpp"
#include "io.hpp"
#include "phase_file.hpp"
#include "run_phase.hpp"

namespace vantor::exchange::python {
namespace {

// The class PhaseFileError; created once when the module loads.
PyObject* phase_file_error_class = nullptr;

// Thrown inside a binding to raise PhaseFileError (or OSError) with the reader's message.
struct RaisedPhaseFileError {
  std::string message;
  bool unreadable = false;
};

std::vector<Transfer> transfers_of(std::string_view text, std::string_view file,
                                   bool check_buffers) {
  std::expected<description::PhaseDescription, std::string> phase =
      description::parse_phase(text, file);
  if (!phase) {
    throw RaisedPhaseFileError{phase.error()};
  }
  std::vector<Transfer> transfers = phase->transfers.records();
  if (check_buffers) {
    if (auto problem = check_transfer_buffers(transfers)) {
      throw RaisedPhaseFileError{std::string(file) + ": " +
                                 description::buffer_message(transfers, *problem)};
    }
  }
  return transfers;
}

}  // namespace

void bind_phase_file(py::module_& m) {
  PyObject* cls = PyErr_NewExceptionWithDoc(
      "vantor_exchange.PhaseFileError",
      "A phase description the tool's reader refuses; str() is its one-line message "
      "(`FILE:LINE:COLUMN: ...` for JSON syntax, `FILE: transfers[3].words: ...` for a field, "
      "`FILE: transfers[1] (name): receive buffer ...` for buffers).",
      PyExc_ValueError, nullptr);
  if (cls == nullptr) {
    throw py::error_already_set();
  }
  phase_file_error_class = cls;  // kept for the module's life
  m.add_object("PhaseFileError", py::reinterpret_borrow<py::object>(cls));
  py::register_exception_translator([](std::exception_ptr pointer) {
    try {
      if (pointer) {
        std::rethrow_exception(pointer);
      }
    } catch (const RaisedPhaseFileError& raised) {
      PyErr_SetObject(raised.unreadable ? PyExc_OSError : phase_file_error_class,
                      message_text(raised.message).ptr());
    }
  });

  m.def(
      "load_phase",
      [](py::object path, bool check_buffers) {
        // The path's bytes as the file system takes them (TypeError for what is not a path).
        std::string name = py::module_::import("os").attr("fsencode")(path).cast<std::string>();
        if (name.find('\0') != std::string::npos) {
          throw py::value_error("embedded null byte in the path");
        }
        // The tool reads standard input for "-"; here it is a file of that name.
        const std::string open_name = name == "-" ? "./-" : name;
        std::expected<std::string, std::string> text = [&] {
          py::gil_scoped_release release;
          return description::read_input(open_name);
        }();
        if (!text) {
          throw RaisedPhaseFileError{text.error(), true};
        }
        py::gil_scoped_release release;
        return transfers_of(*text, name, check_buffers);
      },
      py::arg("path"), py::kw_only(), py::arg("check_buffers") = true,
      "The transfers of the phase description at `path` (the JSON of `vantor-exchange phase`), "
      "in file order, read by the tool's reader. With `check_buffers` the buffers are checked as "
      "the tool checks them (past the end of tile memory, overlapping receive buffers). Raises "
      "PhaseFileError with the reader's one-line message, OSError (`cannot read PATH: reason`) "
      "when the file cannot be read.");
  m.def(
      "parse_phase",
      [](const py::str& text, const py::str& file, bool check_buffers) {
        // str only: bytes would need a guess at their encoding.
        const std::string content = text.cast<std::string>();
        const std::string name = file.cast<std::string>();
        py::gil_scoped_release release;
        return transfers_of(content, name, check_buffers);
      },
      py::arg("text"), py::arg("file") = "<string>", py::kw_only(), py::arg("check_buffers") = true,
      "load_phase for a description held in a string; `file` names it in messages.");
}

}  // namespace vantor::exchange::python
