// vantor-exchange: plans exchange phases, lists and decodes exchange code, writes host programs.
// Each command parses its arguments, calls the library, and prints; the logic lives in lib/.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "bundled_phase.hpp"
#include "examples.hpp"
#include "host_commands.hpp"
#include "io.hpp"
#include "paired_counts.hpp"
#include "phase_file.hpp"
#include "progress.hpp"
#include "render.hpp"
#include "run_phase.hpp"
#include "verify.hpp"

namespace {

using namespace vantor::exchange;
using namespace vantor::exchange::cli;
using namespace vantor::exchange::description;

// The exit statuses of the tool. `report` returns the first and `refuse` the second; the third
// marks a compiled phase that fails its own replay, or an exception caught in main. Scripts may
// depend on the numbers, which the help text in main also states.
constexpr int kBadInput = 1;
constexpr int kBadUsage = 2;
constexpr int kInternalError = 3;

// Options shared by every command.
struct Common {
  // Keeps this default for `example`, which gets no --format option.
  std::string format = "text";
  std::string output;
  std::string log_level = "off";

  // Unknown names would fall through to Text, but add_common limits the names each command
  // accepts, so they are stopped during parsing. A new format needs an entry both here and in
  // add_common.
  Format parsed_format() const {
    return format == "json"    ? Format::Json
           : format == "hex"   ? Format::Hex
           : format == "html"  ? Format::Html
           : format == "trace" ? Format::Trace
                               : Format::Text;
  }
};

// The longest result, `0xffffffff`, takes 10 characters and the terminating null, so the buffer
// cannot overflow.
std::string hex_text(std::uint32_t value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%x", value);
  return buffer;
}

// Prints and returns the status in one step, so that a command can end with `return report(...)`.
// For problems with the content of inputs and outputs; a bad option value goes through `refuse`
// instead.
int report(const std::string& message) {
  std::fprintf(stderr, "vantor-exchange: %s\n", message.c_str());
  return kBadInput;
}

// A command line that cannot be run as given: a value of an option refused on its own.
int refuse(const std::string& message) {
  std::fprintf(stderr, "vantor-exchange: %s\n", message.c_str());
  return kBadUsage;
}

int emit(const Common& common, const std::expected<std::string, std::string>& text) {
  // A failed rendering is reported before write_output is called, so an existing output file is
  // left as it was.
  if (!text) {
    return report(text.error());
  }
  if (auto written = write_output(common.output, *text); !written) {
    return report(written.error());
  }
  return 0;
}

// The output made by `produce` as it is written (see write_output).
int emit(const Common& common, const OutputProducer& produce) {
  if (auto written = write_output(common.output, produce); !written) {
    return report(written.error());
  }
  return 0;
}

const std::string kVersion = std::string("vantor-exchange ") + VANTOR_EXCHANGE_VERSION;

// Which output formats a command offers: none (`example` always writes JSON), the common ones,
// or those and the phase views (`html`: the timeline page, `trace`: Chrome trace events).
enum class Formats { None, Common, Report, Phase };

// The common options.
void add_common(CLI::App& command, Common& common, Formats formats = Formats::Common) {
  // Formats::None matches no branch, so such a command has no --format at all. The membership
  // checks run while the command line is parsed, so a wrong name ends in main's ParseError handler
  // with status 2.
  if (formats == Formats::Report) {
    command.add_option("--format", common.format, "Output format (a report has no hex form)")
        ->check(CLI::IsMember({"text", "json"}))
        ->capture_default_str();
  } else if (formats == Formats::Common) {
    command.add_option("--format", common.format, "Output format")
        ->check(CLI::IsMember({"text", "json", "hex"}))
        ->capture_default_str();
  } else if (formats == Formats::Phase) {
    command
        .add_option("--format", common.format,
                    "Output format (html: the timeline page; trace: Chrome trace events, "
                    "cycles as time)")
        ->check(CLI::IsMember({"text", "json", "hex", "html", "trace"}))
        ->capture_default_str();
  }
  command
      .add_option("-o,--output", common.output,
                  "Write to FILE: replaced atomically (nothing is left behind on failure); a "
                  "symbolic link is followed, a FIFO or device written through")
      ->type_name("FILE");
  command
      .add_option("--log-level", common.log_level,
                  "debug: print the library's debug events to stderr")
      ->check(CLI::IsMember({"off", "debug"}))
      ->capture_default_str();
  // Set on each command as well as on the app, so that --version is accepted on either side of the
  // command name.
  command.set_version_flag("--version", kVersion);
}

// `A..B` (both included, A <= B <= limit) of the option `name`, or the message naming it.
std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> parse_range(
    const std::string& name, const std::string& text, std::uint32_t limit) {
  // Splits at the first `..`: `3..7` gives `3` and `7`. `5..` fails on its empty second half, and
  // `1...4` fails because the second half is then `.4`.
  const auto dots = text.find("..");
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  // from_chars stops at the first character that is not a digit and would take `12x` as 12, so the
  // end position is compared too. It skips no white space, accepts no sign for an unsigned type,
  // and reports a value above 32 bits through `ec`.
  auto number = [](std::string_view digits, std::uint32_t& out) {
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    return !digits.empty() && ec == std::errc() && end == digits.data() + digits.size();
  };
  const std::string_view view(text);
  // The npos test must stay first: npos + 2 wraps around to 1, and the second half would then be
  // read from the middle of the text.
  if (dots == std::string::npos || !number(view.substr(0, dots), first) ||
      !number(view.substr(dots + 2), last)) {
    return std::unexpected(name + " " + printable(text) +
                           ": expected FIRST..LAST, two numbers (both included)");
  }
  // Equal ends are valid and select a single value: with a limit of 1471, `1471..1471` passes and
  // `1471..1472` is refused.
  if (first > last || last > limit) {
    return std::unexpected(name + " " + printable(text) +
                           ": expected FIRST <= LAST <= " + std::to_string(limit));
  }
  return std::pair{first, last};
}

// Reads, parses, compiles, replays and only then writes. Each step returns on failure, and the
// output is not touched before `emit`, so a phase that cannot be read, compiled or verified leaves
// an existing output file as it was.
int run_phase_command(const Common& common, const std::string& file, bool use_example,
                      bool reference_search, bool verify, const std::string& order,
                      ProgressMode progress_mode, const TimelinePart& part, std::uint32_t effort) {
  Progress progress(progress_mode);
  // The bundled example is the default for both the text and the name in messages; they are
  // replaced together below when there is a source to read.
  std::string text = BUNDLED_PHASE;
  std::string name = "<bundled phase>";
  // Without FILE: a piped or redirected standard input is read; on a terminal, the example.
  const std::string source = !file.empty()                 ? file
                             : use_example                 ? std::string()
                             : ::isatty(STDIN_FILENO) == 0 ? std::string("-")
                                                           : std::string();
  // An empty source means the bundled example. That is why an explicit `-` and a redirected
  // standard input are both turned into `-` before this test.
  if (!source.empty()) {
    auto input = read_input(source);
    if (!input) {
      return report(input.error());
    }
    text = std::move(*input);
    name = source == "-" ? "<stdin>" : source;
  }
  auto phase = parse_phase(text, name);
  if (!phase) {
    return report(phase.error());
  }
  // Swapping with a temporary gives the memory back here; `clear()` would normally keep the
  // capacity for the whole compile.
  std::string().swap(text);  // the description is kept as records from here on
  const std::size_t count = phase->transfers.size();
  progress.stage("read " + name + ": " + std::to_string(count) + " transfers");
  RunOptions options;
  options.search = reference_search ? PhaseSearch::Reference : PhaseSearch::Fast;
  options.order = order == "given" ? CompileOrder::Given : CompileOrder::Optimized;
  options.effort = effort;
  // `count` is passed as the size of one pass, while `total` may span several trials. With 100
  // transfers, done 150 and total 300, Progress shows `50 of 100 (trial 2 of at most 3)`.
  // `progress` is captured by reference, so it must outlive `options`.
  options.progress = [&progress, count](std::size_t done, std::size_t total) {
    progress.placed(done, total, count);
  };
  // A signal is noted only while a CooperativeSection is alive; outside one the handler ends the
  // process. This poll therefore works only because the section below encloses run_phase.
  options.cancel = [] { return pending_interrupt() != 0; };
  // The hex form is the programs' words alone: the placements and word origins are not kept.
  const bool words_only = common.parsed_format() == Format::Hex;
  options.keep_placements = !words_only;
  options.keep_provenance = !words_only;
  // Declared outside the block so that the result outlives the section. The section's destructor
  // must run before the result is looked at: if a signal was noted, it ends the process there, and
  // a cancelled compile is not reported as an ordinary error.
  std::expected<PhaseOutcome, std::string> outcome;
  {
    // Ctrl-C or SIGTERM stops the compile at its next placement; the process then ends by the
    // signal when the section closes, before anything is written.
    CooperativeSection section;
    outcome = run_phase(*phase, options);
  }
  // A compile that fails before its last placement leaves the terminal line open; without this the
  // error message would continue on that line.
  progress.end_line();
  if (!outcome) {
    return report(name + ": " + outcome.error());
  }
  progress.stage("placed " + std::to_string(count) + " transfers in the " +
                 std::string(to_string(outcome->order_used)) + " order: horizon " +
                 std::to_string(outcome->programs.event_cycles) + " cycles");
  // Like a compiler's verifier: a phase that does not replay clean is never written.
  if (verify) {
    auto replayed = replay_programs(*phase, outcome->programs.programs);
    // A replay that cannot run and one that finds anomalies are treated alike: the programs were
    // made here, not supplied by the user, so the status is that of an internal error rather than
    // of bad input.
    if (!replayed || !replayed->clean()) {
      // The strings behind the c_str() calls are temporaries that live until the end of this
      // statement, so they must not be moved into pointer variables. anomaly_lines ends its own
      // text with a newline, and the error text gets one added to match.
      std::fprintf(stderr, "vantor-exchange: internal error: %s: the compiled phase %s\n%s",
                   name.c_str(), replayed ? "does not replay clean" : "cannot be replayed",
                   replayed ? anomaly_lines(*phase, *replayed, 5).c_str()
                            : (replayed.error() + "\n").c_str());
      return kInternalError;
    }
    progress.stage("verified: every item of the " + std::to_string(count) + " transfers arrives");
  }
  // Written as it is rendered: a large phase's listing or JSON is never held whole.
  const int status = emit(common, [&](const OutputWrite& write) {
    return render_phase_to(*phase, *outcome, common.parsed_format(), part, write);
  });
  // The closing line is printed only when the output was written. It goes to stderr, so it does
  // not mix with a result sent to standard output.
  if (status == 0) {
    progress.stage("wrote " + std::string(common.output.empty() || common.output == "-"
                                              ? "standard output"
                                              : common.output));
  }
  return status;
}

// Takes the description first and the programs second, so when both files are bad the message is
// about the description. The replay itself starts only after the digest check.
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
  std::string digest;
  auto programs = parse_programs(*programs_text, programs_file, &digest);
  if (!programs) {
    return report(programs.error());
  }
  // Programs of another phase would be judged against transfers they never meant to carry.
  if (!digest.empty() && digest != phase_digest(*phase)) {
    return report(programs_file + ": compiled from another phase description than " + phase_file +
                  " (description_digest " + printable(digest) + ", expected " +
                  phase_digest(*phase) + ")");
  }
  auto replayed = replay_programs(*phase, *programs);
  if (!replayed) {
    return report(phase_file + ": " + replayed.error());
  }
  const int status = emit(common, render_replay(*phase, *replayed, common.parsed_format()));
  // The report is written even when it lists anomalies, and the verdict then becomes the status: 0
  // for a clean replay, 1 otherwise. A failure to write takes precedence over the verdict.
  return status != 0 ? status : replayed->clean() ? 0 : kBadInput;
}

