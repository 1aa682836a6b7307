// Guards the one way a described transfer becomes a plan: the builder its kind names, the
// point-to-point receiver row made executable, the addresses patched last; and the tiles a paired
// source keeps idle. A wrong builder or a missed patch sends data to the wrong buffer silently.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "plan_support.hpp"

namespace vantor::exchange {
namespace {

using fixtures::kelvo;
using fixtures::Tiles;
using fixtures::transfer_to;
using plan_testing::ok;

// Each kind goes to its own builder; only multicast rows are built at the given offset.
TEST(PlanTransferRows, EachKindIsPlannedByItsBuilder) {
  const Topology& topology = kelvo();
  const Transfer multicast = transfer_to(TransferKind::Multicast, 5, {7, 900}, 40, 0, 0);
  EXPECT_EQ(ok(plan_transfer_rows(topology, multicast)),
            ok(topology.multicast(5, multicast.receivers, 40, 0)));
  EXPECT_EQ(ok(plan_transfer_rows(topology, multicast, 300)),
            ok(topology.multicast(5, multicast.receivers, 40, 300)));

  const Transfer paired = transfer_to(TransferKind::Paired, 0, {2, 3}, 64, 0, 0);
  EXPECT_EQ(ok(plan_transfer_rows(topology, paired, 300)),
            ok(topology.paired_multicast(0, paired.receivers, 64)));

  const Transfer point = transfer_to(TransferKind::PointToPoint, 736, {100}, 52, 0, 0);
  MulticastPlan expected = ok(topology.point_to_point(736, 100, 52));
  expected.receivers.front() =
      ok(finalize_point_receiver(expected.receivers.front(), ok(topology.physical(736))));
  EXPECT_EQ(ok(plan_transfer_rows(topology, point, 300)), expected);
}

// plan_transfer is the rows with every address patched, the placeholders included.
TEST(PlanTransfer, PatchesTheRowsAddresses) {
  const Topology& topology = kelvo();
  for (const TransferKind kind :
       {TransferKind::Multicast, TransferKind::Paired, TransferKind::PointToPoint}) {
    const Tiles receivers = kind == TransferKind::PointToPoint ? Tiles{3} : Tiles{2, 3};
    const Transfer t = transfer_to(kind, 0, receivers, 64, 0x40000, {0x60000, 0x61000});
    const Transfer one_address = kind == TransferKind::PointToPoint
                                     ? transfer_to(kind, 0, receivers, 64, 0x40000, 0x60000)
                                     : t;
    MulticastPlan expected = ok(plan_transfer_rows(topology, one_address));
    ASSERT_TRUE(patch_sender_address(expected.sender, 0x40000));
    for (std::size_t i = 0; i < expected.receivers.size(); ++i) {
      ASSERT_TRUE(patch_receiver_address(expected.receivers[i], one_address.receiver_addresses[i]));
    }
    EXPECT_EQ(ok(plan_transfer(topology, one_address)), expected) << to_string(kind);
  }
  // Address 0 is patched too: a multicast receiver row's placeholder pointer does not survive.
  const Transfer zero = transfer_to(TransferKind::Multicast, 5, {7}, 40, 0, 0);
  EXPECT_NE(ok(plan_transfer(topology, zero)).receivers,
            ok(plan_transfer_rows(topology, zero)).receivers);
}

// Planning errors come from both; patching errors from plan_transfer alone.
TEST(PlanTransfer, Errors) {
  struct Case {
    const char* what;
    Transfer transfer;
    std::optional<ExchangeError> rows_error;  // absent: the rows are planned
    ExchangeError error;
  };
  const Case cases[] = {
      {"fewer addresses than receivers",
       transfer_to(TransferKind::Multicast, 5, {7, 8}, 40, 0, std::vector<std::uint32_t>{0}),
       ExchangeError::ReceiverSet(), ExchangeError::ReceiverSet()},
      {"point-to-point to two tiles", transfer_to(TransferKind::PointToPoint, 5, {7, 8}, 40, 0, 0),
       ExchangeError::ReceiverSet(), ExchangeError::ReceiverSet()},
      {"point-to-point to none", transfer_to(TransferKind::PointToPoint, 5, {}, 40, 0, 0),
       ExchangeError::ReceiverSet(), ExchangeError::ReceiverSet()},
      {"source off the board", transfer_to(TransferKind::Multicast, 5000, {7}, 40, 0, 0),
       ExchangeError::Tile(5000), ExchangeError::Tile(5000)},
      {"misaligned receive buffer", transfer_to(TransferKind::Multicast, 5, {7}, 40, 0, 0x60002),
       std::nullopt, ExchangeError::Address(0x60002)},
      {"misaligned source buffer", transfer_to(TransferKind::Multicast, 5, {7}, 40, 0x40002, 0),
       std::nullopt, ExchangeError::Address(0x40002)},
  };
  for (const Case& c : cases) {
    const auto rows = plan_transfer_rows(kelvo(), c.transfer);
    if (c.rows_error) {
      EXPECT_EQ(rows, fail(*c.rows_error)) << c.what;
    } else {
      EXPECT_TRUE(rows) << c.what;
    }
    EXPECT_EQ(plan_transfer(kelvo(), c.transfer), fail(c.error)) << c.what;
  }
}

TEST(ReservedTiles, OnlyAPairedSourceReservesItsPair) {
  struct Case {
    TransferKind kind;
    std::uint16_t source;
    Result<std::vector<std::uint16_t>> expected;
  };
  const Case cases[] = {
      {TransferKind::Paired, 0, std::vector<std::uint16_t>{1}},
      {TransferKind::Paired, 47, std::vector<std::uint16_t>{46}},
      {TransferKind::Multicast, 0, std::vector<std::uint16_t>{}},
      {TransferKind::PointToPoint, 0, std::vector<std::uint16_t>{}},
      {TransferKind::Paired, 1472, fail(ExchangeError::Tile(1472))},
      {TransferKind::Multicast, 1472, fail(ExchangeError::Tile(1472))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reserved_tiles(kelvo(), transfer_to(c.kind, c.source, {2}, 64, 0, 0)), c.expected)
        << to_string(c.kind) << " from " << c.source;
  }
}

}  // namespace
}  // namespace vantor::exchange
