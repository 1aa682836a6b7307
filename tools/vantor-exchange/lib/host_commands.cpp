// Host programs from the command line: each option is checked against the rule it must meet,
// so that an error names the option; what passes goes to the library unchanged.
#include "host_commands.hpp"

#include <cstdio>
#include <optional>
#include <set>
#include <vantor/exchange.hpp>

#include "phase_file.hpp"

namespace vantor::exchange::cli {

using namespace description;

namespace {

// The exchange window of tile memory that host-to-tile data lands in, in 32-byte slots.
constexpr std::uint32_t WINDOW_START = 0x50000;
// The end is exclusive, so the window holds 0x4000 bytes, or 512 slots.
constexpr std::uint32_t WINDOW_END = 0x54000;

// The buffer has room for the longest result: the prefix, 16 digits and the terminator take 19
// bytes.
std::string hex(std::uint64_t value) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(value));
  return buffer;
}

using Problem = std::optional<std::string>;

// As in all the checks here, an empty Problem means that the value passed; otherwise it holds the
// full message, beginning with the option to blame.
Problem check_tile(const char* option, std::uint32_t tile) {
  if (tile >= KELVO_TILE_COUNT) {
    return std::string(option) + " " + std::to_string(tile) +
           ": physical tile outside the kelvo board (0.." + std::to_string(KELVO_TILE_COUNT - 1) +
           ")";
  }
  return std::nullopt;
}

// Zero passes, being a multiple of everything, so a caller that must refuse it needs a check of
// its own. A value of 6 for --bytes with unit 4 reads "--bytes 0x6 is not a multiple of 4 (host
// packets move whole words)".
Problem check_multiple(const char* option, std::uint32_t value, std::uint32_t unit,
                       const char* why) {
  if (value % unit != 0) {
    return std::string(option) + " " + hex(value) + " is not a multiple of " +
           std::to_string(unit) + " (" + why + ")";
  }
  return std::nullopt;
}

// A range [address, address + bytes) that must lie in the exchange window on its 32-byte grid.
Problem check_window(const char* option, std::uint32_t address, std::uint64_t bytes) {
  // The start is tested first, so the later messages can take it as lying in the window. Callers
  // that pass 0 bytes have only the start and its alignment checked.
  if (address < WINDOW_START || address >= WINDOW_END) {
    return std::string(option) + " " + hex(address) + " is outside the exchange window " +
           hex(WINDOW_START) + ".." + hex(WINDOW_END);
  }
  if (auto p = check_multiple(option, address, 32, "the exchange window's slot size")) {
    return p;
  }
  // The 64-bit byte count makes this sum 64 bits wide, so it cannot wrap. From 0x53fe0, 32 bytes
  // end exactly at 0x54000 and pass, while 64 bytes would end at 0x54020 and are blamed on
  // --bytes.
  if (address + bytes > WINDOW_END) {
    return "--bytes " + std::to_string(bytes) + ": the data from " + std::string(option) + " " +
           hex(address) + " would end at " + hex(address + bytes) +
           ", past the exchange window's end " + hex(WINDOW_END);
  }
  return std::nullopt;
}

Problem check_packet_address(std::uint32_t address) {
  // Together with the limit below, this makes 0xffff8 the highest address accepted.
  if (auto p = check_multiple("--packet-address", address, 8, "each packet header is two words")) {
    return p;
  }
  if (address >= 0x100000) {
    return "--packet-address " + hex(address) +
           " is outside tile memory (sends reach byte addresses below 0x100000)";
  }
  return std::nullopt;
}

