// Fuzzes the tool's phase-file reader on arbitrary bytes: every input gives either a phase or
// a one-line error naming the file, never a crash or an escaping exception; every phase read
// is well formed and survives writing and reading back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "phase_file.hpp"

namespace {

using namespace vantor::exchange;
using fuzz::check;

constexpr std::string_view file_name = "input.json";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto phase = description::parse_phase(text, file_name);
  if (!phase) {
    const std::string& message = phase.error();
    check(message.starts_with(file_name) && message.size() > file_name.size(),
          "an error that does not name the file");
    check(message.find('\n') == std::string::npos, "an error of more than one line");
    FUZZ_REACHED("rejected");
    return 0;
  }
  for (std::size_t i = 0; i < phase->transfers.size(); ++i) {
    const TransferView t = phase->transfers[i];
    check(t.source < KELVO_TILE_COUNT, "source beyond the board");
    check(t.receiver_addresses.size() == t.receivers.size(), "one address per receiver");
    for (std::uint16_t r : t.receivers) {
      check(r < KELVO_TILE_COUNT, "receiver beyond the board");
    }
    check(!description::transfer_path(*phase, i).empty(), "transfer path");
  }
  const std::string written = description::write_phase(*phase);
  const auto again = description::parse_phase(written, file_name);
  check(again.has_value(), "a written phase does not read back: " + written);
  check(*again == *phase, "a phase changes when written and read back");
  FUZZ_REACHED("read");
  return 0;
}
