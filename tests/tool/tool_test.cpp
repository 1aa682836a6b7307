// Guards the tool's reading of phase descriptions (errors name the JSON path), the patterns it
// writes, word parsing, atomic output and byte-identical results for identical input.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <tuple>

#include "bundled_phase.hpp"
#include "examples.hpp"
#include "io.hpp"
#include "json_writer.hpp"
#include "paired_counts.hpp"
#include "phase_file.hpp"
#include "render.hpp"
#include "run_phase.hpp"

namespace vantor::exchange::description {
namespace {

// The fields are pasted in as raw text, unparsed, between the opening of a phase and its closing
// brackets. Malformed values and repeated keys therefore reach `parse_phase` exactly as a row
// spells them, which is why the duplicate-key rows call this directly.
std::string transfer(const std::string& fields) {
  return R"({"board":"kelvo","transfers":[{)" + fields + "}]}";
}

// A phase of one valid multicast (8 words from tile 0 to tile 1) with the given fields replaced
// by, or added as, raw JSON text, so that each row of a table shows only what it breaks.
std::string with(std::initializer_list<std::pair<std::string_view, std::string_view>> changes) {
  // The values are raw JSON, so a string carries its own quotes: `"multicast"` with them, `8`
  // without. A vector rather than a map keeps the keys in this order in the text.
  std::vector<std::pair<std::string_view, std::string_view>> fields = {
      {"kind", R"("multicast")"}, {"source", "0"},          {"receivers", "[1]"}, {"words", "8"},
      {"source_address", "0"},    {"receiver_address", "0"}};
  for (const auto& change : changes) {
    // A key already in the list is replaced in place and a new one, such as `name`, goes at the
    // end. The result thus holds each key once, and a row made here cannot fail as a duplicate
    // key.
    auto it = std::find_if(fields.begin(), fields.end(),
                           [&](const auto& field) { return field.first == change.first; });
    if (it == fields.end()) {
      fields.push_back(change);
    } else {
      it->second = change.second;
    }
  }
  std::string text;
  for (const auto& [key, value] : fields) {
    // The first field opens with a quote alone and each later one with a comma before it, giving
    // `"kind":"multicast","source":0` and so on without a trailing comma.
    text += (text.empty() ? "\"" : ",\"") + std::string(key) + "\":" + std::string(value);
  }
  return transfer(text);
}

// Both spellings are mixed on purpose, even inside one list: `"0x10"` reads as 16, and the plain
// 393472 is 0x60100, next to `"0x60000"` for the first receiver. The two addresses belong to
// receivers 2 and 3 in that order.
TEST(PhaseDescription, ReadsNumbersAsIntegersOrHexStrings) {
  auto phase =
      parse_phase(transfer(R"("kind":"paired","name":"x","source":"0x10","receivers":[2,3],)"
                           R"("words":64,"source_address":"0x50000",)"
                           R"("receiver_address":["0x60000",393472],"not_before":7)"),
                  "f");
  ASSERT_TRUE(phase) << phase.error();
  // An ASSERT, because the next line indexes the first transfer and must not run on an empty list.
  ASSERT_EQ(phase->transfers.size(), 1u);
  const Transfer t = phase->transfers[0].record();
  EXPECT_EQ(t.kind, TransferKind::Paired);
  EXPECT_EQ(t.name, "x");
  EXPECT_EQ(t.source, 16);
  EXPECT_EQ(t.receivers, (std::vector<std::uint16_t>{2, 3}));
  EXPECT_EQ(t.receiver_addresses, (std::vector<std::uint32_t>{0x60000, 0x60100}));
  EXPECT_EQ(t.not_before, 7u);
}

// `after` is written by name where the name picks out one transfer and by index where it does
// not (a shared name, or none), and reads back to the same phase.
TEST(PhaseDescription, WritesAfterByNameOnlyWhereTheNameIsUnique) {
  // Ends in a comma so that each transfer below can add its name and tiles after it. By index the
  // five transfers are 0 and 1, both named `a`, 2 named `b`, 3 without a name, and 4, which waits
  // for 0, 2 and 3.
  const std::string common = R"("kind":"multicast","words":8,"source_address":"0x50000",)"
                             R"("receiver_address":"0x60000",)";
  const std::string text = R"({"board":"kelvo","transfers":[)"
                           "{" +
                           common +
                           R"("name":"a","source":0,"receivers":[1]},)"
                           "{" +
                           common +
                           R"("name":"a","source":2,"receivers":[3]},)"
                           "{" +
                           common +
                           R"("name":"b","source":4,"receivers":[5]},)"
                           "{" +
                           common +
                           R"("source":6,"receivers":[7]},)"
                           "{" +
                           common + R"("source":8,"receivers":[9],"after":[0,2,3]}]})";
  auto phase = parse_phase(text, "f");
  ASSERT_TRUE(phase) << phase.error();
  const std::string written = write_phase(*phase);
  // Transfer 0 shares the name `a` with transfer 1, so it stays a number; 2 is the one `b` and is
  // written by name; 3 has no name to write. The order of the list is kept.
  EXPECT_NE(written.find(R"("after":[0,"b",3])"), std::string::npos) << written;
  auto reread = parse_phase(written, "f");
  ASSERT_TRUE(reread) << reread.error();
  // Comparing whole phases also proves that `"b"` was resolved back to index 2, since the first
  // phase was read from numbers alone.
  EXPECT_EQ(*reread, *phase);
}

TEST(PhaseDescription, ErrorsNameTheFileAndPath) {
  // Each row is an input and its complete message. Positions are line and column counted from 1:
  // in the second row the third line is two spaces, `"transfers":`, a space and `[`, 16 characters
  // in all, so the stray brace is at 3:17. Rows for paired transfers also set `words` to 64 where
  // the count is not the point, because the default of 8 lies outside 64..4148 and would break a
  // second rule.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"",
       "f:1:1: syntax error while parsing value - unexpected end of input; expected '[', "
       "'{', or a literal"},
      {"{\n  \"board\": \"kelvo\",\n  \"transfers\": [}",
       "f:3:17: syntax error while parsing value - unexpected '}'; expected '[', '{', or a "
       "literal"},
      {"[]", "f: (top level): expected an object with \"board\" and \"transfers\", found an array"},
      {R"({"board":"other","transfers":[]})",
       "f: board: expected \"kelvo\", the only supported board, found \"other\""},
      {R"({"board":"kelvo"})", "f: (top level): missing key \"transfers\""},
      {R"({"board":"kelvo","transfers":[],"x":1})", "f: (top level): unknown key \"x\""},
      {R"({"board":"kelvo","transfers":[1]})",
       "f: transfers[0]: expected an object, found an integer"},
      // A key given twice is refused, not resolved silently by keeping the last value.
      {transfer(R"("words":8,"words":9)"), "f: transfers[0]: duplicate key \"words\""},
      {R"({"board":"kelvo","board":"kelvo","transfers":[]})",
       "f: (top level): duplicate key \"board\""},
      {with({{"words", "-1"}}),
       "f: transfers[0].words: -1 is negative (expected a non-negative integer or a hex string)"},
      {with({{"words", "1.5"}}),
       "f: transfers[0].words: 1.5 is not a whole non-negative number (expected an integer or a "
       "hex string)"},
      // null is a value of the wrong type, not a missing key.
      // A literal with a fraction or an exponent is not an integer, even when its value is whole.
      {with({{"words", "64.0"}}),
       "f: transfers[0].words: 64.0 is not an integer (expected an integer such as 64 or a hex "
       "string)"},
      {with({{"source", "1e2"}}),
       "f: transfers[0].source: 1e2 is not an integer (expected an integer such as 100 or a hex "
       "string)"},
      // The reader checks each transfer as it goes, yet a later syntax error or duplicate key
      // still wins over an earlier bad transfer, as does a problem of the top level.
      {R"({"board":"kelvo","transfers":[{"kind":"x"},{"kind":"multicast"})",
       "f:1:64: syntax error while parsing array - unexpected end of input; expected ']'"},
      {R"({"board":"kelvo","transfers":[{"kind":"x"},{"a":[{"k":1,"k":2}]}]})",
       "f: transfers[1].a[0]: duplicate key \"k\""},
      {R"({"transfers":[{"kind":"x"}],"board":"other"})",
       "f: board: expected \"kelvo\", the only supported board, found \"other\""},
      {R"({"board":"kelvo","transfers":[7,{"kind":"x"}],"extra":{}})",
       "f: (top level): unknown key \"extra\""},
      // A duplicate among many keys of one object is found too.
      {transfer(R"("k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,)"
                R"("k10":0,"k11":1,"k12":2,"k13":3,"k14":4,"k15":5,"k16":6,"k17":7,"k3":0)"),
       "f: transfers[0]: duplicate key \"k3\""},
      {transfer(R"("k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,)"
                R"("k10":0,"k11":1,"k12":2,"k13":3,"k14":4,"k15":5,"k16":6,"k17":{"a":1,"a":2})"),
       "f: transfers[0].k17: duplicate key \"a\""},
      {transfer(R"("k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,)"
                R"("k10":0,"k11":1,"k12":2,"k13":3,"k14":4,"k15":5,"k16":6,"k17":{"a":1})"),
       "f: transfers[0]: unknown key \"k0\""},
      {with({{"words", "null"}}),
       "f: transfers[0].words: expected a non-negative integer or a hex string, found null"},
      // Too large is out of range whatever the spelling: 2^64 - 1, 2^64, 40 hex digits.
      {with({{"words", "18446744073709551615"}}),
       "f: transfers[0].words: 18446744073709551615 is out of range (at most 4294967295)"},
      {with({{"words", "18446744073709551616"}}),
       "f: transfers[0].words: 18446744073709551616 is out of range (at most 4294967295)"},
      {with({{"source_address", R"("0xffffffffffffffffffffffffffffffffffffffff")"}}),
       "f: transfers[0].source_address: \"0xffffffffffffffffffffffffffffffffffffffff\" is out "
       "of range (at most 4294967295)"},
      {with({{"source_address", R"("0x100000000")"}}),
       "f: transfers[0].source_address: \"0x100000000\" is out of range (at most 4294967295)"},
      // Addresses name the buffer and the rule.
      {with({{"source_address", "4294967295"}}),
       "f: transfers[0].source_address: 0xffffffff is not a multiple of 4 (the source sends "
       "4-byte words)"},
      {with({{"kind", R"("paired")"},
             {"receivers", "[2,3]"},
             {"words", "64"},
             {"source_address", R"("0x50004")"}}),
       "f: transfers[0].source_address: 0x50004 is not a multiple of 8 (a paired source sends "
       "8-byte items)"},
      {with({{"receivers", "[1,2]"}, {"receiver_address", R"([0,"0x60002"])"}}),
       "f: transfers[0].receiver_address[1]: 0x60002 is not a multiple of 4 (the receive "
       "pointer counts 4-byte words)"},
      // Receiver lists say which receiver breaks which rule.
      {with({{"source", "7"}, {"receivers", "[1,7]"}}),
       "f: transfers[0].receivers[1]: tile 7 is the source"},
      {with({{"source", "7"}, {"receivers", "[]"}}), "f: transfers[0].receivers: no receivers"},
      {with({{"kind", R"("paired")"}, {"receivers", "[2,46]"}, {"words", "64"}}),
       "f: transfers[0].receivers[0]: tile 2 comes without its pair tile 3 (paired receivers are "
       "whole pairs)"},
      {with({{"kind", R"("paired")"}, {"receivers", "[1,2,3,4]"}, {"words", "64"}}),
       "f: transfers[0].receivers[0]: tile 1 is the source's pair tile (reserved while it sends)"},
      {with({{"kind", R"("paired")"}, {"receivers", "[2,3]"}, {"words", "63"}}),
       "f: transfers[0].words: 63 is outside 64..4148 (paired items)"},
      {with({{"words", R"("0x")"}}),
       "f: transfers[0].words: expected a hex string such as \"0x50000\", found \"0x\""},
      {with({{"words", "4294967296"}}),
       "f: transfers[0].words: 4294967296 is out of range (at most 4294967295)"},
      {with({{"kind", R"("point_to_point")"}, {"receivers", "[1,2]"}}),
       "f: transfers[0].receivers: a point_to_point transfer takes exactly one receiver, found 2"},
      {with({{"kind", "7"}}),
       "f: transfers[0].kind: expected one of \"multicast\", \"paired\", \"point_to_point\", "
       "found an integer"},
      {with({{"name", "3"}}), "f: transfers[0].name: expected a string, found an integer"},
      // An empty name would show as `()` in every message and listing.
      {with({{"name", R"("")"}}),
       "f: transfers[0].name: empty (leave the key out for a transfer without a name)"},
      {"1e99999", "f: number overflow parsing '1e99999'"},
      // Quoted input is escaped: every message stays on one line.
      {R"({"board":"kelvo","tr\nsfers":[]})", "f: (top level): unknown key \"tr\\nsfers\""},
      // Half a character quoted by the parser is escaped; a whole one stays as it is.
      {"{\"board\":\"kelvo\",\"transfers\":[],\"\xc3\xa9\xe2\x82\":1}",
       "f:1:38: syntax error while parsing object key - invalid string: ill-formed UTF-8 byte; "
       "last read: '\"\xc3\xa9\\xe2\\x82\"'; expected string literal"},
      {with({{"kind", R"("a\u0001b")"}}),
       "f: transfers[0].kind: unknown kind \"a\\x01b\" (expected \"multicast\", \"paired\" or "
       "\"point_to_point\")"},
  };
  // The label `f` passed here is the prefix of each expected message. The first assertion stops
  // the test when a bad input is accepted, because `error()` may not be read from a result that
  // holds a value.
  for (const auto& [text, message] : rows) {
    auto phase = parse_phase(text, "f");
    ASSERT_FALSE(phase) << text;
    EXPECT_EQ(phase.error(), message) << text;
  }
}