// Decodes every section before anything is rendered, so one bad section means a message and no
// output. Each program section is decoded on its own and starts at the same base address;
// addresses do not run on from one section to the next.
int run_decode_command(const Common& common, const std::string& file,
                       const std::optional<std::uint32_t>& base_address) {
  // Unlike `phase`, a missing FILE means standard input even on a terminal.
  auto input = read_input(file.empty() ? "-" : file);
  if (!input) {
    return report(input.error());
  }
  const std::string name = file.empty() || file == "-" ? "<stdin>" : file;
  auto sections = parse_word_sections(*input, name);
  if (!sections) {
    return report(sections.error());
  }
  std::vector<DecodedSection> decoded;
  for (auto& section : *sections) {
    // A reference into the section: it must not be read after `section.words` is moved into
    // `decoded`, which is why the moves come last on each path.
    const auto& words = section.words;
    // Data words are no instructions, so they skip both the address checks and the decoding, and
    // their entry gets an empty diagnostic.
    if (section.data) {
      decoded.push_back({std::move(section.title), std::move(section.words), {}, true});
      continue;
    }
    // Errors are placed at the line of the section's last word. An empty section has no last line,
    // and `back()` on it would be undefined, so the bare input name is used.
    const std::string line =
        words.empty() ? name : name + ":" + std::to_string(section.lines.back());
    if (base_address) {
      // Every word's byte address, the payload word of a final SENDPICP included, must exist.
      const std::uint64_t end = std::uint64_t{*base_address} + std::uint64_t{words.size()} * 4;
      // A misaligned base is wrong whatever the input holds, so it counts as bad usage (status 2).
      // Running past the end depends on how many words were read, so it is reported as bad input
      // (status 1).
      if (*base_address % 4 != 0) {
        std::fprintf(stderr,
                     "vantor-exchange: --base-address 0x%x is not a multiple of 4 (instructions "
                     "are 4-byte words)\n",
                     *base_address);
        return kBadUsage;
      }
      if (end > 0x100000000ull) {
        return report(line + ": the " + std::to_string(words.size()) +
                      " words from --base-address " + hex_text(*base_address) +
                      " run past 0xffffffff, the last byte address");
      }
    }
    auto diagnostic = diagnose_plan_program(words, base_address);
    if (!diagnostic) {
      // Singled out because the fault lies at the end of the input, so the last word can be named:
      // for 7 words the message says word 6, counted from 0. The library's own text follows in
      // parentheses.
      if (diagnostic.error().reason() == ScheduleReason::TruncatedSendpicpPayload) {
        return report(line + ": word " + std::to_string(words.size() - 1) + " (" +
                      hex_text(words.back()) +
                      ") is a SENDPICP whose payload word is missing: the input ends after it (" +
                      to_string(diagnostic.error()) + ")");
      }
      return report(line + ": " + to_string(diagnostic.error()));
    }
    decoded.push_back(
        {std::move(section.title), std::move(section.words), std::move(*diagnostic), false});
  }
  return emit(common, render_decoded(decoded, common.parsed_format()));
}