// Runs the checks in a fixed order and returns the first problem, so a command line with several
// mistakes reports one at a time.
Problem check_transfer(const HostArgs& args) {
  if (auto p = check_tile("--tile", args.tile)) {
    return p;
  }
  // Needs its own test because 0 would pass the multiple-of-4 check that follows.
  if (args.bytes == 0) {
    return std::string("--bytes 0: a host transfer moves at least 4 bytes");
  }
  if (auto p = check_multiple("--bytes", args.bytes, 4, "host packets move whole words")) {
    return p;
  }
  if (auto p = check_multiple("--host-offset", args.host_offset, 4,
                              "host packets move whole "
                              "words")) {
    return p;
  }
  // Data going to the tile must land in the exchange window on its 32-byte grid. Data going to the
  // host is read from the tile, so it may start at any word of tile memory as long as it ends by
  // 0x100000.
  if (args.operation == "to-tile") {
    if (auto p = check_window("--tile-address", args.tile_address, args.bytes)) {
      return p;
    }
  } else if (auto p = check_multiple("--tile-address", args.tile_address, 4,
                                     "tile memory is read in words")) {
    return p;
  } else if (std::uint64_t{args.tile_address} + args.bytes > 0x100000) {
    // The end was computed in 64 bits, so an address close to 2^32 cannot wrap round and appear to
    // fit.
    return "--bytes " + std::to_string(args.bytes) + ": the data from --tile-address " +
           hex(args.tile_address) + " would run past the end of tile memory (0x100000)";
  }
  if (args.operation == "to-host") {
    // The closing read moves no bytes, so only the address itself has to lie in the window and on
    // its grid.
    if (auto p = check_window("--command-address", args.command_address, 0)) {
      return p;
    }
  }
  return check_packet_address(args.packet_address);
}

// Chooses the checks by operation, because options that belong to another command keep their
// defaults and must not be judged. An unknown operation yields no problem here and is refused at
// the end of run_host_command.
Problem check_arguments(const HostArgs& args) {
  if (args.operation == "to-tile" || args.operation == "to-host") {
    return check_transfer(args);
  }
  if (args.operation == "xreq") {
    std::set<std::uint16_t> seen;
    for (auto target : args.targets) {
      if (auto p = check_tile("--targets", target)) {
        return p;
      }
      // insert reports whether the tile was new, so for 5,7,5 the third entry is refused as given
      // twice.
      if (!seen.insert(target).second) {
        return "--targets: physical tile " + std::to_string(target) + " is given twice";
      }
    }
    // The tile is examined only when it came from the command line; otherwise run_host_command
    // derives it from the first target.
    if (args.tile_given) {
      if (!args.wrap) {
        return std::string(
            "--tile is used only with --wrap (it names the tile that runs the wrapped program)");
      }
      if (auto p = check_tile("--tile", args.tile)) {
        return p;
      }
    }
    return check_packet_address(args.packet_address);
  }
  if (args.operation == "command-read") {
    if (auto p = check_window("--destination-address", args.destination_address, 0)) {
      return p;
    }
    if (auto p =
            check_multiple("--host-offset", args.host_offset, 4, "host packets move whole words")) {
      return p;
    }
    if (args.host_offset >= 0x20000000) {
      return "--host-offset " + hex(args.host_offset) +
             " is out of reach of a short host packet (below 0x20000000)";
    }
    return check_packet_address(args.packet_address);
  }
  // Reached for an operation that has no rules here, not as the result of passed checks.
  return std::nullopt;
}

// The library's error, with what the options could not show: a HostPacket that passed the
// checks above concerns the split of the transfer into host packets.
std::string library_error(const ExchangeError& error) {
  // This error gets its own text because the library reports only its kind, while the cause lies
  // in how --host-offset and --bytes combine. All other errors keep the library's wording.
  if (error.kind() == ExchangeError::Kind::HostPacket) {
    return "--host-offset/--bytes: the transfer cannot be split into host packets (packets hold "
           "4..60 bytes or multiples of 64 up to 1024, aligned to their size, within 4096-byte "
           "host pages; a host-to-tile packet keeps the tile address on its 32-byte grid): "
           "HostPacket";
  }
  return to_string(error);
}