// The schema of phase descriptions and the reader accept the same tiles and word counts, in
// both spellings (integers and hex strings).
TEST(PhaseDescription, SchemaAndReaderAgree) {
  // Read from the source tree, not from a copy in the test, so a change to the schema's limits
  // alone makes this test fail until the reader follows.
  std::ifstream in(std::string(VANTOR_SOURCE_DIR) + "/docs/phase.schema.json");
  const auto schema = nlohmann::json::parse(in);
  // Relies on the order of the two `oneOf` forms in the schema: the first describes integers by
  // `minimum` and `maximum`, the second hex strings by `pattern`. Swapping them there breaks the
  // lookups here.
  auto schema_accepts = [&](const char* def, std::uint32_t value, bool as_hex) {
    const auto& forms = schema["$defs"][def]["oneOf"];
    if (as_hex) {
      char text[16];
      // A 32-bit value takes at most eight hex digits, so with `0x` and the terminator the text
      // needs 11 of the 16 bytes.
      std::snprintf(text, sizeof text, "0x%x", value);
      // The whole spelling has to match the pattern; a match on part of it does not count as
      // accepted.
      return std::regex_match(text, std::regex(forms[1]["pattern"].get<std::string>()));
    }
    // Both ends are inclusive, as `minimum` and `maximum` are in JSON Schema.
    return value >= forms[0]["minimum"].get<std::uint32_t>() &&
           value <= forms[0]["maximum"].get<std::uint32_t>();
  };
  // Gives the value as it stands in the phase text. The hex form includes the JSON quotes, so 64
  // becomes either `64` or `"0x40"`. The longest result, ten characters between two quotes, fits
  // the buffer with its terminator.
  auto number = [](std::uint32_t value, bool as_hex) {
    char text[16];
    std::snprintf(text, sizeof text, as_hex ? "\"0x%x\"" : "%u", value);
    return std::string(text);
  };
  for (bool as_hex : {false, true}) {
    // The values lie at and around the limits. Tile 1 is left out for a reason: it is the receiver
    // below, and the reader refuses a source among its own receivers, a rule that the schema's
    // definition of a single tile cannot express. Adding it would report a disagreement that is
    // not about the range.
    for (std::uint32_t tile : {0u, 2u, 1471u, 1472u, 0x5c0u, 0xfffu, 65536u}) {
      const auto phase =
          parse_phase(transfer(R"("kind":"multicast","source":)" + number(tile, as_hex) +
                               R"(,"receivers":[1],"words":8,"source_address":0,)"
                               R"("receiver_address":0)"),
                      "f");
      EXPECT_EQ(phase.has_value(), schema_accepts("tile", tile, as_hex)) << tile;
    }
    // The kind is multicast because a paired transfer has a narrower range, 64..4148: with that
    // kind the reader would refuse a count of 1 for a rule of the kind and not for the general
    // limit.
    for (std::uint32_t words : {0u, 1u, 64u, 4148u, 4149u, 0x10000u}) {
      const auto phase = parse_phase(
          transfer(R"("kind":"multicast","source":0,"receivers":[1],"words":)" +
                   number(words, as_hex) + R"(,"source_address":0,"receiver_address":0)"),
          "f");
      EXPECT_EQ(phase.has_value(), schema_accepts("words", words, as_hex)) << words;
    }
  }
}

