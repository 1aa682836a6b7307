// vantor-exchange: plans exchange phases, lists and decodes exchange code, writes host programs.
// Each command parses its arguments, calls the library, and prints; the logic lives in lib/.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "bundled_phase.hpp"
#include "examples.hpp"
#include "host_commands.hpp"
#include "io.hpp"
#include "phase_spec.hpp"
#include "render.hpp"
#include "run_phase.hpp"
#include "verify.hpp"

namespace {

using namespace vantor::exchange;
using namespace vantor::exchange::cli;

constexpr int kBadInput = 1;
constexpr int kBadUsage = 2;
constexpr int kInternalError = 3;

// Options shared by every command.
struct Common {
  std::string format = "text";
  std::string output;
  std::string log_level = "off";

  Format parsed_format() const {
    return format == "json" ? Format::Json : format == "hex" ? Format::Hex : Format::Text;
  }
};

int report(const std::string& message) {
  std::fprintf(stderr, "vantor-exchange: %s\n", message.c_str());
  return kBadInput;
}

int emit(const Common& common, const std::expected<std::string, std::string>& text) {
  if (!text) {
    return report(text.error());
  }
  if (auto written = write_output(common.output, *text); !written) {
    return report(written.error());
  }
  return 0;
}

void add_common(CLI::App& command, Common& common) {
  command.add_option("--format", common.format, "Output format")
      ->check(CLI::IsMember({"text", "json", "hex"}))
      ->capture_default_str();
  command
      .add_option("-o,--output", common.output,
                  "Write to FILE (atomically: nothing is left behind on failure)")
      ->type_name("FILE");
  command
      .add_option("--log-level", common.log_level,
                  "debug: print the library's debug events to stderr")
      ->check(CLI::IsMember({"off", "debug"}))
      ->capture_default_str();
}

// Progress on stderr for long phases, only when a person is watching.
std::function<void(std::size_t, std::size_t)> progress_reporter(std::size_t total) {
  if (total < 300 || ::isatty(STDERR_FILENO) == 0) {
    return {};
  }
  return [](std::size_t done, std::size_t all) {
    if (done == all || done % 64 == 0) {
      std::fprintf(stderr, "\rplacing transfers: %zu/%zu", done, all);
      if (done == all) {
        std::fputc('\n', stderr);
      }
    }
  };
}

int run_phase_command(const Common& common, const std::string& file, bool reference_search,
                      bool verify, const std::string& order) {
  std::string text = BUNDLED_PHASE;
  std::string name = "<bundled phase>";
  if (!file.empty()) {
    auto input = read_input(file);
    if (!input) {
      return report(input.error());
    }
    text = std::move(*input);
    name = file == "-" ? "<stdin>" : file;
  }
  auto phase = parse_phase(text, name);
  if (!phase) {
    return report(phase.error());
  }
  RunOptions options;
  options.search = reference_search ? PhaseSearch::Reference : PhaseSearch::Fast;
  options.order = order == "given" ? CompileOrder::Given : CompileOrder::Optimized;
  options.progress = progress_reporter(phase->transfers.size());
  auto outcome = run_phase(*phase, options);
  if (!outcome) {
    return report(name + ": " + outcome.error());
  }
  // Like a compiler's verifier: a phase that does not replay clean is never written.
  if (verify) {
    auto replayed = replay_programs(*phase, outcome->programs.programs);
    if (!replayed || !replayed->clean()) {
      std::fprintf(stderr, "vantor-exchange: internal error: %s: the compiled phase %s\n%s",
                   name.c_str(), replayed ? "does not replay clean" : "cannot be replayed",
                   replayed ? anomaly_lines(*phase, *replayed, 5).c_str()
                            : (replayed.error() + "\n").c_str());
      return kInternalError;
    }
  }
  return emit(common, render_phase(*phase, *outcome, common.parsed_format()));
}

int run_verify_command(const Common& common, const std::string& phase_file,
                       const std::string& programs_file) {
  auto phase_text = read_input(phase_file);
  if (!phase_text) {
    return report(phase_text.error());
  }
  auto phase = parse_phase(*phase_text, phase_file);
  if (!phase) {
    return report(phase.error());
  }
  auto programs_text = read_input(programs_file);
  if (!programs_text) {
    return report(programs_text.error());
  }
  auto programs = parse_programs(*programs_text, programs_file);
  if (!programs) {
    return report(programs.error());
  }
  auto replayed = replay_programs(*phase, *programs);
  if (!replayed) {
    return report(phase_file + ": " + replayed.error());
  }
  const int status = emit(common, render_replay(*phase, *replayed, common.parsed_format()));
  return status != 0 ? status : replayed->clean() ? 0 : kBadInput;
}

int run_decode_command(const Common& common, const std::string& file,
                       const std::optional<std::uint32_t>& base_address) {
  auto input = read_input(file.empty() ? "-" : file);
  if (!input) {
    return report(input.error());
  }
  const std::string name = file.empty() || file == "-" ? "<stdin>" : file;
  auto words = parse_words(*input, name);
  if (!words) {
    return report(words.error());
  }
  auto diagnostic = diagnose_plan_program(*words, base_address);
  if (!diagnostic) {
    return report(name + ": " + to_string(diagnostic.error()));
  }
  return emit(common, render_decoded(*diagnostic, *words, common.parsed_format()));
}

// Options of `plan`.
struct PlanArgs {
  std::uint16_t source = 0;
  std::vector<std::uint16_t> receivers;
  std::uint32_t words = 0;
  std::uint32_t schedule_offset = 0;
  std::optional<std::uint32_t> source_address;
  std::optional<std::uint32_t> receiver_address;
};

int run_plan_command(const Common& common, const std::string& kind, const PlanArgs& args) {
  const Topology topology = Topology::kelvo();
  Result<MulticastPlan> plan = fail(ExchangeError::ReceiverSet());
  if (kind == "multicast") {
    plan = topology.multicast(args.source, args.receivers, args.words, args.schedule_offset);
  } else if (kind == "paired") {
    plan = topology.paired_multicast(args.source, args.receivers, args.words);
  } else {
    if (args.receivers.size() != 1) {
      std::fprintf(stderr, "vantor-exchange: --receivers: point-to-point takes exactly one\n");
      return kBadUsage;
    }
    plan = topology.point_to_point(args.source, args.receivers.front(), args.words);
    if (plan) {
      // The preliminary receiver row becomes executable with the sender's physical tile.
      auto physical = topology.physical(args.source);
      auto row = physical ? finalize_point_receiver(plan->receivers.front(), *physical)
                          : Result<Row>(fail(physical.error()));
      if (!row) {
        return report(to_string(row.error()));
      }
      plan->receivers.front() = *row;
    }
  }
  if (!plan) {
    return report(to_string(plan.error()));
  }
  if (kind != "multicast" && args.schedule_offset != 0) {
    if (auto r = offset_plan(plan->sender, args.schedule_offset); !r) {
      return report("sender row: " + to_string(r.error()));
    }
    for (auto& row : plan->receivers) {
      if (auto r = offset_plan(row, args.schedule_offset); !r) {
        return report("receiver row: " + to_string(r.error()));
      }
    }
  }
  if (args.source_address) {
    if (auto r = patch_sender_address(plan->sender, *args.source_address); !r) {
      return report("--source-address: " + to_string(r.error()));
    }
  }
  if (args.receiver_address) {
    for (auto& row : plan->receivers) {
      if (auto r = patch_receiver_address(row, *args.receiver_address); !r) {
        return report("--receiver-address: " + to_string(r.error()));
      }
    }
  }
  std::vector<NamedRow> rows;
  rows.push_back({"sender row", args.source, plan->sender});
  for (std::size_t i = 0; i < plan->receivers.size(); ++i) {
    rows.push_back({"receiver row " + std::to_string(i), args.receivers[i], plan->receivers[i]});
  }
  return emit(common, render_plan(kind, rows, common.parsed_format()));
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "vantor-exchange: exchange code for the kelvo board.\n"
      "Places transfers in exchange phases, lists and decodes exchange programs, and writes host\n"
      "transfer programs. Exit status: 0 success, 1 bad input (or anomalies found by verify),\n"
      "2 bad usage, 3 internal error (a compiled phase that does not replay clean)."};
  app.set_version_flag("--version", std::string("vantor-exchange ") + VANTOR_EXCHANGE_VERSION);
  app.require_subcommand(1);
  Common common;

