// Shared pieces of the Python bindings: raising library errors, word buffers, small helpers.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <vantor/exchange.hpp>

namespace vantor::exchange::python {

namespace py = pybind11;

// Thrown inside a binding to raise the Python exception class of `error`'s kind.
struct RaisedError {
  ExchangeError error;
};

// The exception instance of `error`: its class by kind, message the debug form, payload set.
py::object exception_for(const ExchangeError& error);
// The class ExchangeError, base of every exception of the library.
py::handle exchange_error_class();

// `text` as a Python str; bytes that are not UTF-8 (a message quoting broken input) appear as
// `\xNN` escapes instead of failing the conversion.
inline py::str message_text(std::string_view text) {
  PyObject* object =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace");
  if (object == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::str>(object);
}

// The value of `result`, or the Python exception of its error.
template <class T>
T unwrap(Result<T>&& result) {
  if (!result) {
    throw RaisedError{result.error()};
  }
  if constexpr (!std::is_void_v<T>) {
    return std::move(*result);
  }
}

// An owned, immutable sequence of instruction words that Python reads through the buffer
// protocol (format 'I') without a copy per word.
class Words {
 public:
  Words() : words_(std::make_shared<const std::vector<std::uint32_t>>()) {}
  explicit Words(std::vector<std::uint32_t> words)
      : words_(std::make_shared<const std::vector<std::uint32_t>>(std::move(words))) {}

  // The words.
  const std::vector<std::uint32_t>& vector() const { return *words_; }
  std::span<const std::uint32_t> span() const { return *words_; }

 private:
  std::shared_ptr<const std::vector<std::uint32_t>> words_;
};

// The programs of a finished phase, each program a Words shared without a copy.
struct Programs {
  std::vector<std::optional<Words>> programs;
  std::vector<std::uint32_t> tile_event_cycles;
  std::uint32_t event_cycles = 0;

  explicit Programs(PhasePrograms&& built)
      : tile_event_cycles(std::move(built.tile_event_cycles)), event_cycles(built.event_cycles) {
    programs.reserve(built.programs.size());
    for (auto& program : built.programs) {
      programs.push_back(program ? std::optional<Words>(Words(std::move(*program))) : std::nullopt);
    }
  }

  // The library record, for the debug form and comparisons.
  PhasePrograms record() const {
    PhasePrograms out;
    for (const auto& program : programs) {
      out.programs.push_back(program ? std::optional(program->vector()) : std::nullopt);
    }
    out.tile_event_cycles = tile_event_cycles;
    out.event_cycles = event_cycles;
    return out;
  }
};

// Words handed in by Python: a 1-D contiguous buffer of unsigned 32-bit items read in place
// (array('I'), memoryview, Words, numpy uint32), or any iterable of ints, converted.
class WordsIn {
 public:
  // Fails with TypeError for a buffer of another item type or a non-iterable, OverflowError for
  // an int outside 0..2^32-1.
  explicit WordsIn(py::handle object);
  std::span<const std::uint32_t> span() const { return span_; }

 private:
  std::optional<py::buffer_info> buffer_;
  std::vector<std::uint32_t> owned_;
  std::span<const std::uint32_t> span_;
};

// A Row (nine words) as a Python tuple, and back from any sequence of nine ints.
py::tuple row_to_python(const Row& row);
Row row_from_python(py::handle object);

// A vector as a Python tuple.
template <class T>
py::tuple to_tuple(const std::vector<T>& values) {
  py::tuple out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    out[i] = py::cast(values[i]);
  }
  return out;
}

// The text `out << value` writes: the library's debug form.
template <class T>
std::string debug_form(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Adds `__eq__`, `__repr__` (the debug form) and no hash to a bound record class.
template <class T, class Class>
void add_record_methods(Class& cls) {
  cls.def(
      "__eq__",
      [](const T& a, py::object b) -> py::object {
        if (!py::isinstance<T>(b)) {
          return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        }
        return py::bool_(a == b.cast<const T&>());
      },
      py::is_operator());
  if constexpr (requires(std::ostream & out, const T& value) { out << value; }) {
    cls.def("__repr__", [](const T& value) { return debug_form(value); });
  }
  cls.attr("__hash__") = py::none();
  cls.def("__copy__", [](const T& value) { return T(value); });
  cls.def(
      "__deepcopy__", [](const T& value, py::dict) { return T(value); }, py::arg("memo"));
}

// Sets `__match_args__` so that records work in `match` statements.
template <class Class>
void set_match_args(Class& cls, std::initializer_list<const char*> names) {
  py::tuple args(names.size());
  std::size_t i = 0;
  for (const char* name : names) {
    args[i++] = py::str(name);
  }
  cls.attr("__match_args__") = args;
}

// An argument taken as it comes and converted inside the binding, so that a value of the wrong
// type or range is refused with the argument's name instead of pybind11's list of overloads;
// `help()` shows the type `Name::text` names.
template <class Name>
struct Loose {
  py::object object;
};

struct IntName {
  static constexpr auto text = py::detail::const_name("int");
};
struct IntListName {
  static constexpr auto text = py::detail::const_name("list[int]");
};
struct WordsLikeName {
  static constexpr auto text = py::detail::const_name("WordsLike");
};

// `value` as an integer in 0..maximum. Fails with TypeError (`WHAT: expected an int, found
// float`) or OverflowError (`WHAT: -1 is out of range (0..65535)`).
std::uint64_t checked_int(py::handle value, std::string_view what, std::uint64_t maximum);

template <class T>
T checked_int(py::handle value, std::string_view what) {
  return static_cast<T>(checked_int(value, what, std::numeric_limits<T>::max()));
}

// A sequence of such integers (`WHAT[2]: ...` names the item at fault); TypeError for a str or
// what is not iterable.
template <class T>
std::vector<T> checked_ints(py::handle values, std::string_view what) {
  if (py::isinstance<py::str>(values) || py::isinstance<py::bytes>(values) ||
      !py::isinstance<py::iterable>(values)) {
    throw py::type_error(std::string(what) + ": expected a list of ints, found " +
                         py::str(py::type::handle_of(values).attr("__name__")).cast<std::string>());
  }
  std::vector<T> out;
  std::size_t i = 0;
  for (py::handle item : values) {
    out.push_back(checked_int<T>(item, std::string(what) + "[" + std::to_string(i++) + "]"));
  }
  return out;
}

// The binding families, one file each.
void bind_errors(py::module_& m);
void bind_words(py::module_& m);
void bind_topology(py::module_& m);
void bind_plans(py::module_& m);
void bind_schedule(py::module_& m);
void bind_phase_builder(py::module_& m);
void bind_diagnostic(py::module_& m);
void bind_host(py::module_& m);
void bind_transfer(py::module_& m);
void bind_data_orders(py::module_& m);
void bind_compile(py::module_& m);
void bind_replay(py::module_& m);
void bind_listing(py::module_& m);
void bind_phase_file(py::module_& m);
void bind_writers(py::module_& m);

}  // namespace vantor::exchange::python

namespace pybind11::detail {

// Loose<Name> takes any object; the binding converts it.
template <class Name>
struct type_caster<vantor::exchange::python::Loose<Name>> {
  PYBIND11_TYPE_CASTER(vantor::exchange::python::Loose<Name>, Name::text);
  bool load(handle source, bool) {
    value.object = reinterpret_borrow<object>(source);
    return true;
  }
  static handle cast(const vantor::exchange::python::Loose<Name>& source, return_value_policy,
                     handle) {
    return source.object.inc_ref();
  }
};

}  // namespace pybind11::detail
