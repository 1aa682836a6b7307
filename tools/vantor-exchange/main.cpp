// vantor-exchange: prints the point-to-point plan of one transfer on the kelvo board.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include <vantor/exchange.hpp>

namespace {

using namespace vantor::exchange;

constexpr int kBadInput = 1;
constexpr int kBadUsage = 2;

void usage(std::FILE* out) {
  std::fputs(
      "usage: vantor-exchange [SENDER RECEIVER COUNT]\n"
      "Prints the point-to-point plan of COUNT words from logical tile SENDER to logical tile\n"
      "RECEIVER on the kelvo board: the sender row, then the receiver row, one hex word per line.\n"
      "Without arguments it prints the plan of 3 words from tile 0 to tile 1286.\n",
      out);
}

// A decimal or 0x-prefixed number of at most 32 bits.
bool parse_number(std::string_view text, std::uint32_t& value) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

void print_row(const char* name, const Row& row) {
  std::printf("# %s\n", name);
  for (std::uint32_t word : row) {
    std::printf("0x%08x\n", word);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    usage(stdout);
    return 0;
  }
  if (argc != 1 && argc != 4) {
    usage(stderr);
    return kBadUsage;
  }
  const Topology topology = Topology::kelvo();
  std::uint32_t values[3] = {0, 1286, 3};
  const char* names[3] = {"SENDER", "RECEIVER", "COUNT"};
  for (int i = 0; argc == 4 && i < 3; ++i) {
    if (!parse_number(argv[i + 1], values[i])) {
      std::fprintf(stderr, "vantor-exchange: %s: '%s' is not a number\n", names[i], argv[i + 1]);
      return kBadUsage;
    }
    if (i < 2 && values[i] >= topology.tile_count()) {
      std::fprintf(stderr, "vantor-exchange: %s: tile %u is outside the board (0..%zu)\n", names[i],
                   values[i], topology.tile_count() - 1);
      return kBadUsage;
    }
    if (i == 2 && values[i] == 0) {
      std::fprintf(stderr, "vantor-exchange: COUNT: must be at least 1\n");
      return kBadUsage;
    }
  }
  const auto plan = topology.point_to_point(static_cast<std::uint16_t>(values[0]),
                                            static_cast<std::uint16_t>(values[1]), values[2]);
  if (!plan) {
    std::fprintf(stderr, "vantor-exchange: %s\n", to_string(plan.error()).c_str());
    return kBadInput;
  }
  print_row("sender row", plan->sender);
  print_row("receiver row (preliminary: word 0 is the patch index)", plan->receivers.front());
  return 0;
}