// Options of `plan`.
struct PlanArgs {
  std::uint16_t source = 0;
  std::vector<std::uint16_t> receivers;
  std::uint32_t words = 0;
  std::uint32_t schedule_offset = 0;
  // Optional, so that an address of 0 given by the user (checked and patched into the row) can be
  // told from no address (the row keeps its placeholder).
  std::optional<std::uint32_t> source_address;
  std::optional<std::uint32_t> receiver_address;
};

// The plan command's receiver list against the rules of its kind, named by option and index.
std::optional<std::string> plan_receivers_problem(const std::string& kind, const PlanArgs& args) {
  // Names other than the first two count as multicast; the KIND argument is limited to the three
  // names when it is parsed.
  const TransferKind transfer_kind = kind == "paired"           ? TransferKind::Paired
                                     : kind == "point-to-point" ? TransferKind::PointToPoint
                                                                : TransferKind::Multicast;
  // Checked ahead of the receiver list, so that a wrong source is blamed on --source and not on
  // --receivers.
  if (args.source >= KELVO_TILE_COUNT) {
    return "--source " + std::to_string(args.source) + ": tile outside the kelvo board (0.." +
           std::to_string(KELVO_TILE_COUNT - 1) + ")";
  }
  auto problem =
      receiver_problem(transfer_kind, args.source,
                       std::vector<std::uint32_t>(args.receivers.begin(), args.receivers.end()));
  if (!problem) {
    return std::nullopt;
  }
  // An index points at one entry of the list; without one the fault concerns the list as a whole.
  if (problem->index) {
    return "--receivers: receivers[" + std::to_string(*problem->index) + "]: " + problem->reason;
  }
  return "--receivers: " + problem->reason;
}