TEST(Examples, PatternsHaveTheirSizesAndContinueEveryReceiveBuffer) {
  // The numbers of transfers each pattern has with default options. A change to a default or to
  // the way a pattern is laid out shows up here first.
  const std::vector<std::pair<std::string, std::size_t>> sizes = {
      {"ring", 1472}, {"halo", 5888}, {"broadcast", 184}, {"gather", 256}, {"paired", 736}};
  for (const auto& [pattern, count] : sizes) {
    auto phase = make_example(pattern, {});
    ASSERT_TRUE(phase) << pattern;
    EXPECT_EQ(phase->transfers.size(), count) << pattern;
    // Receive buffers are back to back per receiver, in file order.
    std::map<std::uint16_t, std::uint32_t> next;
    // The file order matters: the expected address of a buffer depends on the sizes of the earlier
    // ones at the same receiver, so this walk must visit the transfers in the order in which the
    // addresses were given out.
    for (const auto& t : phase->transfers) {
      for (std::size_t i = 0; i < t.receivers.size(); ++i) {
        // `try_emplace` inserts 0x60000 the first time a receiver is met and otherwise returns the
        // entry already there, so `it->second` is the address at which this receiver's next buffer
        // has to begin.
        auto [it, fresh] = next.try_emplace(t.receivers[i], 0x60000);
        EXPECT_EQ(t.receiver_addresses[i], it->second) << pattern;
        // A paired count is in items of 8 bytes, the others in words of 4. A buffer of 8 words at
        // 0x60000 puts the next one at 0x60020; one of 64 paired items puts it at 0x60200.
        it->second += t.words * (t.kind == TransferKind::Paired ? 8 : 4);
      }
    }
    // What `example` writes, `phase` reads back unchanged.
    auto reread = parse_phase(write_phase(*phase), "example");
    ASSERT_TRUE(reread) << reread.error();
    EXPECT_EQ(*reread, *phase) << pattern;
  }
  // One options object serves the three checks that follow and keeps what was set before, so the
  // later calls still have `tiles` at 64.
  ExampleOptions options;
  options.tiles = 64;
  // Each of 64 tiles sends to the 63 others: 64 * 63 = 4032 transfers.
  EXPECT_EQ(make_example("all-to-all", options)->transfers.size(), 4032u);
  options.words = 4148;
  options.senders = 1024;
  // The count of 4148 is itself allowed, as the range in the message below shows; it is the
  // combination with 1024 senders that is refused.
  EXPECT_FALSE(make_example("gather", options));
  options.words = 0;
  // A bad option is reported under its command-line name, not under a JSON path, since no phase
  // file has been read at this point.
  EXPECT_EQ(make_example("ring", options).error(), "--words: 0 is outside 1..4148");
}

// `example paired` writes only counts that every receiver pair can take, and says which fail.
TEST(Examples, PairedWritesOnlyCountsThatCompile) {
  ExampleOptions options;
  options.words = 87;
  // The message narrows the problem in steps: the transfer that fails (tile 32 to 34 and 35), the
  // refused counts around the one asked for, the neighbours which these receivers can take, and
  // last the nearest counts that suit all transfers of the pattern. The two answers agree here but
  // come from different questions.
  EXPECT_EQ(make_example("paired", options).error(),
            "--words 87: tile 32 -> 34, 35: counts 85, 87 cannot be encoded for these receivers "
            "(two receive controls would change on one cycle); 86 and 88 can; the nearest "
            "counts the whole pattern can take: 86 and 88");
  // Starts at 64, the smallest paired count, and runs over 87, so both outcomes are met: a refusal
  // and counts that must compile.
  for (std::uint32_t words = 64; words <= 100; ++words) {
    options.words = words;
    auto phase = make_example("paired", options);
    // A refused count is passed over; what is tested is the other direction, that a pattern which
    // was written can be compiled.
    if (!phase) {
      continue;
    }
    RunOptions run;
    // The transfers are placed as the file lists them, so the outcome says something about the
    // counts and not about a search for a better order.
    run.order = CompileOrder::Given;
    EXPECT_TRUE(run_phase(*phase, run)) << words;
  }
}

TEST(Io, ParsesWordsWithCommentsAndNamesBadTokens) {
  // One text holds the forms that may be mixed: a word with `0x`, one without, a comma after a
  // word, a blank line, and a comment whose `0xzz` would be an error if it were read as a word.
  auto words = parse_words("0x41800003 43a00000,  # comment 0xzz\n\n  7fe00001\n", "w");
  ASSERT_TRUE(words);
  EXPECT_EQ(*words, (std::vector<std::uint32_t>{0x41800003, 0x43a00000, 0x7fe00001}));
  // Lines are counted from 1 and the token is quoted as it was written, so the third line is
  // reported even though the two before it were good.
  EXPECT_EQ(parse_words("0x1\n0x2\nxyz\n", "w").error(), "w:3: 'xyz' is not a hex word");
  // A word without 0x has the 8 digits of every listing: one lost in copying is not a new word.
  EXPECT_EQ(parse_words("41800003\n4180003\n", "w").error(),
            "w:2: '4180003' has 7 digits: a word without 0x is written with 8 hex digits "
            "(0x4180003 for the number)");
  // A prefix without digits is no number and is not read as zero.
  EXPECT_EQ(parse_words("0x", "w").error(), "w:1: '0x' is not a hex word");
  // Nine digits without a prefix break two rules, the eight-digit form and the 32-bit limit; the
  // limit is what is reported, since 0x100000000 is one more than the largest word.
  EXPECT_EQ(parse_words("100000000", "w").error(),
            "w:1: '100000000' does not fit in 32 bits (at most ffffffff)");
  // Forty digits would overflow 64 bits as well. The token must be refused and quoted in full, not
  // cut down to its low bits.
  EXPECT_EQ(parse_words("0x" + std::string(40, 'f'), "w").error(),
            "w:1: '0x" + std::string(40, 'f') + "' does not fit in 32 bits (at most ffffffff)");
}