  std::string phase_file;
  auto* phase = app.add_subcommand(
      "phase",
      "Place the transfers of a phase description (JSON) and print every tile's program.\n"
      "Without FILE, runs the bundled example phase.");
  phase->add_option("FILE", phase_file, "Phase description, or - for standard input");
  bool reference_search = false;
  phase->add_flag("--reference-search", reference_search,
                  "Place transfers with the straightforward reference search (same results, "
                  "slower), to compare with the default fast search");
  bool no_verify = false;
  phase->add_flag("--no-verify", no_verify,
                  "Skip the replay of the compiled phase that checks every item before output");
  std::string order = "optimized";
  phase
      ->add_option("--order", order,
                   "given: place the transfers in file order; optimized: in the order the "
                   "library chooses for a shorter phase (never longer than given)")
      ->check(CLI::IsMember({"given", "optimized"}))
      ->capture_default_str();
  add_common(*phase, common);

  std::string verify_phase_file;
  std::string verify_programs_file;
  auto* verify = app.add_subcommand(
      "verify",
      "Replay tile programs (the JSON output of `phase`) against a phase description and report\n"
      "every item that does not arrive where its transfer puts it. Exit status 0 when clean,\n"
      "1 with anomalies.");
  verify->add_option("PHASE", verify_phase_file, "Phase description (JSON)")->required();
  verify->add_option("PROGRAMS", verify_programs_file, "Programs: `phase --format json` output")
      ->required();
  add_common(*verify, common);

