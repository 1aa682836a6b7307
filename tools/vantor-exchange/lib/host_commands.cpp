// Host programs from the command line: every number is passed to the library unchanged.
#include "host_commands.hpp"

#include <vantor/exchange.hpp>

namespace vantor::exchange::cli {

namespace {

std::expected<std::vector<WordBlock>, std::string> blocks_of(
    const Result<TileToHostProgram>& program, bool wrap, std::uint16_t tile, bool xreq) {
  if (!program) {
    return std::unexpected(to_string(program.error()));
  }
  std::vector<std::uint32_t> instructions = program->instructions;
  if (wrap) {
    auto wrapped = xreq ? wrap_host_xreq_operation(tile, instructions)
                        : wrap_host_target_operation(tile, instructions);
    if (!wrapped) {
      return std::unexpected("--wrap: " + to_string(wrapped.error()));
    }
    instructions = std::move(*wrapped);
  }
  std::vector<WordBlock> blocks;
  blocks.push_back({wrap ? "wrapped program" : "program", std::move(instructions), true});
  blocks.push_back({"packet words", program->packet_words, false});
  return blocks;
}

}  // namespace

CLI::App* add_host_command(CLI::App& app, HostArgs& args) {
  auto* host = app.add_subcommand(
      "host", "Host transfer programs and the packet words stored before they run.");
  host->require_subcommand(1);
  auto tile_option = [&](CLI::App* command) {
    command->add_option("--tile", args.tile, "Physical tile that runs the program")
        ->required()
        ->each([&](const std::string&) { args.tile_given = true; });
  };
  auto transfer_options = [&](CLI::App* command) {
    command->add_option("--tile-address", args.tile_address, "Byte address in tile memory")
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
                   "Tile address named by the closing zero-byte read")
      ->required();
  auto* xreq = host->add_subcommand("xreq", "The request program for one or more target tiles.");
  xreq->add_option("--targets", args.targets, "Physical target tiles")->required()->delimiter(',');
  xreq->add_option("--packet-address", args.packet_address,
                   "Where the packet words are stored (multiple of 8)")
      ->required();
  xreq->add_option("--tile", args.tile,
                   "Physical tile that runs it (default: the xreq tile of "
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
                   "Tile address of the word read")
      ->required();
  command_read->add_option("--host-offset", args.host_offset, "Byte offset in host memory")
      ->required();
  for (auto* command : {to_tile, to_host, xreq, command_read}) {
    command->fallthrough();
    command->final_callback([&args, command] { args.operation = command->get_name(); });
  }
  return host;
}

std::expected<std::vector<WordBlock>, std::string> run_host_command(const HostArgs& args) {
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
      auto hierarchy = host_hierarchy(args.targets.front());
      if (!hierarchy) {
        return std::unexpected("--targets: " + to_string(hierarchy.error()));
      }
      tile = hierarchy->xreq_physical_tile;
    }
    return blocks_of(assemble_host_xreq_program_for_targets(args.targets, args.packet_address),
                     args.wrap, tile, true);
  }
  if (args.operation == "command-read") {
    return blocks_of(assemble_host_command_read_program(args.packet_address,
                                                        args.destination_address, args.host_offset),
                     false, 0, false);
  }
  return std::unexpected("unknown host operation");
}

}  // namespace vantor::exchange::cli