// Turns an assembled program into the blocks to output: the instructions, wrapped on request, and
// then the packet words. An assembly error is passed on before anything is read from the program.
// The tile and the xreq flag matter only when wrap is set.
std::expected<std::vector<WordBlock>, std::string> blocks_of(
    const Result<TileToHostProgram>& program, bool wrap, std::uint16_t tile, bool xreq) {
  if (!program) {
    return std::unexpected(library_error(program.error()));
  }
  // Copied because the program is const and wrapping replaces the list.
  std::vector<std::uint32_t> instructions = program->instructions;
  if (wrap) {
    // Requests and transfers need different wrappers, and the caller says through xreq which one
    // applies.
    auto wrapped = xreq ? wrap_host_xreq_operation(tile, instructions)
                        : wrap_host_target_operation(tile, instructions);
    if (!wrapped) {
      return std::unexpected("--wrap: " + to_string(wrapped.error()));
    }
    instructions = std::move(*wrapped);
  }
  std::vector<WordBlock> blocks;
  // The last member is true for the block of instructions and false for the packet words, which
  // are data. The order is fixed: instructions first.
  blocks.push_back({wrap ? "wrapped program" : "program", std::move(instructions), true});
  blocks.push_back({"packet words", program->packet_words, false});
  return blocks;
}

}  // namespace

// The options and callbacks registered here keep references into args and fill it during parsing,
// so args must outlive the parse. run_host_command may be called only after that.
CLI::App* add_host_command(CLI::App& app, HostArgs& args) {
  auto* host = app.add_subcommand(
      "host", "Host transfer programs and the packet words stored before they run.");
  // Exactly one of the commands below must be given, so a successful parse of this subcommand
  // always sets args.operation.
  host->require_subcommand(1);
  host->footer(
      "Addresses are byte addresses in tile memory (decimal or 0x hex):\n"
      "  --tile-address         where the data lies on the tile: to-tile, in the exchange window\n"
      "                         0x50000..0x54000 and a multiple of 32; to-host, a multiple of 4\n"
      "  --packet-address       where the packet words are stored before the program runs: a\n"
      "                         multiple of 8 below 0x100000\n"
      "  --command-address      to-host: the tile address that the closing zero-byte read names\n"
      "                         (exchange window, a multiple of 32)\n"
      "  --destination-address  command-read: where the word read lands (exchange window, a\n"
      "                         multiple of 32)\n"
      "--host-offset is a byte offset in host memory (a multiple of 4). `host COMMAND --help`\n"
      "lists the options of each command.");
  // Shared by to-tile and to-host. It also sets tile_given, though only the xreq checks and the
  // default tile of xreq read that flag.
  auto tile_option = [&](CLI::App* command) {
    command->add_option("--tile", args.tile, "Physical tile (0..1471) that runs the program")
        ->required()
        ->each([&](const std::string&) { args.tile_given = true; });
  };
  // The help text depends on the command's name, so the subcommand must already exist with its
  // name when this is called.
  auto transfer_options = [&](CLI::App* command) {
    command
        ->add_option("--tile-address", args.tile_address,
                     command->get_name() == "to-tile"
                         ? "Byte address in tile memory: inside the exchange window "
                           "0x50000..0x54000, a multiple of 32"
                         : "Byte address in tile memory (a multiple of 4)")
        ->required();
    command->add_option("--host-offset", args.host_offset, "Byte offset in host memory")
        ->required();
    command->add_option("--bytes", args.bytes, "Bytes to move")->required();
    command
        ->add_option("--packet-address", args.packet_address,
                     "Where the packet words are stored (multiple of 8)")
        ->required();
    command->add_flag("--wrap", args.wrap, "Wrap in the host-mux selection and synchronisation");
  };
  auto* to_tile = host->add_subcommand("to-tile", "The target program of a host-to-tile read.");
  tile_option(to_tile);
  transfer_options(to_tile);
  auto* to_host = host->add_subcommand("to-host", "The target program of a tile-to-host write.");
  tile_option(to_host);
  transfer_options(to_host);
  to_host
      ->add_option("--command-address", args.command_address,
                   "Tile address named by the closing zero-byte read (in the exchange window "
                   "0x50000..0x54000, a multiple of 32)")
      ->required();
  auto* xreq = host->add_subcommand("xreq", "The request program for one or more target tiles.");
  // The delimiter lets one argument carry several tiles: 3,7 becomes two entries of args.targets.
  xreq->add_option("--targets", args.targets, "Physical target tiles (0..1471), each once")
      ->required()
      ->delimiter(',');
  xreq->add_option("--packet-address", args.packet_address,
                   "Where the packet words are stored (multiple of 8)")
      ->required();
  // Not required here, unlike in the transfer commands. tile_given is what tells an explicit 0
  // from an option left out.
  xreq->add_option("--tile", args.tile,
                   "With --wrap: the physical tile that runs it (default: the xreq tile of "
                   "the first target)")
      ->each([&](const std::string&) { args.tile_given = true; });
  xreq->add_flag("--wrap", args.wrap, "Wrap in the host-mux selection and synchronisation");
  auto* command_read =
      host->add_subcommand("command-read", "Physical tile 0 reads one host word and passes it on.");
  command_read
      ->add_option("--packet-address", args.packet_address,
                   "Where the packet words are "
                   "stored (multiple of 8)")
      ->required();
  command_read
      ->add_option("--destination-address", args.destination_address,
                   "Tile address of the word read (in the exchange window 0x50000..0x54000, a "
                   "multiple of 32)")
      ->required();
  command_read->add_option("--host-offset", args.host_offset, "Byte offset in host memory")
      ->required();
  for (auto* command : {to_tile, to_host, xreq, command_read}) {
    // Options that the command does not know are passed up to its parent, so they may also be
    // written after the command's own options.
    command->fallthrough();
    // Records which command was chosen, under the same name that check_arguments and
    // run_host_command compare with. The pointer is captured by value because the loop variable is
    // gone when the callback runs.
    command->final_callback([&args, command] { args.operation = command->get_name(); });
  }
  return host;
}