// Section lines: `# tile` and `# program:` open programs, `# data:` plain words; other comments
// and comments after words open nothing.
TEST(Io, SectionLinesOpenProgramsAndData) {
  // Three lines open a section. The note between the first two neither ends the program nor adds
  // to it, and the `# data:` that follows a word on its line is an ordinary comment, so the zero
  // after it still belongs to the packet words.
  auto sections = parse_word_sections(
      "# program: sender row (tile 0)\n41800003 43a00000\n# a note\n"
      "# data: packet words (2 words)\n00000102 # data: not a section\n00000000\n"
      "# tile 5: 1 words\n43a00000\n",
      "w");
  ASSERT_TRUE(sections) << sections.error();
  ASSERT_EQ(sections->size(), 3u);
  // The title is the text of the line after the `# `, kept whole with its prefix, so a caller can
  // write the same heading again or take the tile from it.
  EXPECT_EQ((*sections)[0].title, "program: sender row (tile 0)");
  EXPECT_FALSE((*sections)[0].data);
  EXPECT_EQ((*sections)[0].words.size(), 2u);
  EXPECT_EQ((*sections)[1].title, "data: packet words (2 words)");
  EXPECT_TRUE((*sections)[1].data);
  EXPECT_EQ((*sections)[1].words, (std::vector<std::uint32_t>{0x102, 0}));
  EXPECT_EQ((*sections)[2].title, "tile 5: 1 words");
  // A `# tile` heading counts as a program, like `# program:`, though its title carries neither
  // word.
  EXPECT_FALSE((*sections)[2].data);
}

TEST(Io, OutputIsReplacedAtomicallyAndNothingIsLeftOnFailure) {
  const auto dir =
      std::filesystem::temp_directory_path() /
      ("vantor-io-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  // The directory name depends only on the random seed, which can be the same in two runs, and a
  // failed ASSERT returns before the clean-up at the end. Leftovers from such a run would spoil
  // the count of entries below.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto file = dir / "out.txt";
  ASSERT_TRUE(write_output(file.string(), "first\n"));
  // The file exists by now, so this write takes the path that replaces an old file; the content
  // read below shows that it neither appends nor keeps the first text.
  ASSERT_TRUE(write_output(file.string(), "second\n"));
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "second\n");
  // The parent directory does not exist. The write has to fail and not create it; a directory made
  // on the way would also be seen by the count below.
  EXPECT_FALSE(write_output((dir / "missing" / "out.txt").string(), "x"));
  // Counts the names directly in the directory: `out.txt` alone may remain after two successful
  // writes and one failed one.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u) << "a temporary file was left behind";
  std::filesystem::remove_all(dir);
}

// A produced output reaches a regular file whole, in the pieces it was made in; a producer that
// fails after its first piece leaves the old file as it was and no temporary, and its own
// message is the error.
TEST(Io, ProducedOutputIsWrittenAsMadeAndNothingOnFailure) {
  const auto dir =
      std::filesystem::temp_directory_path() /
      ("vantor-io-produced-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  // As in the test above, an earlier run that stopped at an ASSERT may have left files here, and
  // the final count of entries needs an empty start.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto file = dir / "out.txt";
  // Opens the path anew on each call. A stream kept open across a replacement could go on reading
  // the old file and hide the change.
  const auto read = [&] {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  // Shows the contract of a producer: it calls `write` once per piece, in order, and hands back
  // the first write error at once, so that a failed write ends the production and its reason
  // reaches the caller.
  const OutputProducer pieces = [](const OutputWrite& write) -> std::expected<void, std::string> {
    for (const char* piece : {"one ", "two ", "three\n"}) {
      if (auto written = write(piece); !written) {
        return written;
      }
    }
    return {};
  };
  ASSERT_TRUE(write_output(file.string(), pieces));
  EXPECT_EQ(read(), "one two three\n");
  // Fails on its own account after a piece has already been accepted, the case in which a direct
  // write to the target would leave `partial` in it.
  const OutputProducer failing = [](const OutputWrite& write) -> std::expected<void, std::string> {
    if (auto written = write("partial"); !written) {
      return written;
    }
    return std::unexpected(std::string("tile 3: cannot be decoded"));
  };
  const auto refused = write_output(file.string(), failing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "tile 3: cannot be decoded");
  // The same text as before the failed call: the accepted piece never became visible under the
  // target's name.
  EXPECT_EQ(read(), "one two three\n");
  // Here the producer itself is sound and the target is at fault, so the message has to come from
  // the writer. Its beginning alone is compared, which leaves the rest of the wording free.
  const auto missing = write_output((dir / "missing" / "out.txt").string(), pieces);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("cannot write ")) << missing.error();
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u) << "a temporary file was left behind";
  std::filesystem::remove_all(dir);
}

// Rendered in small pieces, every format gives the text rendered whole.
TEST(Render, PhaseRenderedInPiecesIsTheWholeText) {
  auto phase = parse_phase(BUNDLED_PHASE, "bundled");
  ASSERT_TRUE(phase);
  auto outcome = run_phase(*phase);
  ASSERT_TRUE(outcome) << outcome.error();
  for (const Format format : {Format::Text, Format::Json, Format::Hex, Format::Html}) {
    SCOPED_TRACE(static_cast<int>(format));
    const auto whole = render_phase(*phase, *outcome, format);
    ASSERT_TRUE(whole) << whole.error();
    std::string joined;
    std::size_t pieces = 0;
    // The sink copies each piece into `joined` during the call, so it does not depend on the text
    // behind the view living any longer. The 256 at the end is the small piece size that forces
    // the output to be split.
    auto rendered = render_phase_to(
        *phase, *outcome, format, {},
        [&](std::string_view piece) -> std::expected<void, std::string> {
          joined.append(piece);
          ++pieces;
          return {};
        },
        256);
    ASSERT_TRUE(rendered) << rendered.error();
    EXPECT_EQ(joined, *whole);
    // The text, JSON and hex forms must arrive in at least two pieces, otherwise the comparison
    // above would prove nothing about splitting. For the page a single piece is enough.
    EXPECT_GT(pieces, format == Format::Html ? 0u : 1u);
  }
}

TEST(RunPhase, SameInputGivesByteIdenticalOutput) {
  auto phase = parse_phase(BUNDLED_PHASE, "bundled");
  ASSERT_TRUE(phase);
  for (Format format : {Format::Text, Format::Json, Format::Hex, Format::Html, Format::Trace}) {
    // The phase is compiled twice for each format, not compiled once and rendered twice, so a
    // result that varies between runs is caught whether it arises in the placement or in the
    // rendering.
    auto first = run_phase(*phase);
    auto second = run_phase(*phase);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(render_phase(*phase, *first, format), render_phase(*phase, *second, format));
  }
}

