// Fixtures shared by the test executables: the kelvo topology, row literals, and transfers
// planned with their addresses patched as the compiler plans them.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <utility>
#include <vector>

#include "vantor/exchange/compile.hpp"
#include "vantor/exchange/plans.hpp"
#include "vantor/exchange/topology.hpp"
#include "vantor/exchange/transfer.hpp"

namespace vantor::exchange::fixtures {

using Tiles = std::vector<std::uint16_t>;

// The kelvo board, built once.
inline const Topology& kelvo() {
  static const Topology topology = Topology::kelvo();
  return topology;
}

// Compile options that keep the description's order (the default is the optimized one).
inline CompileOptions given_order() {
  CompileOptions options;
  options.order = CompileOrder::Given;
  return options;
}

// Receive buffers of every receiver back to back from 0x60000, in the order given.
inline void lay_out_buffers(std::vector<Transfer>& transfers) {
  std::map<std::uint16_t, std::uint32_t> next;
  for (Transfer& t : transfers) {
    const std::uint32_t item = t.kind == TransferKind::Paired ? 8 : 4;
    for (std::size_t r = 0; r < t.receivers.size(); ++r) {
      auto [it, fresh] = next.try_emplace(t.receivers[r], 0x60000);
      t.receiver_addresses[r] = it->second;
      it->second += t.words * item;
    }
  }
}

// A row from its leading words, the rest 0.
inline Row row_of(std::initializer_list<std::uint32_t> words) {
  Row row{};
  std::size_t i = 0;
  for (const std::uint32_t w : words) {
    row.at(i++) = w;
  }
  return row;
}

// A transfer of `kind` from `source`, receiver i receiving at `receiver_addresses[i]`.
inline Transfer transfer_to(TransferKind kind, std::uint16_t source, Tiles receivers,
                            std::uint32_t words, std::uint32_t source_address,
                            std::vector<std::uint32_t> receiver_addresses) {
  Transfer t;
  t.kind = kind;
  t.source = source;
  t.receivers = std::move(receivers);
  t.words = words;
  t.source_address = source_address;
  t.receiver_addresses = std::move(receiver_addresses);
  return t;
}

// A transfer of `kind` from `source` whose receivers all receive at `receiver_address`.
inline Transfer transfer_to(TransferKind kind, std::uint16_t source, Tiles receivers,
                            std::uint32_t words, std::uint32_t source_address,
                            std::uint32_t receiver_address) {
  std::vector<std::uint32_t> addresses(receivers.size(), receiver_address);
  return transfer_to(kind, source, std::move(receivers), words, source_address,
                     std::move(addresses));
}

// The kelvo plan of `transfer` with its addresses patched (a point-to-point row finalized). A
// plan that cannot be made fails the test and comes back empty.
inline MulticastPlan patched_plan(const Transfer& transfer) {
  auto plan = plan_transfer(kelvo(), transfer);
  EXPECT_TRUE(plan) << to_string(plan.error()) << " planning " << transfer;
  return plan ? std::move(*plan) : MulticastPlan{};
}

// A patched multicast from `source` whose receivers all receive at `receiver_address`.
inline MulticastPlan patched_multicast(std::uint16_t source, Tiles receivers, std::uint32_t words,
                                       std::uint32_t source_address,
                                       std::uint32_t receiver_address) {
  return patched_plan(transfer_to(TransferKind::Multicast, source, std::move(receivers), words,
                                  source_address, receiver_address));
}

// A patched paired multicast of `items` 8-byte items, received at `receiver_address` on both.
inline MulticastPlan patched_paired(std::uint16_t source, Tiles receivers, std::uint32_t items,
                                    std::uint32_t source_address, std::uint32_t receiver_address) {
  return patched_plan(transfer_to(TransferKind::Paired, source, std::move(receivers), items,
                                  source_address, receiver_address));
}

}  // namespace vantor::exchange::fixtures
