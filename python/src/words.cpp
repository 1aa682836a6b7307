// Instruction words across the language boundary: the Words buffer, word and row conversion,
// and the instruction set's named constants.
#include <pybind11/stl.h>

#include <cstring>
#include <string>

#include "common.hpp"

namespace vantor::exchange::python {
namespace {

// True for a buffer item format that is an unsigned 32-bit integer in native order.
bool is_u32_format(const std::string& format, py::ssize_t itemsize) {
  // The size is tested as well as the letter because a native 'L' has 8 bytes on many 64-bit
  // systems, while '<L' has 4.
  if (itemsize != 4) {
    return false;
  }
  std::string f = format;
  // Only one leading order mark is dropped. '>' and '!' stay in place, so '>I' fails the
  // comparison below and big-endian data is refused, as is an empty format.
  if (!f.empty() && (f[0] == '@' || f[0] == '=' || f[0] == '<')) {
    f.erase(0, 1);
  }
  return f == "I" || f == "L";
}

// One int of a word sequence; OverflowError outside 0..2^32-1, TypeError for a non-int.
std::uint32_t word_from_python(py::handle item) {
  // Subclasses of int pass, so True counts as 1; a float is refused even when it is whole.
  if (!PyLong_Check(item.ptr())) {
    throw py::type_error("instruction words must be ints, got " +
                         std::string(py::str(py::type::handle_of(item).attr("__name__"))));
  }
  const unsigned long long value = PyLong_AsUnsignedLongLong(item.ptr());
  // A negative int or one above 64 bits makes the call set OverflowError and return all ones. The
  // error indicator therefore has to be looked at before the value; what remains for the next test
  // is 2^32 to 2^64-1.
  if (PyErr_Occurred()) {
    throw py::error_already_set();
  }
  if (value > 0xffffffffULL) {
    PyErr_SetString(
        PyExc_OverflowError,
        ("instruction word " + std::to_string(value) + " does not fit in 32 bits").c_str());
    throw py::error_already_set();
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

// Leaves span_ over one of two stores: the caller's own memory, held through buffer_ and not
// copied, or owned_, filled item by item from an iterable. Buffers are tried first, so a bytes
// object is refused for its format instead of being read as one word per byte. The span is valid
// only as long as this object lives.
WordsIn::WordsIn(py::handle object) {
  if (PyObject_CheckBuffer(object.ptr()) != 0) {
    py::buffer_info info = py::reinterpret_borrow<py::buffer>(object).request();
    if (info.ndim != 1 || !is_u32_format(info.format, info.itemsize)) {
      throw py::type_error(
          "expected a 1-dimensional buffer of unsigned 32-bit words (format "
          "'I'), got format '" +
          info.format + "' with " + std::to_string(info.ndim) + " dimension(s)");
    }
    // The span assumes that words lie side by side, so memoryview(a)[::2], with a stride of 8, is
    // refused. With no items the stride does not matter.
    if (info.shape[0] > 0 && info.strides[0] != 4) {
      throw py::type_error("expected a contiguous buffer of words");
    }
    span_ = {static_cast<const std::uint32_t*>(info.ptr), static_cast<std::size_t>(info.shape[0])};
    // Keeping the buffer_info keeps the view on the exporter open, and with it the memory under
    // span_. It is moved last because the lines above still read from it.
    buffer_.emplace(std::move(info));
    return;
  }
  // A str is iterable, so without this test its characters would be tried as words, and an empty
  // one would pass as zero words.
  if (py::isinstance<py::str>(object) || !py::isinstance<py::iterable>(object)) {
    throw py::type_error("expected a buffer or an iterable of instruction words");
  }
  for (py::handle item : py::reinterpret_borrow<py::iterable>(object)) {
    owned_.push_back(word_from_python(item));
  }
  // Taken after the loop, since a push_back may reallocate and leave an earlier span dangling.
  span_ = owned_;
}

py::tuple row_to_python(const Row& row) {
  py::tuple out(row.size());
  for (std::size_t i = 0; i < row.size(); ++i) {
    out[i] = py::int_(row[i]);
  }
  return out;
}

Row row_from_python(py::handle object) {
  WordsIn words(object);
  // Must come before the copy, which writes as many words as the source has and does not look at
  // the end of the row.
  if (words.span().size() != Row{}.size()) {
    throw py::value_error("a row holds exactly 9 words, got " +
                          std::to_string(words.span().size()));
  }
  Row row{};
  std::copy(words.span().begin(), words.span().end(), row.begin());
  return row;
}

void bind_words(py::module_& m) {
  py::class_<Words> words(m, "Words", py::buffer_protocol(), R"doc(
An immutable sequence of 32-bit instruction words (a tile program, a host program).

Reads as a sequence of ints and exports the buffer protocol with format 'I' without a copy:
``memoryview(w)``, ``array('I', memoryview(w).tobytes())``, ``numpy.frombuffer(w, 'u4')``.
Compares equal to another Words or to any sequence of the same ints.)doc");
  // The words are copied out while `in` still holds the source, so later changes to a source array
  // do not reach the new Words.
  words.def(py::init([](py::object source) {
              const WordsIn in(source);
              return Words(std::vector<std::uint32_t>(in.span().begin(), in.span().end()));
            }),
            py::arg("words") = py::tuple(),
            "Words from a buffer of unsigned 32-bit items or an iterable of ints.");
  words.def_buffer([](const Words& w) {
    // buffer_info wants a mutable pointer, hence the const_cast; the final `true` marks the view
    // read-only, so Python cannot write through it. Views point straight into the vector, which
    // must not be resized or replaced while the object lives.
    return py::buffer_info(const_cast<std::uint32_t*>(w.vector().data()), sizeof(std::uint32_t),
                           "I", 1, {static_cast<py::ssize_t>(w.vector().size())},
                           {static_cast<py::ssize_t>(sizeof(std::uint32_t))}, true);
  });
  words.def("__len__", [](const Words& w) { return w.vector().size(); });
  words.def("__getitem__", [](const Words& w, py::ssize_t index) {
    const auto size = static_cast<py::ssize_t>(w.vector().size());
    // Negative indices count from the end: with 5 words, -1 becomes 4, while -6 becomes -1 and is
    // out of range.
    if (index < 0) {
      index += size;
    }
    if (index < 0 || index >= size) {
      throw py::index_error("word index out of range");
    }
    return w.vector()[static_cast<std::size_t>(index)];
  });
  words.def("__getitem__", [](const Words& w, const py::slice& slice) {
    std::size_t start = 0, stop = 0, step = 0, length = 0;
    if (!slice.compute(w.vector().size(), &start, &stop, &step, &length)) {
      throw py::error_already_set();
    }
    std::vector<std::uint32_t> out;
    out.reserve(length);
    // A negative step arrives as a wrapped unsigned number, and adding it wraps back to a smaller
    // index. For w[::-1] over 3 words, start runs 2, 1, 0. The loop counts `length` items, so the
    // start left after the last one is not read.
    for (std::size_t i = 0; i < length; ++i, start += step) {
      out.push_back(w.vector()[start]);
    }
    return Words(std::move(out));
  });
  // keep_alive ties the Words (argument 1) to the returned iterator (0); otherwise the iterator
  // could outlast the vector that it walks.
  words.def(
      "__iter__",
      [](const Words& w) { return py::make_iterator(w.vector().begin(), w.vector().end()); },
      py::keep_alive<0, 1>());
  words.def(
      "__eq__",
      [](const Words& a, py::object b) -> py::object {
        // Another Words is compared directly. Something that is neither a buffer nor a sequence
        // gets NotImplemented, which lets Python ask the other operand. The rest is converted by
        // WordsIn, and failing to convert means unequal.
        if (py::isinstance<Words>(b)) {
          return py::bool_(a.vector() == b.cast<const Words&>().vector());
        }
        if (py::isinstance<py::str>(b) ||
            !(PyObject_CheckBuffer(b.ptr()) || PySequence_Check(b.ptr()))) {
          return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        }
        try {
          const WordsIn other(b);
          return py::bool_(std::ranges::equal(a.span(), other.span()));
        } catch (const py::error_already_set&) {
          return py::bool_(false);
        } catch (const py::builtin_exception&) {
          return py::bool_(false);
        }
      },
      py::is_operator());
  // Equal objects must have equal hashes, and a Words equals a tuple of the same ints, whose hash
  // it would not share. None makes hash() raise TypeError.
  words.attr("__hash__") = py::none();
  words.def(
      "tolist", [](const Words& w) { return py::cast(w.vector()); },
      "The words as a list of ints.");
  words.def("__repr__", [](const Words& w) {
    std::string out = "Words([";
    // The longest piece is ", 0x" with 8 digits and the terminator, 13 characters.
    char hex[16];
    for (std::size_t i = 0; i < w.vector().size(); ++i) {
      std::snprintf(hex, sizeof hex, "%s0x%08x", i == 0 ? "" : ", ", w.vector()[i]);
      out += hex;
    }
    return out + "])";
  });

  // Pickled as the words' bytes, little-endian whatever the machine.
  words.def(py::pickle(
      [](const Words& w) {
        std::string bytes(w.vector().size() * 4, '\0');
        for (std::size_t i = 0; i < w.vector().size(); ++i) {
          for (std::size_t b = 0; b < 4; ++b) {
            // Shifting makes the order independent of the machine: 0x01020304 is stored as 04 03
            // 02 01.
            bytes[4 * i + b] = static_cast<char>((w.vector()[i] >> (8 * b)) & 0xFFU);
          }
        }
        return py::make_tuple(py::bytes(bytes));
      },
      [](const py::tuple& state) {
        if (state.size() != 1 || !py::isinstance<py::bytes>(state[0])) {
          throw py::value_error("Words: a pickled state is one bytes object");
        }
        const std::string bytes = state[0].cast<std::string>();
        if (bytes.size() % 4 != 0) {
          throw py::value_error("Words: a pickled state holds whole 4-byte words, found " +
                                std::to_string(bytes.size()) + " bytes");
        }
        std::vector<std::uint32_t> out(bytes.size() / 4);
        for (std::size_t i = 0; i < out.size(); ++i) {
          for (std::size_t b = 0; b < 4; ++b) {
            // Going through unsigned char keeps a byte of 0x80 or more from turning negative where
            // char is signed. The words start at zero, so OR-ing the four shifted bytes rebuilds
            // each one.
            out[i] |= std::uint32_t{static_cast<unsigned char>(bytes[4 * i + b])} << (8 * b);
          }
        }
        return Words(std::move(out));
      }));

  m.attr("OPCODE_MASK") = OPCODE_MASK;
  m.attr("LONG_OPCODE_MASK") = LONG_OPCODE_MASK;
  m.attr("SEND_OPCODE") = SEND_OPCODE;
  m.attr("DELAY_XPIC_OPCODE") = DELAY_XPIC_OPCODE;
  m.attr("SYNC_ALL_INSTRUCTION") = SYNC_ALL_INSTRUCTION;
  m.attr("SYNC_HOST_INSTRUCTION") = SYNC_HOST_INSTRUCTION;
  m.attr("ROW_ENTRY_SYNC_INSTRUCTION") = ROW_ENTRY_SYNC_INSTRUCTION;
  m.attr("RETURN_INSTRUCTION") = RETURN_INSTRUCTION;
  m.attr("TILE_MUX_EXCHANGE") = TILE_MUX_EXCHANGE;
  m.attr("KELVO_TILE_COUNT") = KELVO_TILE_COUNT;
  m.attr("MAX_TRANSFER_WORDS") = MAX_TRANSFER_WORDS;
  m.attr("HOST_PAGE_BYTES") = HOST_PAGE_BYTES;
  m.attr("TILE_TO_HOST_MAX_BYTES") = TILE_TO_HOST_MAX_BYTES;
  m.attr("HOST_TO_TILE_MAX_BYTES") = HOST_TO_TILE_MAX_BYTES;
  m.attr("HOST_TO_TILE_STREAM_END_BITS") = HOST_TO_TILE_STREAM_END_BITS;
}

}  // namespace vantor::exchange::python