// The plan's error, with the rule behind the schedule offset when it is the cause.
std::string plan_error(const ExchangeError& error, std::uint32_t schedule_offset) {
  // The library speaks of cycles and counts, not of options. Each case here names the option that
  // the user can change and keeps the library's text in parentheses; other errors are passed on as
  // they are.
  if (error.reason() == ScheduleReason::MulticastStartCycle) {
    return "--schedule-offset " + std::to_string(schedule_offset) +
           ": a multicast sender row must send its first word by cycle 4095 (its natural start "
           "plus the offset) (" +
           to_string(error) + ")";
  }
  if (error.reason() == ScheduleReason::MulticastReceiveCycle) {
    return "--schedule-offset " + std::to_string(schedule_offset) +
           ": a multicast receiver row must switch its mux by cycle 4095 (" + to_string(error) +
           ")";
  }
  if (error.kind() == ExchangeError::Kind::Count) {
    return "--words " + std::to_string(error.count()) + ": outside 1.." +
           std::to_string(MAX_TRANSFER_WORDS) +
           " (paired: " + std::to_string(PAIRED_MINIMUM_WORDS) + ".." +
           std::to_string(MAX_TRANSFER_WORDS) + ") (" + to_string(error) + ")";
  }
  return to_string(error);
}

// Works in a fixed order: receiver list, rows, delay, address checks, address patches, rendering.
// Every value refused on the way came from an option, so these refusals go through `refuse` with
// status 2; only a failure while rendering or writing gives status 1.
int run_plan_command(const Common& common, const std::string& kind, const PlanArgs& args) {
  if (auto problem = plan_receivers_problem(kind, args)) {
    return refuse(*problem);
  }
  const bool paired = kind == "paired";
  if (!paired && kind != "multicast" && args.receivers.size() != 1) {
    return refuse("--receivers: point-to-point takes exactly one");
  }
  // Without an address the rows keep their builders' placeholders; the addresses are checked
  // and patched once the rows stand.
  Transfer transfer;
  transfer.kind = paired                     ? vantor::exchange::TransferKind::Paired
                  : kind == "point-to-point" ? vantor::exchange::TransferKind::PointToPoint
                                             : vantor::exchange::TransferKind::Multicast;
  transfer.source = args.source;
  transfer.receivers = args.receivers;
  transfer.words = args.words;
  transfer.source_address = args.source_address.value_or(0);
  // The one --receiver-address is used for every receiver. When it is missing, 0 stands in for the
  // memory check below and is not patched into the rows.
  transfer.receiver_addresses.assign(args.receivers.size(), args.receiver_address.value_or(0));
  const Topology topology = Topology::kelvo();
  // A multicast plan is built at the offset; the other kinds are delayed below.
  auto plan =
      plan_transfer_rows(topology, transfer, kind == "multicast" ? args.schedule_offset : 0);
  if (!plan) {
    // When paired_count_note has a note for this error, that note leads the message; otherwise
    // plan_error explains it.
    if (auto note =
            paired_count_note(topology, args.source, args.receivers, args.words, plan.error())) {
      return refuse("--words " + std::to_string(args.words) + ": " + *note + " (" +
                    to_string(plan.error()) + ")");
    }
    return refuse(plan_error(plan.error(), args.schedule_offset));
  }
  // The sender row and every receiver row must be delayed by the same number of cycles, or the
  // receivers would no longer be listening when the words arrive. An offset of 0 leaves the rows
  // as built.
  if (kind != "multicast" && args.schedule_offset != 0) {
    // Returns the exit status of `refuse`, so the calls below can return it directly. Only the
    // range error carries a maximum; both branches open a parenthesis that the last line closes.
    auto offset_error = [&](const char* row, const ExchangeError& e) {
      std::string message = "--schedule-offset " + std::to_string(args.schedule_offset) + ": ";
      if (e.kind() == ExchangeError::Kind::PlanOffsetRange) {
        message += "the " + std::string(row) + " has room for at most " +
                   std::to_string(e.maximum()) +
                   " cycles of delay (524288 per free word after its return) (";
      } else {
        message += std::string(row) + " (";
      }
      return refuse(message + to_string(e) + ")");
    };
    if (auto r = offset_plan(plan->sender, args.schedule_offset); !r) {
      return offset_error("sender row", r.error());
    }
    for (auto& row : plan->receivers) {
      if (auto r = offset_plan(row, args.schedule_offset); !r) {
        return offset_error("receiver row", r.error());
      }
    }
  }
  // The buffers are checked as a phase checks them: each address on its item grid, every
  // buffer inside tile memory. Without an address the row keeps its placeholder.
  if (args.source_address && *args.source_address % (paired ? 8 : 4) != 0) {
    return refuse("--source-address " + hex_text(*args.source_address) +
                  (paired ? " is not a multiple of 8 (a paired source sends 8-byte items)"
                          : " is not a multiple of 4 (the source sends 4-byte words)"));
  }
  if (args.receiver_address && *args.receiver_address % 4 != 0) {
    return refuse("--receiver-address " + hex_text(*args.receiver_address) +
                  " is not a multiple of 4 (the receive pointer counts 4-byte words)");
  }
  // Runs before anything is patched, on the transfer record, in which an address that was not
  // given counts as 0.
  if (auto problem = check_transfer_memory(transfer)) {
    const char* option = problem->buffer.receiver ? "--receiver-address" : "--source-address";
    std::string text = to_string(*problem);
    // This tests whether a receiver index is present, not its value, so receiver 0 takes the
    // branch as well.
    if (problem->buffer.receiver) {
      // The library counts receivers from 0 in the transfer; here they are --receivers entries.
      const std::string from = "receivers[" + std::to_string(*problem->buffer.receiver) + "]";
      // If the library's text does not hold this wording, it is printed unchanged.
      if (auto at = text.find(from); at != std::string::npos) {
        text.replace(at, from.size(),
                     "--receivers[" + std::to_string(*problem->buffer.receiver) + "]");
      }
    }
    // The first address can stand for whichever receiver is at fault because all of them were
    // given the same one.
    return refuse(std::string(option) + " " +
                  hex_text(problem->buffer.receiver ? transfer.receiver_addresses.front()
                                                    : transfer.source_address) +
                  ", --words " + std::to_string(args.words) + ": " + text);
  }
  if (args.source_address) {
    if (auto r = patch_sender_address(plan->sender, *args.source_address); !r) {
      return refuse("--source-address " + hex_text(*args.source_address) + ": " +
                    to_string(r.error()));
    }
  }
  if (args.receiver_address) {
    // Iterates by reference, so the patch changes the plan's own rows, which are rendered below.
    for (auto& row : plan->receivers) {
      if (auto r = patch_receiver_address(row, *args.receiver_address); !r) {
        return refuse("--receiver-address " + hex_text(*args.receiver_address) + ": " +
                      to_string(r.error()));
      }
    }
  }
  // Row i is labelled with `args.receivers[i]`, so the tile numbers are right only as long as the
  // plan keeps its receivers in the order given.
  std::vector<NamedRow> rows;
  rows.push_back({"sender row", args.source, plan->sender});
  for (std::size_t i = 0; i < plan->receivers.size(); ++i) {
    rows.push_back({"receiver row " + std::to_string(i), args.receivers[i], plan->receivers[i]});
  }
  return emit(common, render_plan(kind, rows, common.parsed_format()));
}

}  // namespace