// Every example in file order gives the words of the builder's own chain: each transfer planned,
// placed at its earliest offset in turn, then the phase finished.
TEST(RunPhase, GivenOrderGivesTheBuildersChainOnEveryExample) {
  const Topology topology = Topology::kelvo();
  ExampleOptions options;
  // These two options keep the larger patterns small: with 12 tiles, all-to-all comes to 12 * 11 =
  // 132 transfers.
  options.senders = 64;
  options.tiles = 12;
  for (std::string_view pattern : example_patterns()) {
    auto phase = make_example(pattern, options);
    ASSERT_TRUE(phase) << phase.error();
    // A new builder for each pattern, since it gathers the placed transfers and the earliest
    // offset it reports depends on them.
    PhaseProgramBuilder builder(KELVO_TILE_COUNT);
    for (const TransferView t : phase->transfers) {
      auto plan = plan_transfer(topology, t);
      auto reserved = reserved_tiles(topology, t);
      ASSERT_TRUE(plan && reserved);
      // The offset is asked for and used within the same step, before the next transfer is looked
      // at. Asking for all offsets first would ignore the transfers placed in between.
      // `not_before` is passed in so that the builder's answer respects it.
      auto offset = builder.earliest_transfer_offset(t.source, *reserved, t.receivers, *plan,
                                                     t.words, t.not_before);
      ASSERT_TRUE(offset);
      ASSERT_TRUE(
          builder.append_transfer_at(t.source, *reserved, t.receivers, *plan, *offset, t.words));
    }
    // `finish` is called on an rvalue and uses the builder up; nothing may be appended to it
    // afterwards.
    auto expected = std::move(builder).finish();
    ASSERT_TRUE(expected);
    RunOptions given;
    given.order = CompileOrder::Given;
    auto outcome = run_phase(*phase, given);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->programs, *expected) << pattern;
    // Options left at their defaults, in contrast to the given order above. Together the two
    // checks below demand lower bound <= optimized cycles <= cycles in file order, so optimizing
    // may gain nothing but must not make a phase longer.
    RunOptions optimized;
    auto better = run_phase(*phase, optimized);
    ASSERT_TRUE(better) << better.error();
    EXPECT_LE(better->programs.event_cycles, expected->event_cycles) << pattern;
    EXPECT_LE(better->lower_bound, better->programs.event_cycles) << pattern;
  }
}

// The hex of `plan` and `host` marks each row and block, so that reading it back gives the rows
// as separate programs and the packet words as data, exactly as they were written.
TEST(Render, PlanAndHostHexReadBackAsTheyWereWritten) {
  const Topology topology = Topology::kelvo();
  const std::vector<std::uint16_t> receivers = {5, 736};
  auto plan = topology.multicast(0, receivers, 64, 0);
  ASSERT_TRUE(plan);
  // Each entry is a title, the tile it runs on and the row of words; the first two are what the
  // section heading is made from, as the check of `sender row (tile 0)` below shows.
  std::vector<NamedRow> rows = {{"sender row", 0, plan->sender},
                                {"receiver row 0", 5, plan->receivers[0]},
                                {"receiver row 1", 736, plan->receivers[1]}};
  auto hex = render_plan("multicast", rows, Format::Hex);
  ASSERT_TRUE(hex);
  auto sections = parse_word_sections(*hex, "plan");
  ASSERT_TRUE(sections) << sections.error();
  // Has to hold before the loop, which uses one index for both lists.
  ASSERT_EQ(sections->size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // A row up to its return word; the zero padding after it is not written.
    const auto& row = rows[i].row;
    // Finds where the row's program stops. The assertion after it is needed because `end + 1`
    // below, which takes the return word in, would run past the row if no return word were found.
    const auto end = std::find(row.begin(), row.end(), RETURN_INSTRUCTION);
    ASSERT_NE(end, row.end());
    EXPECT_EQ((*sections)[i].words, std::vector<std::uint32_t>(row.begin(), end + 1));
    EXPECT_FALSE((*sections)[i].data);
  }
  EXPECT_EQ((*sections)[0].title, "program: sender row (tile 0)");

  // The last member of a block decides its heading: true gives `# program:` and false `# data:`,
  // and the reader uses that to tell instructions from plain words.
  const std::vector<WordBlock> blocks = {{"program", {0x41800003, 0x43a00000}, true},
                                         {"packet words", {0x102, 0x0}, false}};
  auto host = render_blocks("host", blocks, Format::Hex);
  ASSERT_TRUE(host);
  // Words are padded to eight digits, 0x102 as 00000102. This is more than looks: `parse_words`
  // refuses a shorter word without `0x`, so unpadded output could not be read back.
  EXPECT_EQ(*host,
            "# program: program (2 words)\n41800003\n43a00000\n"
            "# data: packet words (2 words)\n00000102\n00000000\n");
  auto read = parse_word_sections(*host, "host");
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 2u);
  EXPECT_FALSE((*read)[0].data);
  EXPECT_TRUE((*read)[1].data);
  EXPECT_EQ((*read)[1].words, blocks[1].words);
  // Decoded, the data is listed word by word, not as instructions.
  std::vector<DecodedSection> decoded = {
      {(*read)[0].title, (*read)[0].words, *diagnose_plan_program((*read)[0].words, std::nullopt),
       false},
      {(*read)[1].title, (*read)[1].words, {}, true}};
  // The data section is given an empty diagnostic and the flag true, so the listing shows an index
  // and the word in place of cycles and instructions.
  const std::string listing = render_decoded(decoded, Format::Text);
  EXPECT_NE(listing.find("# data: packet words (2 words)\n    0  00000102\n    1  00000000\n"
                         "# 2 words of data\n"),
            std::string::npos)
      << listing;
  // Closes the circle: written as hex, split into sections, decoded and written as hex again, the
  // text is the same to the byte.
  EXPECT_EQ(render_decoded(decoded, Format::Hex), *host);
}

// The phase's hex output, decoded, gives every tile's program from cycle 0 (not one timeline
// running on past each return), and the JSON of the decode carries the listing's content.
TEST(Render, HexRoundTripAndJsonCarryTheListing) {
  auto phase = parse_phase(BUNDLED_PHASE, "bundled");
  ASSERT_TRUE(phase);
  auto outcome = run_phase(*phase);
  ASSERT_TRUE(outcome);
  auto hex = render_phase(*phase, *outcome, Format::Hex);
  auto annotated = render_phase(*phase, *outcome, Format::Text);
  ASSERT_TRUE(hex && annotated);
  // The phase listing with the transfer annotation at the end of each line taken off.
  auto text = std::optional<std::string>(std::string());
  // Goes through the listing line by line. On the last line, if it has no newline, `end` becomes
  // the size of the text and `at` ends one past it, which the loop condition still handles.
  for (std::size_t at = 0; at < annotated->size();) {
    std::size_t end = annotated->find('\n', at);
    end = end == std::string::npos ? annotated->size() : end;
    std::string_view line(annotated->data() + at, end - at);
    // The last `  [` is looked for, and the line must also end in `]`. Brackets earlier in a line,
    // or an opening without its end, are thus left alone and the listing's own text is not cut.
    if (const auto mark = line.rfind("  [");
        mark != std::string_view::npos && line.ends_with(']')) {
      line = line.substr(0, mark);
    }
    *text += std::string(line) + "\n";
    at = end + 1;
  }
  auto sections = parse_word_sections(*hex, "hex");
  ASSERT_TRUE(sections) << sections.error();
  std::vector<DecodedSection> decoded;
  // Each section is diagnosed on its own, which is what makes its cycles begin at 0. Joining the
  // words of several tiles first would let one timeline run on into the next.
  for (auto& section : *sections) {
    auto diagnostic = diagnose_plan_program(section.words, std::nullopt);
    ASSERT_TRUE(diagnostic);
    decoded.push_back({section.title, section.words, *diagnostic});
  }
  // One section per tile of the bundled phase; the test of timeline parts below lists the same
  // seven: 0, 2, 3, 46, 47, 736 and 1286.
  ASSERT_EQ(decoded.size(), 7u);
  for (const auto& section : decoded) {
    // Each tile's listing in the phase's text output is the listing of its hex section.
    const std::string tile_header = section.title.substr(0, section.title.find(':'));
    // The listing is made afresh from the decoded words and must occur as one unbroken block in
    // the phase's text, so a difference in a single cycle or instruction fails.
    const std::string listed = listing(section.diagnostic, section.words);
    EXPECT_NE(text->find(tile_header + ":"), std::string::npos);
    EXPECT_NE(text->find(listed), std::string::npos) << section.title;
  }
  const auto json = nlohmann::json::parse(render_decoded(decoded, Format::Json));
  EXPECT_EQ(json["version"], DECODE_JSON_VERSION);
  ASSERT_EQ(json["sections"].size(), decoded.size());
  const std::string decoded_text = render_decoded(decoded, Format::Text);
  std::size_t instructions = 0;
  for (const auto& section : json["sections"]) {
    for (const auto& instruction : section["instructions"]) {
      ++instructions;
      // The listing line holds the word's hex and the instruction text, and its controls cycle.
      const std::string line = instruction["hex"].get<std::string>() + "  " +
                               instruction["instruction"].get<std::string>();
      EXPECT_NE(decoded_text.find(line), std::string::npos) << line;
      // The key is present just for instructions that carry controls; for these the cycle in the
      // JSON must be the one printed after the instruction.
      if (instruction.contains("controls_cycle")) {
        EXPECT_NE(decoded_text.find(line + "  ; controls @" +
                                    std::to_string(instruction["controls_cycle"].get<int>())),
                  std::string::npos)
            << line;
      }
      // The decode's JSON is meant for readers of the tool's output, so its instructions must have
      // no `debug` member.
      EXPECT_FALSE(instruction.contains("debug"));
    }
  }
  // The total over all seven programs. It guards against sections with an empty instruction list,
  // for which the checks inside the loops would pass without looking at anything; a change to the
  // bundled phase has to update it.
  EXPECT_EQ(instructions, 38u);
}