// Checks the arguments before any call to the library, so a bad option is reported by name and
// nothing is assembled. Every failure comes back as text, whether it was found here or by the
// library.
std::expected<std::vector<WordBlock>, std::string> run_host_command(const HostArgs& args) {
  if (auto problem = check_arguments(args)) {
    return std::unexpected(*problem);
  }
  if (args.operation == "to-tile") {
    return blocks_of(
        assemble_host_to_tile_target_program(args.tile, args.tile_address, args.host_offset,
                                             args.bytes, args.packet_address),
        args.wrap, args.tile, false);
  }
  if (args.operation == "to-host") {
    return blocks_of(
        assemble_tile_to_host_target_program(args.tile, args.tile_address, args.host_offset,
                                             args.bytes, args.packet_address, args.command_address),
        args.wrap, args.tile, false);
  }
  if (args.operation == "xreq") {
    std::uint16_t tile = args.tile;
    if (!args.tile_given) {
      // Without --tile, the wrapped program runs on the xreq tile of the first target. front()
      // needs a non-empty list, which the required --targets option ensures on the command line.
      auto hierarchy = host_hierarchy(args.targets.front());
      if (!hierarchy) {
        return std::unexpected("--targets: " + to_string(hierarchy.error()));
      }
      tile = hierarchy->xreq_physical_tile;
    }
    return blocks_of(assemble_host_xreq_program_for_targets(args.targets, args.packet_address),
                     args.wrap, tile, true);
  }
  // This command has no --wrap option, so the tile and the xreq flag passed here have no effect.
  if (args.operation == "command-read") {
    return blocks_of(assemble_host_command_read_program(args.packet_address,
                                                        args.destination_address, args.host_offset),
                     false, 0, false);
  }
  // Reached when no command has set args.operation or when its name has no branch above.
  return std::unexpected("unknown host operation");
}

}  // namespace vantor::exchange::cli