// Sets up every command, parses once and then runs the command that was named. CLI11 writes the
// parsed values into the variables bound below, so they must stay alive until the parse is over;
// they are therefore locals of main rather than of helper functions.
int main(int argc, char** argv) {
  CLI::App app{
      "vantor-exchange: exchange code for the kelvo board.\n"
      "Places transfers in exchange phases, lists and decodes exchange programs, and writes host\n"
      "transfer programs.\n"
      "Exit status: 0 success; 1 an input file that cannot be read or used (a description,\n"
      "programs or words that are malformed or cannot be compiled), an output that cannot be\n"
      "written, or anomalies found by verify; 2 a command line that cannot be run (an unknown\n"
      "command or option, a missing argument, an option value that its command refuses); 3 an\n"
      "internal error (a compiled phase that does not replay clean); 130/143 stopped by\n"
      "SIGINT/SIGTERM."};
  app.set_version_flag("--version", kVersion);
  // Exactly one command is required, which is why all commands can share a single `Common` and the
  // dispatch below can stop at the first match.
  app.require_subcommand(1);
  Common common;

  std::string phase_file;
  auto* phase = app.add_subcommand(
      "phase",
      "Place the transfers of a phase description (JSON) and print every tile's program.\n"
      "Tiles are logical (0..1471). Without FILE, reads standard input when it is piped or\n"
      "redirected, and runs the bundled example phase on a terminal or with --example.");
  phase->add_option("FILE", phase_file, "Phase description, or - for standard input");
  bool use_example = false;
  // Giving both FILE and --example is a parse error, so run_phase_command does not have to choose
  // between them.
  phase->add_flag("--example", use_example, "Run the bundled example phase (reads no input)")
      ->excludes(phase->get_option("FILE"));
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
  std::uint32_t effort = DEFAULT_COMPILE_EFFORT;
  phase
      ->add_option("--effort", effort,
                   "How hard --order optimized looks for a shorter phase: its trials make at "
                   "most N builder searches per transfer (a phase counted as at least 32768 "
                   "transfers) beyond the first trial and the file's order (0: the first trial "
                   "only); the same N gives the same output everywhere")
      ->check(CLI::Range(0u, 1000000u))
      ->capture_default_str();
  // Taken as text here, since the ranges are parsed only after the format is known to be html.
  std::string shown_tiles;
  std::string shown_cycles;
  phase
      ->add_option("--tiles", shown_tiles,
                   "With --format html: draw only tiles A..B (both included) and the transfers "
                   "that touch them")
      ->type_name("A..B");
  phase
      ->add_option("--cycles", shown_cycles,
                   "With --format html: draw only cycles A..B (both included) and the "
                   "transfers that occupy a tile then")
      ->type_name("A..B");
  bool quiet = false;
  bool force_progress = false;
  // The pointer is kept so that --progress can exclude this flag. With neither flag given, the
  // mode is Auto.
  auto* quiet_flag = phase->add_flag(
      "--quiet", quiet, "Show no progress (by default shown on a terminal after a second)");
  phase
      ->add_flag("--progress", force_progress,
                 "Show progress on stderr also when it is not a terminal, from the start")
      ->excludes(quiet_flag);
  add_common(*phase, common, Formats::Phase);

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
  add_common(*verify, common, Formats::Report);

  std::string pattern;
  ExampleOptions example_options;
  auto* example = app.add_subcommand("example", "Write the phase description of a pattern.");
  example->add_option("PATTERN", pattern, "ring, halo, broadcast, gather, all-to-all or paired")
      ->required()
      ->check(CLI::IsMember(example_patterns()));
  example->add_option("--words", example_options.words, "Words per transfer (1..4148)")
      ->capture_default_str();
  // This pointer and the next two are kept for the dispatch, which asks `count()` whether the
  // option was given; the bound value alone cannot tell that from its default.
  auto* senders =
      example->add_option("--senders", example_options.senders, "gather: tiles 1..N send to tile 0")
          ->capture_default_str();
  auto* tiles =
      example->add_option("--tiles", example_options.tiles, "all-to-all: among tiles 0..K-1")
          ->capture_default_str();
  auto* group =
      example->add_option("--group", example_options.group, "broadcast: receivers per multicast")
          ->capture_default_str();
  add_common(*example, common, Formats::None);

  std::string decode_file;
  std::optional<std::uint32_t> base_address;
  auto* decode = app.add_subcommand(
      "decode",
      "Decode instruction words (hex, whitespace separated, # comments) into a timed listing.\n"
      "A word without 0x has 8 digits. A line '# tile ...' or '# program: ...' (as the hex\n"
      "output of phase, plan and host writes them) starts a new program at cycle 0; a line\n"
      "'# data: ...' starts plain data words (host packet words), listed as they are.");
  decode->add_option("FILE", decode_file, "Words to decode, or - for standard input (default)");
  decode->add_option("--base-address", base_address,
                     "Byte address of the first word (a multiple of 4; every word's address "
                     "must stay below 2^32)");
  add_common(*decode, common);

  std::string plan_kind;
  PlanArgs plan_args;
  auto* plan = app.add_subcommand(
      "plan",
      "Print the rows of one transfer on the kelvo board (logical tiles 0..1471); each row up "
      "to its return word.\nWithout --receiver-address a multicast receiver row keeps the "
      "plan's placeholder pointer 0x50000\n(point-to-point and paired rows: 0x0), and without "
      "--source-address the sender row sends from 0x0.");
  plan->add_option("KIND", plan_kind, "multicast, point-to-point or paired")
      ->required()
      ->check(CLI::IsMember({"multicast", "point-to-point", "paired"}));
  plan->add_option("--source", plan_args.source, "Sending logical tile (0..1471)")->required();
  // The delimiter lets one argument hold the whole list: `1,2,3` becomes three tiles. The elements
  // are 16-bit, so 65536 or a negative number already fails in the parser.
  plan->add_option("--receivers", plan_args.receivers,
                   "Receiving logical tiles, each once, not the source (paired: whole pairs, "
                   "without the source's pair)")
      ->required()
      ->delimiter(',');
  plan->add_option("--words", plan_args.words,
                   "Words per receiver: 1..4148 (paired: 64..4148 items of 8 bytes)")
      ->required();
  plan->add_option("--schedule-offset", plan_args.schedule_offset,
                   "Cycles to delay the transfer. multicast: the first word must still be sent "
                   "by cycle 4095 of the row; point-to-point and paired: at most 524288 cycles "
                   "per free word after the row's return")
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
    // --help and --version also arrive here, as exceptions with exit code 0; `app.exit` prints
    // their text and returns 0. Real errors get the tool's own prefix and status 2 instead of
    // CLI11's numbering.
    if (e.get_exit_code() == 0) {
      return app.exit(e);
    }
    std::fprintf(stderr, "vantor-exchange: %s\nRun with --help for more information.\n", e.what());
    return kBadUsage;
  }

  // An empty -o is a slip (an unset variable), not a request for standard output.
  for (auto* command : app.get_subcommands()) {
    // Without arguments get_subcommands gives the commands that were parsed, and the lookup gives
    // null for one without the option. The count is needed because `common.output` is also empty
    // when -o was not used at all.
    auto* option = command->get_option_no_throw("--output");
    if (option != nullptr && option->count() > 0 && common.output.empty()) {
      return refuse("-o: the file name is empty (- writes to standard output)");
    }
  }

  // Nothing the library does throws; this keeps an exhausted allocator or a stray exception from
  // ending the tool with a stack trace.
  try {
    // Switched on before any command runs, so that events from planning and compiling are printed
    // too.
    if (common.log_level == "debug") {
      log::set_debug_output(log::TARGET, true);
      log::set_debug_output(log::DIAGNOSTIC_TARGET, true);
    }
    if (phase->parsed()) {
      TimelinePart part;
      // One pass per option: its name, its text, the largest value allowed and the field to fill.
      // Tiles stop at 1471; for cycles the limit is the largest 32-bit number, so there only the
      // order of the two ends can fail. An option that was not given leaves its field at the
      // default.
      for (const auto& [name, text, limit, range] :
           {std::tuple{"--tiles", &shown_tiles, std::uint32_t{KELVO_TILE_COUNT} - 1, &part.tiles},
            std::tuple{"--cycles", &shown_cycles, std::uint32_t{UINT32_MAX}, &part.cycles}}) {
        if (phase->get_option(name)->count() == 0) {
          continue;
        }
        // Refused rather than ignored, so that nobody takes a full listing for the selected part.
        if (common.parsed_format() != Format::Html) {
          return refuse(std::string(name) + " applies to --format html (the timeline page)");
        }
        auto parsed = parse_range(name, *text, limit);
        if (!parsed) {
          return refuse(parsed.error());
        }
        *range = *parsed;
      }
      // Installed only on this path, just before the long work; the other commands keep the signal
      // actions they were started with.
      install_interrupt_handlers();
      return run_phase_command(common, phase_file, use_example, reference_search, !no_verify, order,
                               quiet            ? ProgressMode::Quiet
                               : force_progress ? ProgressMode::Forced
                                                : ProgressMode::Auto,
                               part, effort);
    }
    if (verify->parsed()) {
      return run_verify_command(common, verify_phase_file, verify_programs_file);
    }
    if (example->parsed()) {
      // An option that the pattern does not read is an error, not ignored.
      const std::vector<std::pair<CLI::Option*, std::string>> specific = {
          {senders, "gather"}, {tiles, "all-to-all"}, {group, "broadcast"}};
      for (const auto& [option, owner] : specific) {
        // Being given is what counts, not the value: `ring --group N` is refused even when N
        // equals the default.
        if (option->count() > 0 && pattern != owner) {
          std::fprintf(stderr, "vantor-exchange: %s applies only to the %s pattern, not to %s\n",
                       option->get_name().c_str(), owner.c_str(), pattern.c_str());
          return kBadUsage;
        }
      }
      auto description = make_example(pattern, example_options);
      if (!description) {
        return refuse(description.error());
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
      // The sub-command's inputs are option values, so an error from the library is treated as bad
      // usage and not as bad input.
      auto blocks = run_host_command(host_args);
      if (!blocks) {
        return refuse(blocks.error());
      }
      return emit(common, render_blocks("host", *blocks, common.parsed_format()));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vantor-exchange: internal error: %s\n", e.what());
    return kInternalError;
  }
  // Ends the function for the case that no command matched; with one command required, the parse
  // fails before this point is reached.
  return kBadUsage;
}