// Every word of the phase JSON has its origin, the text listing names the same transfer, the
// timeline page carries a mark per instruction, and the trace has a slice per send and receive
// window and an instant per instruction carrying controls.
TEST(Render, PhaseViewsCarryEveryWordsTransfer) {
  ExampleOptions options;
  // Eight tiles give 8 * 7 = 56 transfers, enough for tiles that both send and receive while the
  // output stays small.
  options.tiles = 8;
  auto small = make_example("all-to-all", options);
  ASSERT_TRUE(small) << small.error();
  auto bundled = parse_phase(BUNDLED_PHASE, "bundled");
  ASSERT_TRUE(bundled);
  for (const PhaseDescription* phase : {&*bundled, &*small}) {
    auto outcome = run_phase(*phase);
    ASSERT_TRUE(outcome) << outcome.error();
    // Both totals are taken from the compiled programs and compared further down with the views:
    // the instructions with the page's marks, those carrying controls with the trace's instants.
    std::size_t instructions = 0;
    std::size_t controls = 0;
    // each tile's instructions as the page marks them: issue cycle, kind, transfer (-1: none),
    // text
    using Mark = std::tuple<std::int64_t, std::string, std::int64_t, std::string>;
    std::map<std::size_t, std::vector<Mark>> expected_marks;
    for (std::size_t tile = 0; tile < outcome->programs.programs.size(); ++tile) {
      // The programs are indexed by tile number, and a tile without a program has an empty entry,
      // so `tile` is the real number and not a position among the used tiles.
      if (const auto& program = outcome->programs.programs[tile]) {
        auto diagnostic = diagnose_plan_program(*program, std::nullopt);
        ASSERT_TRUE(diagnostic);
        for (const auto& instruction : diagnostic->instructions) {
          ++instructions;
          controls += listed_instruction(instruction).controls_cycle ? 1 : 0;
          // Provenance has one entry per word of the program. The check makes sure that the
          // unchecked index on the next line stays inside it.
          ASSERT_LT(instruction.word_offset, outcome->provenance.at(tile).size());
          const auto& origin = outcome->provenance[tile][instruction.word_offset].transfer;
          const auto& operation = instruction.operation.value;
          // The strings must be those in the page's `mark_kinds`. An operation that is none of the
          // four tested here counts as a delay, so a new kind of operation would have to be added
          // to this chain.
          const std::string kind = std::holds_alternative<PlanOperation::Send>(operation) ? "send"
                                   : std::holds_alternative<IncomingControl>(operation) ? "control"
                                   : std::holds_alternative<PlanOperation::Sync>(operation) ? "sync"
                                   : std::holds_alternative<PlanOperation::Return>(operation)
                                       ? "return"
                                       : "delay";
          // The marks are stored in program order and later compared as a list, so their order
          // matters as well as their content. An instruction that belongs to no transfer gets -1.
          expected_marks[tile].emplace_back(instruction.start_cycle, kind,
                                            origin ? static_cast<std::int64_t>(*origin) : -1,
                                            listed_instruction(instruction).text);
        }
      }
    }

    const auto json = nlohmann::json::parse(*render_phase(*phase, *outcome, Format::Json));
    EXPECT_EQ(json["version"], PHASE_JSON_VERSION);
    // One flag per transfer, set when a tile's words show it being sent, to find transfers that
    // the per-word checks would never come across.
    std::vector<bool> sent(phase->transfers.size(), false);
    for (const auto& tile : json["tiles"]) {
      ASSERT_EQ(tile["word_transfers"].size(), tile["words"].size());
      ASSERT_EQ(tile["word_roles"].size(), tile["words"].size());
      for (std::size_t w = 0; w < tile["words"].size(); ++w) {
        const std::string role = tile["word_roles"][w];
        const auto& transfer = tile["word_transfers"][w];
        // A word that sends must name a transfer, and that transfer's source must be the tile the
        // word is on. Words in other roles are not held to this here.
        if (role == "send" || role == "send_control") {
          ASSERT_TRUE(transfer.is_number()) << "tile " << tile["tile"] << " word " << w;
          EXPECT_EQ(phase->transfers[transfer.get<std::size_t>()].source, tile["tile"]);
          sent[transfer.get<std::size_t>()] = true;
        }
      }
    }
    EXPECT_EQ(std::count(sent.begin(), sent.end(), false), 0);

    const auto page = render_phase(*phase, *outcome, Format::Html);
    ASSERT_TRUE(page);
    const std::string opening = "id=\"phase-data\">";
    const auto start = page->find(opening) + opening.size();
    const auto data =
        nlohmann::json::parse(page->substr(start, page->find("</script>", start) - start));
    EXPECT_EQ(data["summary"]["transfers"], phase->transfers.size());
    // The columns summed up give back every placement: offset, timing and cause. A column of
    // equal numbers may be that number alone.
    auto entry = [](const nlohmann::json& column, std::size_t at) {
      return column.is_number() ? column.get<std::int64_t>() : column.at(at).get<std::int64_t>();
    };
    const auto& columns = data["transfers"];
    ASSERT_EQ(columns["count"], phase->transfers.size());
    // These are running sums and must not restart inside the loop: `index`, `offset` and
    // `receiver_tile` are stored as steps from the value before, so index steps of 3 and -1 mean
    // transfers 3 and 2. `receiver` is the position in the flat receiver columns, which go on from
    // one transfer to the next.
    std::int64_t index = 0, offset = 0, receiver = 0, receiver_tile = 0;
    for (std::size_t p = 0; p < phase->transfers.size(); ++p) {
      index += entry(columns["index"], p);
      offset += entry(columns["offset"], p);
      EXPECT_EQ(index, static_cast<std::int64_t>(outcome->order[p]));
      // The columns follow the order of placement, while `placed` is indexed by transfer. `order`
      // leads from the position `p` to the transfer, and leaving it out would compare different
      // transfers.
      const auto& placed = outcome->placed[outcome->order[p]];
      const auto& timing = placed.timing;
      EXPECT_EQ(offset, placed.offset);
      // Three numbers per transfer, each counted from the one before. With an offset of 100, the
      // entries 10, 8 and 4 mean a payload from 110 to 118 and a sender horizon of 122.
      const std::int64_t start = offset + entry(columns["send"], 3 * p);
      const std::int64_t end = start + entry(columns["send"], 3 * p + 1);
      const std::int64_t sender_horizon = end + entry(columns["send"], 3 * p + 2);
      EXPECT_EQ(std::tuple(start, end, sender_horizon),
                std::tuple(std::int64_t{timing.payload_start}, std::int64_t{timing.payload_end},
                           std::int64_t{timing.sender_horizon}));
      // The third of four numbers is how far back the causing transfer lies by index: at index 5,
      // a 2 names transfer 3. Zero can stand for no cause because it would otherwise name the
      // transfer itself.
      const std::int64_t named = entry(columns["cause"], 4 * p + 2);
      EXPECT_EQ(named == 0 ? std::nullopt : std::optional<std::size_t>(index - named),
                placed.cause.transfer);
      // The fourth number is counted from the transfer's offset, unlike the third, which is
      // counted from its index.
      EXPECT_EQ(offset + entry(columns["cause"], 4 * p + 3), placed.cause.until);
      ASSERT_EQ(entry(columns["receivers"], p),
                static_cast<std::int64_t>(timing.receiver_payload_starts.size()));
      // Follows the latest horizon among the sender and the receivers. The `horizon` column holds
      // what the whole transfer's horizon adds to that, so this must be complete before the check
      // after the loop.
      std::int64_t latest = sender_horizon;
      for (std::size_t r = 0; r < timing.receiver_payload_starts.size(); ++r, ++receiver) {
        const auto& window = data["receivers"]["window"];
        // The tile is a step from the previous receiver in the flat list, which for the first
        // receiver of a transfer is the last one of the transfer before.
        receiver_tile += entry(data["receivers"]["tile"], receiver);
        EXPECT_EQ(receiver_tile, phase->transfers[outcome->order[p]].receivers[r]);
        // A receive window starts relative to the sender's payload start, not to the offset; its
        // end and horizon then follow as steps. With a payload start of 110, the entries 5, 8 and
        // 2 give 115, 123 and 125.
        const std::int64_t w_start = start + entry(window, 3 * receiver);
        const std::int64_t w_end = w_start + entry(window, 3 * receiver + 1);
        EXPECT_EQ(std::tuple(w_start, w_end, w_end + entry(window, 3 * receiver + 2)),
                  std::tuple(std::int64_t{timing.receiver_payload_starts[r]},
                             std::int64_t{timing.receiver_payload_ends[r]},
                             std::int64_t{timing.receiver_horizons[r]}));
        latest = std::max<std::int64_t>(latest, timing.receiver_horizons[r]);
      }
      EXPECT_EQ(latest + entry(columns["horizon"], p), timing.horizon);
    }
    // Each tile's marks summed up are its instructions, each with its transfer and text.
    const auto& tiles = data["tiles"];
    std::size_t marks = 0;
    for (std::size_t k = 0; k < tiles["tile"].size(); ++k) {
      const auto& column = tiles["marks"][k];
      // Marks are flat triples of cycle step, transfer step and text index. A length that is not a
      // multiple of three would send the loop below past the end.
      ASSERT_EQ(column.size() % 3, 0u);
      std::vector<Mark> got;
      // Both sums start again at zero for each tile, unlike the sums over transfers above, so a
      // tile's marks can be read without those of the tiles before it.
      std::int64_t cycle = 0, transfer = 0;
      for (std::size_t m = 0; m < column.size(); m += 3) {
        cycle += column[m].get<std::int64_t>();
        transfer += column[m + 1].get<std::int64_t>();
        // The text is a plain index into the shared table and not a step, so it is not added up.
        const auto text = column[m + 2].get<std::size_t>();
        ASSERT_LT(text, data["texts"].size());
        // A mark has no kind of its own: it follows from its text, through `text_kinds` to a name
        // in `mark_kinds`. Transfers are stored one higher than their index, so that 0 means none;
        // taking 1 off gives the -1 used in the expected marks.
        got.emplace_back(cycle, data["mark_kinds"][data["text_kinds"][text].get<std::size_t>()],
                         transfer - 1, data["texts"][text]);
      }
      marks += got.size();
      EXPECT_EQ(got, expected_marks[tiles["tile"][k].get<std::size_t>()]) << "tile " << k;
    }
    // The comparison per tile cannot notice a tile that is missing from the page altogether; the
    // total does.
    EXPECT_EQ(marks, instructions);

    const auto trace = nlohmann::json::parse(*render_phase(*phase, *outcome, Format::Trace));
    EXPECT_EQ(trace["otherData"]["time_unit"], "cycles");
    std::size_t slices = 0;
    std::size_t instants = 0;
    std::size_t tracks = 0;
    for (const auto& event : trace["traceEvents"]) {
      // In the trace event format, `X` is a slice with a start and a duration and `i` an instant.
      // The `thread_name` entries are metadata that name the tracks, so their number is the number
      // of tracks.
      slices += event["ph"] == "X" ? 1 : 0;
      instants += event["ph"] == "i" ? 1 : 0;
      tracks += event["name"] == "thread_name" ? 1 : 0;
      if (event["ph"] == "X") {
        // A slice of no length would be counted but could not be seen, so each must last at least
        // one cycle.
        EXPECT_GT(event["dur"].get<std::uint64_t>(), 0u);
      }
    }
    std::size_t windows = 0;
    for (const auto& t : phase->transfers) {
      // One window for the send and one for each receiver: a transfer to two receivers accounts
      // for three slices.
      windows += 1 + t.receivers.size();
    }
    EXPECT_EQ(slices, windows);
    EXPECT_EQ(instants, controls);
    EXPECT_EQ(tracks, json["tiles"].size());
  }
}

