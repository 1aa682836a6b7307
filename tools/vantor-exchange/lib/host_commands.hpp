// The `host` command: host transfer programs with their packet words.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "render.hpp"

namespace vantor::exchange::cli {

// Arguments of every host sub-command; each reads the ones it needs.
struct HostArgs {
  std::string operation;  // to-tile, to-host, xreq, command-read
  std::uint16_t tile = 0;
  bool tile_given = false;
  std::vector<std::uint16_t> targets;
  std::uint32_t tile_address = 0;
  std::uint32_t host_offset = 0;
  std::uint32_t bytes = 0;
  std::uint32_t packet_address = 0;
  std::uint32_t command_address = 0;
  std::uint32_t destination_address = 0;
  bool wrap = false;
};

// Adds `host` and its sub-commands to `app`; returns the `host` command.
CLI::App* add_host_command(CLI::App& app, HostArgs& args);

// The program and packet words of the parsed host command, or the library's error.
std::expected<std::vector<description::WordBlock>, std::string> run_host_command(
    const HostArgs& args);

}  // namespace vantor::exchange::cli
