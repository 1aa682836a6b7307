// Guards the compact table of a phase's transfers: a field, a receiver list, a name or an `after`
// list read back from the wrong row (or a name lost, or told apart from an empty one) would
// compile or judge another phase than the one described.
#include <gtest/gtest.h>

#include <vantor/exchange.hpp>

#include "support/plans.hpp"

namespace vantor::exchange {
namespace {

using fixtures::kelvo;
using fixtures::transfer_to;

Transfer named(Transfer t, std::optional<std::string> name, std::vector<std::size_t> after = {}) {
  t.name = std::move(name);
  t.after = std::move(after);
  return t;
}

// Rows of every shape: no receivers, several, names absent, empty and present, `after` lists
// before and after the first one, and address lists longer and shorter than the receivers.
std::vector<Transfer> mixed() {
  using K = TransferKind;
  std::vector<Transfer> out = {
      transfer_to(K::Multicast, 0, {1}, 64, 0x40000, 0x60000),
      transfer_to(K::Multicast, 3, {}, 8, 0x40000, std::vector<std::uint32_t>{}),
      named(transfer_to(K::Paired, 4, {6, 7, 10, 11}, 64, 0x50000, 0x70000), "pairs"),
      named(transfer_to(K::PointToPoint, 9, {2}, 16, 0x1000, 0x2000), ""),
      transfer_to(K::Multicast, 12, {13, 14}, 4, 0, std::vector<std::uint32_t>{0x100, 0x200}),
      named(transfer_to(K::Multicast, 1, {5}, 32, 0x60000, 0x60000), "fwd", {0, 2}),
      transfer_to(K::Multicast, 2, {8, 9}, 4, 0, std::vector<std::uint32_t>{0x300}),
      transfer_to(K::Multicast, 20, {21}, 4, 0, std::vector<std::uint32_t>{0x400, 0x500}),
      named(transfer_to(K::Multicast, 30, {31}, 4, 0, 0x600), std::nullopt, {5}),
  };
  out[1].not_before = 77;
  out[6].not_before = UINT32_MAX;
  return out;
}

TEST(TransferTable, GivesBackEveryRecordAsItWasGiven) {
  const std::vector<Transfer> records = mixed();
  // Built all at once and one row at a time, and from records whose first rows have no name or
  // `after` (those lists start late) or a list from the first row on.
  TransferTable appended;
  for (const Transfer& t : records) {
    appended.push_back(t);
  }
  std::vector<Transfer> reversed(records.rbegin(), records.rend());
  for (Transfer& t : reversed) {
    t.after.clear();
  }
  reversed.front().after = {1};
  const TransferTable backwards{std::span<const Transfer>(reversed)};
  // A first row with a name, an `after` list and more addresses than receivers.
  std::vector<Transfer> leading = {
      named(transfer_to(TransferKind::Multicast, 40, {41}, 4, 0, std::vector<std::uint32_t>{1, 2}),
            "lead", {3})};
  leading.insert(leading.end(), records.begin(), records.end());
  const TransferTable led{std::span<const Transfer>(leading)};
  const std::vector<std::pair<const TransferTable*, const std::vector<Transfer>*>> cases = {
      {&appended, &records}, {&backwards, &reversed}, {&led, &leading}};
  for (const auto& [table_of, expected_of] : cases) {
    const TransferTable& table = *table_of;
    const std::vector<Transfer>& expected = *expected_of;
    ASSERT_EQ(table.size(), expected.size());
    EXPECT_EQ(table.records(), expected);
    std::size_t i = 0;
    for (const TransferView t : table) {
      SCOPED_TRACE(i);
      EXPECT_EQ(to_string(t), to_string(expected[i]));
      EXPECT_EQ(t.name.has_value(), expected[i].name.has_value());
      EXPECT_EQ(t.owned_name(), expected[i].name);
      ++i;
    }
    EXPECT_EQ(i, expected.size());
  }
  EXPECT_EQ(TransferTable(records), appended);
  // Rows of the table itself appended again, while its arrays grow.
  TransferTable doubled = appended;
  for (std::size_t i = 0; i < records.size(); ++i) {
    doubled.push_back(doubled[i]);
  }
  std::vector<Transfer> twice = records;
  twice.insert(twice.end(), records.begin(), records.end());
  EXPECT_EQ(doubled.records(), twice);
  EXPECT_FALSE(appended == backwards);
}

TEST(TransferTable, SetAfterReplacesEveryList) {
  TransferTable table(mixed());
  const std::vector<std::pair<std::size_t, std::vector<std::size_t>>> lists = {
      {1, {0}}, {4, {2, 3}}, {8, {}}};
  table.set_after(lists);
  for (std::size_t i = 0; i < table.size(); ++i) {
    const std::vector<std::size_t> after(table[i].after.begin(), table[i].after.end());
    const std::vector<std::size_t> expected = i == 1   ? std::vector<std::size_t>{0}
                                              : i == 4 ? std::vector<std::size_t>{2, 3}
                                                       : std::vector<std::size_t>{};
    EXPECT_EQ(after, expected) << i;
  }
  table.set_after({});
  for (const TransferView t : table) {
    EXPECT_TRUE(t.after.empty());
  }
  // Without an `after` anywhere the table is the one built without them.
  std::vector<Transfer> bare = mixed();
  for (Transfer& t : bare) {
    t.after.clear();
  }
  EXPECT_EQ(table, TransferTable(bare));
}

// The records' entry points compile and replay the compact form: both forms give the same words,
// placements and errors (names included).
TEST(TransferTable, CompilesAndReplaysAsTheRecords) {
  using K = TransferKind;
  const std::vector<Transfer> phase = {
      named(transfer_to(K::PointToPoint, 5, {9}, 300, 0x60000, 0x60000), "hop-2", {1}),
      named(transfer_to(K::PointToPoint, 0, {5}, 300, 0x50000, 0x60000), "hop-1"),
      transfer_to(K::Multicast, 3, {7, 8, 100}, 64, 0x40000, 0x70000),
      transfer_to(K::Paired, 20, {40, 41}, 64, 0x40000, 0x48000)};
  for (const CompileOrder order : {CompileOrder::Given, CompileOrder::Optimized}) {
    CompileOptions options;
    options.order = order;
    const auto from_records = compile_phase(kelvo(), phase, options);
    const auto from_table = compile_phase(kelvo(), TransferTable(phase), options);
    ASSERT_TRUE(from_records) << to_string(from_records.error());
    EXPECT_EQ(from_records, from_table);
    const auto replayed =
        replay_phase(kelvo(), TransferTable(phase), from_table->programs.programs);
    ASSERT_TRUE(replayed);
    EXPECT_TRUE(replayed->clean());
    EXPECT_EQ(replayed, replay_phase(kelvo(), phase, from_records->programs.programs));
  }
  std::vector<Transfer> bad = phase;
  bad[1].receiver_addresses = {0x60000, 0x60100};  // one receiver, two addresses
  bad[1].name = "named";
  const auto refused = compile_phase(kelvo(), TransferTable(bad), fixtures::given_order());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused, compile_phase(kelvo(), bad, fixtures::given_order()));
  EXPECT_EQ(refused.error().name, "named");
}

}  // namespace
}  // namespace vantor::exchange