// A part of the timeline keeps the tiles in its range, their marks at its cycles, exactly the
// transfers with an interval there, and the data orderings between two of those.
TEST(Render, TimelinePartKeepsOnlyWhatItShows) {
  auto phase = parse_phase(BUNDLED_PHASE, "bundled");
  ASSERT_TRUE(phase);
  auto outcome = run_phase(*phase);
  ASSERT_TRUE(outcome);
  struct Case {
    // The ranges of tiles and cycles are each optional, and an absent one sets no limit; both ends
    // of a range belong to it, as the single tile 47..47 below shows.
    TimelinePart part;
    std::vector<std::uint64_t> transfers;  // by index
    std::vector<std::uint64_t> tiles;
    // [kind, first, second] of each ordering; reply (2) forwards what scatter (0) and forward
    // (1) write on tile 1286.
    std::vector<std::array<std::uint64_t, 3>> orders;
  };
  // Narrowing the tiles drops whatever has no interval on them. For tiles 0..3, transfer 1 goes,
  // and with it the ordering between 1 and 2, while 0 before 2 stays because both ends are still
  // shown.
  const std::vector<Case> cases = {
      {{}, {0, 1, 2, 3}, {0, 2, 3, 46, 47, 736, 1286}, {{1, 0, 2}, {1, 1, 2}}},
      // tiles 0..3: the scatter and the reply (tile 0), the paired send (receivers 2 and 3)
      {{std::pair{0u, 3u}, std::nullopt}, {0, 2, 3}, {0, 2, 3}, {{1, 0, 2}}},
      // the paired send's pair tile alone: its reservation
      {{std::pair{47u, 47u}, std::nullopt}, {3}, {47}, {}},
      // past every horizon: no transfer and no mark, the rows of every tile
      {{std::nullopt, std::pair{100000u, 200000u}}, {}, {0, 2, 3, 46, 47, 736, 1286}, {}},
  };
  for (const auto& c : cases) {
    auto data = nlohmann::json::parse(*timeline_data(*phase, *outcome, c.part));
    std::vector<std::uint64_t> tiles;
    for (std::size_t k = 0; k < data["tiles"]["tile"].size(); ++k) {
      tiles.push_back(data["tiles"]["tile"][k]);
      const auto& marks = data["tiles"]["marks"][k];
      // The cycles are steps within the tile, but their sum is an absolute cycle of the phase even
      // in a part: the first mark kept holds its full distance from 0.
      std::int64_t cycle = 0;
      for (std::size_t m = 0; m < marks.size(); m += 3) {
        cycle += marks[m].get<std::int64_t>();
        if (c.part.cycles) {
          EXPECT_GE(cycle, c.part.cycles->first);
          EXPECT_LE(cycle, c.part.cycles->second);
        }
      }
    }
    EXPECT_EQ(tiles, c.tiles);
    std::vector<std::uint64_t> transfers;
    std::int64_t index = 0;
    for (const auto& step : data["transfers"]["index"]) {
      index += step.get<std::int64_t>();
      transfers.push_back(static_cast<std::uint64_t>(index));
    }
    // The transfers come in the order of placement, so steps may be negative and the sum is
    // signed. The cases list plain indices in rising order, hence the sort before comparing.
    std::sort(transfers.begin(), transfers.end());
    EXPECT_EQ(transfers, c.transfers);
    EXPECT_EQ(data["version"], TIMELINE_JSON_VERSION);
    // The position in this list is the kind used in the orderings, so the 1 at the head of the
    // expected ones means that the first transfer writes what the second reads.
    EXPECT_EQ(data["order_kinds"],
              nlohmann::json::parse(R"(["read_before_write", "write_before_read"])"));
    std::vector<std::array<std::uint64_t, 3>> orders;
    const auto& flat = data["data_orders"];
    // Six plain numbers per ordering, none of them steps: the kind, the two transfers, the tile,
    // and the start and end of the addresses concerned.
    ASSERT_EQ(flat.size() % 6, 0u);
    for (std::size_t o = 0; o < flat.size(); o += 6) {
      orders.push_back({flat[o], flat[o + 1], flat[o + 2]});
      // on tile 1286, within reply's source buffer 0x60000..0x60190
      EXPECT_EQ(flat[o + 3], 1286);
      EXPECT_GE(flat[o + 4].get<std::uint32_t>(), 0x60000u);
      EXPECT_LE(flat[o + 5].get<std::uint32_t>(), 0x60190u);
    }
    EXPECT_EQ(orders, c.orders);
    // The summary names a limit just when one was asked for, so a reader can tell a part from the
    // whole timeline.
    EXPECT_EQ(data["summary"].contains("shown_tiles"), c.part.tiles.has_value());
    EXPECT_EQ(data["summary"].contains("shown_cycles"), c.part.cycles.has_value());
  }
}

