// Host packets, host transfer planning and host programs.
#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include "common.hpp"

namespace vantor::exchange::python {
namespace {

// A host program as Python sees it: both word lists as Words.
struct HostProgram {
  Words instructions;
  Words packet_words;
  // Takes over the lists of a program the library has assembled; host_program is its caller.
  explicit HostProgram(TileToHostProgram&& program)
      : instructions(std::move(program.instructions)),
        packet_words(std::move(program.packet_words)) {}
  // Used by the Python constructor, where both lists come from the caller.
  HostProgram(Words i, Words p) : instructions(std::move(i)), packet_words(std::move(p)) {}
  // Rebuilds the library's own struct, so that equality and repr follow the library's definition.
  // It copies both lists at each call, so the cost grows with the length of the program.
  TileToHostProgram record() const { return {instructions.vector(), packet_words.vector()}; }
};

// The common last step of the bindings that assemble a complete program: a failed Result leaves
// through unwrap as an exception, and a HostProgram is built only from a success.
HostProgram host_program(Result<TileToHostProgram>&& result) {
  return HostProgram(unwrap(std::move(result)));
}

}  // namespace

// Types come first, functions after them. Among the types, HostPacketHeader must precede
// HostTransferChunk, whose constructor has a header as default argument. The functions mostly
// share one shape: call the library, unwrap its Result, and turn lists into tuples or Words.
void bind_host(py::module_& m) {
  py::enum_<HostPacketSize>(m, "HostPacketSize", "The two size classes of a host packet payload.")
      .value("Short", HostPacketSize::Short)
      .value("Long", HostPacketSize::Long);

  py::class_<HostPacketHeader> header(m, "HostPacketHeader",
                                      "The two-word header that opens every host packet.");
  header
      .def(py::init([](std::uint32_t word0, std::uint32_t word1) {
             return HostPacketHeader{word0, word1};
           }),
           py::arg("word0") = 0, py::arg("word1") = 0)
      .def_readwrite("word0", &HostPacketHeader::word0)
      .def_readwrite("word1", &HostPacketHeader::word1);
  add_record_methods<HostPacketHeader>(header);
  set_match_args(header, {"word0", "word1"});

  // A chunk holds its header by value, so the header passed to the constructor is copied and later
  // changes to the caller's object do not reach the chunk.
  py::class_<HostTransferChunk> chunk(m, "HostTransferChunk",
                                      "One packet of a planned host transfer, with its header.");
  chunk
      .def(py::init([](std::uint32_t tile_address, std::uint32_t host_offset, std::uint32_t bytes,
                       const HostPacketHeader& header) {
             return HostTransferChunk{tile_address, host_offset, bytes, header};
           }),
           py::arg("tile_address") = 0, py::arg("host_offset") = 0, py::arg("bytes") = 0,
           py::arg("header") = HostPacketHeader{})
      .def_readwrite("tile_address", &HostTransferChunk::tile_address)
      .def_readwrite("host_offset", &HostTransferChunk::host_offset)
      .def_readwrite("bytes", &HostTransferChunk::bytes)
      .def_readwrite("header", &HostTransferChunk::header);
  add_record_methods<HostTransferChunk>(chunk);
  set_match_args(chunk, {"tile_address", "host_offset", "bytes", "header"});

  // Python knows HostProgram under the library's name TileToHostProgram. The library struct itself
  // is not registered in this function, so a binding that returned it directly would fail on
  // conversion; results go through host_program instead.
  py::class_<HostProgram> program(m, "TileToHostProgram", R"doc(
A host program: its instructions (ending with RETURN_INSTRUCTION) and the packet words the
caller stores at the program's packet address before it runs, both as Words.)doc");
  program
      .def(py::init([](py::object instructions, py::object packet_words) {
             // Both arguments are converted before the program is built, so a bad one raises and
             // nothing is left half made. The words are then copied out of the spans, which makes
             // the program independent of the objects passed in.
             const WordsIn i(instructions), p(packet_words);
             return HostProgram(Words({i.span().begin(), i.span().end()}),
                                Words({p.span().begin(), p.span().end()}));
           }),
           py::arg("instructions") = py::tuple(), py::arg("packet_words") = py::tuple())
      .def_readonly("instructions", &HostProgram::instructions)
      .def_readonly("packet_words", &HostProgram::packet_words);
  // The comparison is written by hand because it has to run on the rebuilt records, not on
  // HostProgram itself.
  program.def(
      "__eq__",
      [](const HostProgram& a, py::object b) -> py::object {
        if (!py::isinstance<HostProgram>(b)) {
          // NotImplemented lets Python try the other operand and then fall back to identity, so
          // `program == 3` is False and raises nothing. It is a shared object of the interpreter,
          // hence borrowed with a reference of its own.
          return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        }
        return py::bool_(a.record() == b.cast<const HostProgram&>().record());
      },
      py::is_operator());
  // Programs are equal by content, and a hash by identity would give equal programs different
  // hashes. With None, hash() raises TypeError, so a program can be neither a dict key nor a
  // member of a set.
  program.attr("__hash__") = py::none();
  program.def("__repr__", [](const HostProgram& p) { return to_string(p.record()); });
  set_match_args(program, {"instructions", "packet_words"});

  py::class_<HostHierarchy> hierarchy(m, "HostHierarchy",
                                      "The tile that sends the request for a target, and the "
                                      "target itself.");
  // Both numbers are 16-bit and converted by pybind11, so 65536 is refused with a TypeError.
  // host_hierarchy below returns the same type for a given target.
  hierarchy
      .def(py::init([](std::uint16_t xreq_physical_tile, std::uint16_t target_physical_tile) {
             return HostHierarchy{xreq_physical_tile, target_physical_tile};
           }),
           py::arg("xreq_physical_tile") = 0, py::arg("target_physical_tile") = 0)
      .def_readwrite("xreq_physical_tile", &HostHierarchy::xreq_physical_tile)
      .def_readwrite("target_physical_tile", &HostHierarchy::target_physical_tile);
  add_record_methods<HostHierarchy>(hierarchy);
  set_match_args(hierarchy, {"xreq_physical_tile", "target_physical_tile"});

  // ---- Packets ----
  m.def(
      "validate_host_tile",
      [](std::uint16_t physical_tile) { unwrap(validate_host_tile(physical_tile)); },
      py::arg("physical_tile"), "Returns for a tile up to 4095; raises HostPacketError above.");
  // Goes through a lambda, as the library returns a Result that unwrap has to turn into a value or
  // an exception.
  m.def(
      "host_packet_size",
      [](std::uint32_t host_offset, std::uint32_t bytes) {
        return unwrap(host_packet_size(host_offset, bytes));
      },
      py::arg("host_offset"), py::arg("bytes"),
      "The HostPacketSize that carries `bytes` from `host_offset`; raises HostPacketError.");
  // Bound directly, without a lambda, as there is no Result to unwrap; host_route_word1 is bound
  // the same way.
  m.def("host_route_word0", &host_route_word0, py::arg("physical_tile"),
        "The tile field of header word0 (the tile number shifted left by 15).");
  m.def("host_route_word1", &host_route_word1, py::arg("physical_tile"),
        "The tile field of header word1 (the tile's lowest bit in bit 31).");
  // The size class is an argument here and is not derived from the other two; host_packet_size
  // gives it for the same offset and byte count.
  m.def(
      "host_address_length",
      [](std::uint32_t host_offset, std::uint32_t bytes, HostPacketSize size) {
        return unwrap(host_address_length(host_offset, bytes, size));
      },
      py::arg("host_offset"), py::arg("bytes"), py::arg("size"),
      "Bits 30..0 of header word1; raises HostPacketError.");
  m.def(
      "tile_to_host_packet",
      [](std::uint16_t physical_tile, std::uint32_t host_offset, std::uint32_t bytes) {
        return unwrap(tile_to_host_packet(physical_tile, host_offset, bytes));
      },
      py::arg("physical_tile"), py::arg("host_offset"), py::arg("bytes"),
      "The header of a write into host memory; raises HostPacketError.");
  m.def(
      "host_to_tile_packet",
      [](std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
         std::uint32_t bytes) {
        return unwrap(host_to_tile_packet(physical_tile, tile_address, host_offset, bytes));
      },
      py::arg("physical_tile"), py::arg("tile_address"), py::arg("host_offset"), py::arg("bytes"),
      "The header of a read from host memory into the exchange window; raises HostPacketError.");
  m.def(
      "zero_byte_read_packet",
      [](std::uint16_t physical_tile, std::uint32_t dummy_tile_address) {
        return unwrap(zero_byte_read_packet(physical_tile, dummy_tile_address));
      },
      py::arg("physical_tile"), py::arg("dummy_tile_address"),
      "A host-to-tile read of zero bytes; raises HostPacketError.");

  // ---- Planning ----
  m.def(
      "plan_host_to_tile",
      [](std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
         std::uint32_t bytes) {
        // unwrap runs first, so a failed plan raises and no partial tuple is returned.
        return to_tuple(unwrap(plan_host_to_tile(physical_tile, tile_address, host_offset, bytes)));
      },
      py::arg("physical_tile"), py::arg("tile_address"), py::arg("host_offset"), py::arg("bytes"),
      "The HostTransferChunks of a read from the host; raises HostPacketError.");
  m.def(
      "plan_tile_to_host",
      [](std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
         std::uint32_t bytes) {
        return to_tuple(unwrap(plan_tile_to_host(physical_tile, tile_address, host_offset, bytes)));
      },
      py::arg("physical_tile"), py::arg("tile_address"), py::arg("host_offset"), py::arg("bytes"),
      "The HostTransferChunks of a write to the host, at most 256 bytes each; raises "
      "HostPacketError.");
  // The only planner here that calls back into Python: the library asks `packet` for each header
  // through a C++ wrapper. The GIL is held for the whole call, which the wrapper relies on.
  m.def(
      "plan_host_transfer",
      [](std::uint32_t tile_address, std::uint32_t host_offset, std::uint32_t bytes,
         std::uint32_t long_max_bytes, py::function packet) {
        // A Python error raised by `packet` stops the planning and is raised again here; it
        // never unwinds through the library.
        std::optional<py::error_already_set> python_error;
        // The wrapper captures `packet` and `python_error` by reference, so it must not outlive
        // this lambda; it is used just for the one call below. Each way the Python function can
        // fail is turned into a failed Result, because the library expects a return value and not
        // an exception.
        HostPacketBuilder builder = [&](std::uint32_t t, std::uint32_t h,
                                        std::uint32_t b) -> Result<HostPacketHeader> {
          try {
            return packet(t, h, b).cast<HostPacketHeader>();
          } catch (const RaisedError& raised) {
            // A RaisedError already carries an ExchangeError, so it goes back to the library as
            // the wrapper's own failure, and unwrap raises it at the end.
            return fail(raised.error);
          } catch (py::error_already_set& error) {
            // An exception from Python code, an ExchangeError raised there included, is kept whole
            // with its type and traceback for the rethrow below.
            python_error.emplace(std::move(error));
          } catch (const py::cast_error&) {
            // A failed cast leaves no Python error pending. One is set first, because the default
            // constructor of error_already_set takes over the pending error.
            PyErr_SetString(PyExc_TypeError, "the packet builder must return a HostPacketHeader");
            python_error.emplace();
          }
          // Reached only when `python_error` is set. The kind of this error does not matter, as
          // the caller of the wrapper looks at `python_error` first; it just makes the library
          // stop.
          return fail(ExchangeError::HostPacket());
        };
        Result<std::vector<HostTransferChunk>> chunks =
            plan_host_transfer(tile_address, host_offset, bytes, long_max_bytes, builder);
        // Must come before unwrap: otherwise the caller would get the HostPacketError returned by
        // the wrapper in place of the exception that `packet` raised.
        if (python_error) {
          throw std::move(*python_error);
        }
        return to_tuple(unwrap(std::move(chunks)));
      },
      py::arg("tile_address"), py::arg("host_offset"), py::arg("bytes"), py::arg("long_max_bytes"),
      py::arg("packet"),
      "The chunks of a host transfer, each header built by `packet(tile_address, host_offset, "
      "bytes)` (a HostPacketHeader, or raise an ExchangeError); raises HostPacketError or "
      "whatever `packet` raises.");

  // ---- Programs ----
  m.def(
      "assemble_host_to_tile_target_program",
      [](std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
         std::uint32_t bytes, std::uint32_t packet_address) {
        // The result has two parts, and the caller has to store `packet_words` at this same
        // `packet_address` before running the instructions.
        return host_program(assemble_host_to_tile_target_program(
            physical_tile, tile_address, host_offset, bytes, packet_address));
      },
      py::arg("physical_tile"), py::arg("tile_address"), py::arg("host_offset"), py::arg("bytes"),
      py::arg("packet_address"),
      "The TileToHostProgram sending the read requests of a host-to-tile transfer; raises "
      "HostPacketError or ScheduleError.");
  // Differs from the host-to-tile form in taking a `command_address` as well, handed to the
  // library along with the packet address.
  m.def(
      "assemble_tile_to_host_target_program",
      [](std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
         std::uint32_t bytes, std::uint32_t packet_address, std::uint32_t command_address) {
        return host_program(assemble_tile_to_host_target_program(
            physical_tile, tile_address, host_offset, bytes, packet_address, command_address));
      },
      py::arg("physical_tile"), py::arg("tile_address"), py::arg("host_offset"), py::arg("bytes"),
      py::arg("packet_address"), py::arg("command_address"),
      "The TileToHostProgram writing a tile-to-host transfer; raises HostPacketError or "
      "ScheduleError.");
  // Takes chunks planned beforehand, for instance the tuple from plan_tile_to_host, since pybind11
  // accepts any sequence for the vector. Each chunk is copied on the way in.
  m.def(
      "tile_to_host_target_instructions",
      [](const std::vector<HostTransferChunk>& chunks, std::uint32_t packet_address,
         std::uint32_t close_address) {
        // The library returns a plain list of instructions here, so the result is Words and not a
        // TileToHostProgram; there are no packet words in it.
        return Words(
            unwrap(tile_to_host_target_instructions(chunks, packet_address, close_address)));
      },
      py::arg("chunks"), py::arg("packet_address"), py::arg("close_address"),
      "The instructions of a tile-to-host program for planned chunks; raises HostPacketError or "
      "ScheduleError.");
  m.def(
      "host_hierarchy",
      [](std::uint16_t target_physical_tile) {
        return unwrap(host_hierarchy(target_physical_tile));
      },
      py::arg("target_physical_tile"), "The HostHierarchy of a target; raises HostPacketError.");
  m.def(
      "host_mux_for_tile",
      [](std::uint16_t physical_tile) { return unwrap(host_mux_for_tile(physical_tile)); },
      py::arg("physical_tile"),
      "The incoming-mux value a tile selects during a host operation; raises HostPacketError.");
  // Accepts any sequence of tile numbers; an element that does not fit 16 bits fails in pybind11's
  // conversion, before the library is called.
  m.def(
      "assemble_host_xreq_program_for_targets",
      [](const std::vector<std::uint16_t>& target_physical_tiles, std::uint32_t packet_address) {
        return host_program(
            assemble_host_xreq_program_for_targets(target_physical_tiles, packet_address));
      },
      py::arg("target_physical_tiles"), py::arg("packet_address"),
      "The program sending the endpoint bitmap of the targets; raises HostPacketError.");
  m.def(
      "assemble_host_xreq_program",
      [](std::uint16_t target_physical_tile, std::uint32_t packet_address) {
        return host_program(assemble_host_xreq_program(target_physical_tile, packet_address));
      },
      py::arg("target_physical_tile"), py::arg("packet_address"),
      "assemble_host_xreq_program_for_targets for a single target.");
  // The general form, in which the caller chooses the opening synchronisation word through
  // `entry_sync`. The two bindings after it leave that argument out because their opening is
  // fixed.
  m.def(
      "wrap_host_operation",
      [](std::uint16_t physical_tile, py::object operation, std::uint32_t entry_sync) {
        const WordsIn in(operation);
        // The library reads the operation through a span and returns a new list, so the result is
        // a separate Words and the `operation` passed in stays as it was.
        return Words(unwrap(wrap_host_operation(physical_tile, in.span(), entry_sync)));
      },
      py::arg("physical_tile"), py::arg("operation"), py::arg("entry_sync"),
      "`operation` wrapped in the tile's host mux selection and synchronisation; raises "
      "ScheduleError or HostPacketError.");
  m.def(
      "wrap_host_xreq_operation",
      [](std::uint16_t physical_tile, py::object operation) {
        const WordsIn in(operation);
        return Words(unwrap(wrap_host_xreq_operation(physical_tile, in.span())));
      },
      py::arg("physical_tile"), py::arg("operation"),
      "wrap_host_operation opened by SYNC_HOST_INSTRUCTION.");
  m.def(
      "wrap_host_target_operation",
      [](std::uint16_t physical_tile, py::object operation) {
        const WordsIn in(operation);
        return Words(unwrap(wrap_host_target_operation(physical_tile, in.span())));
      },
      py::arg("physical_tile"), py::arg("operation"),
      "wrap_host_operation opened by SYNC_ALL_INSTRUCTION.");
  // Takes the address of the xreq packet as well, because here a single tile plays both parts,
  // requesting tile and target.
  m.def(
      "wrap_combined_host_operation",
      [](std::uint16_t physical_tile, py::object operation, std::uint32_t xreq_packet_address) {
        const WordsIn in(operation);
        return Words(
            unwrap(wrap_combined_host_operation(physical_tile, in.span(), xreq_packet_address)));
      },
      py::arg("physical_tile"), py::arg("operation"), py::arg("xreq_packet_address"),
      "A target program of a tile that is its own xreq tile, wrapped; raises ScheduleError or "
      "HostPacketError.");
  m.def(
      "append_local_host_completion",
      [](py::object instructions) {
        const WordsIn in(instructions);
        // The library function appends to a vector in place, so it gets a copy and the caller's
        // `instructions` stay unchanged. Empty instructions are accepted and give just the
        // appended words.
        std::vector<std::uint32_t> out(in.span().begin(), in.span().end());
        // Returns no Result, so there is nothing to unwrap.
        append_local_host_completion(out);
        return Words(std::move(out));
      },
      py::arg("instructions"),
      "`instructions` followed by the closing synchronisation and the neutral mux selection.");
  // Has no tile argument, unlike the other assembling functions: the program is meant for physical
  // tile 0. Its result holds instructions and packet words like theirs.
  m.def(
      "assemble_host_command_read_program",
      [](std::uint32_t packet_address, std::uint32_t destination_address,
         std::uint32_t host_offset) {
        return host_program(
            assemble_host_command_read_program(packet_address, destination_address, host_offset));
      },
      py::arg("packet_address"), py::arg("destination_address"), py::arg("host_offset"),
      "The program by which physical tile 0 reads a word from the host and sends it on; raises "
      "HostPacketError or ScheduleError.");
}

}  // namespace vantor::exchange::python