  std::string pattern;
  ExampleOptions example_options;
  auto* example = app.add_subcommand("example", "Write the phase description of a pattern.");
  example->add_option("PATTERN", pattern, "ring, halo, broadcast, gather, all-to-all or paired")
      ->required()
      ->check(CLI::IsMember(example_patterns()));
  example->add_option("--words", example_options.words, "Words per transfer (1..4148)")
      ->capture_default_str();
  example->add_option("--senders", example_options.senders, "gather: tiles 1..N send to tile 0")
      ->capture_default_str();
  example->add_option("--tiles", example_options.tiles, "all-to-all: among tiles 0..K-1")
      ->capture_default_str();
  example->add_option("--group", example_options.group, "broadcast: receivers per multicast")
      ->capture_default_str();
  example->add_option("-o,--output", common.output, "Write to FILE")->type_name("FILE");

  std::string decode_file;
  std::optional<std::uint32_t> base_address;
  auto* decode = app.add_subcommand(
      "decode",
      "Decode instruction words (hex, whitespace separated, # comments) into a timed listing.");
  decode->add_option("FILE", decode_file, "Words to decode, or - for standard input (default)");
  decode->add_option("--base-address", base_address, "Byte address of the first word");
  add_common(*decode, common);

  std::string plan_kind;
  PlanArgs plan_args;
  auto* plan = app.add_subcommand("plan", "Print the rows of one transfer on the kelvo board.");
  plan->add_option("KIND", plan_kind, "multicast, point-to-point or paired")
      ->required()
      ->check(CLI::IsMember({"multicast", "point-to-point", "paired"}));
  plan->add_option("--source", plan_args.source, "Sending logical tile")->required();
  plan->add_option("--receivers", plan_args.receivers, "Receiving logical tiles")
      ->required()
      ->delimiter(',');
  plan->add_option("--words", plan_args.words, "Words per receiver")->required();
  plan->add_option("--schedule-offset", plan_args.schedule_offset, "Cycles to delay the transfer")
      ->capture_default_str();
  plan->add_option("--source-address", plan_args.source_address,
                   "Byte address patched into the sender row");
  plan->add_option("--receiver-address", plan_args.receiver_address,
                   "Byte address patched into every receiver row");
  add_common(*plan, common);

  HostArgs host_args;
  auto* host = add_host_command(app, host_args);
  add_common(*host, common);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) {
      return app.exit(e);
    }
    std::fprintf(stderr, "vantor-exchange: %s\nRun with --help for more information.\n", e.what());
    return kBadUsage;
  }

  // Nothing the library does throws; this keeps an exhausted allocator or a stray exception from
  // ending the tool with a stack trace.
  try {
    if (common.log_level == "debug") {
      log::set_debug_output(log::TARGET, true);
      log::set_debug_output(log::DIAGNOSTIC_TARGET, true);
    }
    if (phase->parsed()) {
      return run_phase_command(common, phase_file, reference_search, !no_verify, order);
    }
    if (verify->parsed()) {
      return run_verify_command(common, verify_phase_file, verify_programs_file);
    }
    if (example->parsed()) {
      auto description = make_example(pattern, example_options);
      if (!description) {
        std::fprintf(stderr, "vantor-exchange: %s\n", description.error().c_str());
        return kBadUsage;
      }
      return emit(common, write_phase(*description));
    }
    if (decode->parsed()) {
      return run_decode_command(common, decode_file, base_address);
    }
    if (plan->parsed()) {
      return run_plan_command(common, plan_kind, plan_args);
    }
    if (host->parsed()) {
      auto blocks = run_host_command(host_args);
      if (!blocks) {
        return report(blocks.error());
      }
      return emit(common, render_blocks("host", *blocks, common.parsed_format()));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vantor-exchange: internal error: %s\n", e.what());
    return kBadInput;
  }
  return kBadUsage;
}