TEST(JsonWriter, EscapesStringsAndNestsInlineContainers) {
  std::string out;
  // The writer appends to `out` itself, so the text can be compared after the last `end_object`
  // without any closing call; that last call also adds the final newline.
  JsonWriter json(out);
  json.begin_object();
  json.member("name", std::string("a\"b\\c\n\x01\x7f\xc3\xa9"));
  json.key("rows");
  json.begin_array();
  // The true asks for an inline container, written on one line with a space after each comma,
  // although the array around it puts its elements on lines of their own.
  json.begin_object(true);
  json.key("words");
  json.begin_array(true);
  json.value(std::uint32_t{1});
  // The largest 32-bit value has to come out as 4294967295; passing through a signed type would
  // print -1.
  json.value(std::uint32_t{0xffffffff});
  json.end_array();
  json.key("empty");
  json.begin_array(true);
  json.end_array();
  json.end_object();
  json.end_array();
  json.key("none");
  // Not inline, yet empty, so it must be written as `{}` with no line break between the braces.
  json.begin_object();
  json.end_object();
  json.end_object();
  EXPECT_EQ(out,
            "{\n  \"name\": \"a\\\"b\\\\c\\n\\u0001\\u007f\xc3\xa9\",\n  \"rows\": [\n"
            "    {\"words\": [1, 4294967295], \"empty\": []}\n  ],\n  \"none\": {}\n}\n");
  // A second, independent parser confirms that the text is valid JSON and that the escapes lead
  // back to the original string, which the comparison of bytes above does not show by itself.
  const auto parsed = nlohmann::json::parse(out);
  EXPECT_EQ(parsed["name"], "a\"b\\c\n\x01\x7f\xc3\xa9");
}

TEST(RunPhase, FailuresNameTheTransfer) {
  auto phase =
      parse_phase(transfer(R"("kind":"multicast","name":"late","source":0,"receivers":[1],)"
                           R"("words":8,"source_address":0,"receiver_address":"0x60000",)"
                           R"("not_before":4294967295)"),
                  "f");
  // The reader accepts this start cycle, since it fits in 32 bits; the refusal has to come from
  // placing the transfer, where its cycles would run past that limit.
  ASSERT_TRUE(phase);
  // A refusal caused by one field names that field and the rule.
  EXPECT_EQ(run_phase(*phase).error(),
            "transfers[0] (late): not_before 4294967295: the transfer cannot start that late (its "
            "cycles would pass 4294967295, the last cycle of a phase) (Schedule(\"send offset "
            "overflow\"))");
  // The same tiles and count that `example paired` refuses, now coming from a file. The reader
  // lets 87 through as it lies within 64..4148, and the clash is found on compiling. Without a
  // name, the transfer is given by its index alone, with no empty parentheses.
  auto paired = parse_phase(transfer(R"("kind":"paired","source":32,"receivers":[34,35],)"
                                     R"("words":87,"source_address":0,"receiver_address":0)"),
                            "f");
  ASSERT_TRUE(paired);
  EXPECT_EQ(run_phase(*paired).error(),
            "transfers[0]: words 87: counts 85, 87 cannot be encoded for these receivers (two "
            "receive controls would change on one cycle); 86 and 88 can (Schedule(\"paired "
            "receive coincident controls\"))");
}

TEST(PairedCounts, NumberRunsGroupStepsOfOneAndTwo) {
  // Two neighbours are written out, while three or more with the same step become a range; a step
  // of two is marked odd or even. In the last row 1 and 3 would begin a run of step two, but 4
  // breaks it, so 1 stands alone and 3 opens the run 3..6.
  const std::vector<std::pair<std::vector<std::uint32_t>, std::string>> rows = {
      {{}, ""},
      {{5}, "5"},
      {{5, 6}, "5, 6"},
      {{5, 6, 7, 9}, "5..7, 9"},
      {{65, 67, 69, 71}, "65..71 (odd)"},
      {{64, 66, 68, 100, 101, 102}, "64..68 (even), 100..102"},
      {{1, 3, 4, 5, 6}, "1, 3..6"},
  };
  for (const auto& [numbers, text] : rows) {
    EXPECT_EQ(number_runs(numbers), text);
  }
}

}  // namespace
}  // namespace vantor::exchange::description
