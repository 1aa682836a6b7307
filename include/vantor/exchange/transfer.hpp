// The description of one transfer of an exchange phase, as the phase compiler places it and the
// replay checks it: who sends what to whom, and where the data lives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantor::exchange {

// How a transfer is planned: a multicast (one or more receivers), a point-to-point transfer
// (exactly one receiver, its row finalized with the sender's physical tile) or a paired 64-bit
// multicast to whole tile pairs (the source's pair tile is reserved while it sends).
enum class TransferKind : std::uint8_t { Multicast, PointToPoint, Paired };

// One transfer of a phase. Tiles are logical; addresses are byte addresses in tile memory.
struct Transfer {
  TransferKind kind = TransferKind::Multicast;
  std::uint16_t source = 0;
  std::vector<std::uint16_t> receivers;
  // Items per receiver: 32-bit words, or 8-byte items for a paired transfer.
  std::uint32_t words = 0;
  std::uint32_t source_address = 0;
  // One receive buffer address per receiver, in the order of `receivers`.
  std::vector<std::uint32_t> receiver_addresses;
  // The earliest cycle of the phase at which the transfer may start.
  std::uint32_t not_before = 0;
  // Shown in messages about the transfer when present.
  std::optional<std::string> name;
  // The transfers (indices into the phase) whose delivery to this transfer's source tile it
  // forwards: every byte of the source buffer that one of them writes on the source tile is sent
  // after it has been written. Every other source byte is sent as it was when the phase began.
  std::vector<std::size_t> after;

  friend bool operator==(const Transfer&, const Transfer&) = default;
};

// One transfer read in place: the fields of a Transfer, its lists and name viewing the storage of
// the Transfer or TransferTable it comes from (valid while that storage lives and is unchanged).
struct TransferView {
  TransferKind kind = TransferKind::Multicast;
  std::uint16_t source = 0;
  std::span<const std::uint16_t> receivers;
  std::uint32_t words = 0;
  std::uint32_t source_address = 0;
  std::span<const std::uint32_t> receiver_addresses;
  std::uint32_t not_before = 0;
  std::optional<std::string_view> name;
  std::span<const std::size_t> after;

  TransferView() = default;
  // The view of `transfer`'s fields.
  TransferView(const Transfer& transfer);  // NOLINT(google-explicit-constructor): a view of it
  // The name as an owned string, when there is one.
  std::optional<std::string> owned_name() const;
  // The transfer as an owned record.
  Transfer record() const;
};

// The transfers of a phase held compactly, in order: one small fixed-size row per transfer, the
// receivers, receiver addresses and `after` lists of all of them in shared flat arrays, and the
// names in one string pool. A one-receiver transfer without name or `after` takes about 30 bytes
// instead of a Transfer's 136 and its two small heap blocks. Rows are only appended.
class TransferTable {
 public:
  TransferTable() = default;
  // The table of `transfers`, in their order.
  explicit TransferTable(std::span<const Transfer> transfers);
  explicit TransferTable(const std::vector<Transfer>& transfers)
      : TransferTable(std::span<const Transfer>(transfers)) {}
  TransferTable(std::initializer_list<Transfer> transfers)
      : TransferTable(std::span<const Transfer>(transfers.begin(), transfers.size())) {}

  // The number of transfers, and whether there is none.
  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  // Transfer i (i < size()); its spans stay valid until the table changes. Inline: the passes
  // read a field or two of a transfer in their innermost loops, and the rest is then not made.
  TransferView operator[](std::size_t i) const {
    const Row& row = rows_[i];
    const std::size_t first = i == 0 ? 0 : receiver_end_[i - 1];
    const std::size_t count = receiver_end_[i] - first;
    TransferView view;
    view.kind = row.kind;
    view.source = row.source;
    view.receivers = std::span(receivers_).subspan(first, count);
    view.words = row.words;
    view.source_address = row.source_address;
    if (address_end_.empty()) {
      view.receiver_addresses = std::span(receiver_addresses_).subspan(first, count);
    } else {
      const std::size_t begin = i == 0 ? 0 : address_end_[i - 1];
      view.receiver_addresses =
          std::span(receiver_addresses_).subspan(begin, address_end_[i] - begin);
    }
    view.not_before = row.not_before;
    if (row.named) {
      const std::size_t begin = i == 0 ? 0 : name_end_[i - 1];
      view.name = std::string_view(names_.data() + begin, name_end_[i] - begin);
    }
    if (!after_end_.empty()) {
      const std::size_t begin = i == 0 ? 0 : after_end_[i - 1];
      view.after = std::span(after_).subspan(begin, after_end_[i] - begin);
    }
    return view;
  }

  // Appends `transfer` (copying its lists and name, also from a row of this table) as the last
  // row.
  void push_back(const TransferView& transfer);
  // Replaces every transfer's `after` list: transfer i of each (i, list) of `lists` (indices
  // ascending, each below size() and given once) takes that list, every other transfer none.
  // Lets a reader that resolves `after` once every transfer is read fill them in one pass.
  void set_after(std::span<const std::pair<std::size_t, std::vector<std::size_t>>> lists);
  // Room for `transfers` more rows with `receivers` receivers in all, so that reading a known
  // number of transfers allocates once.
  void reserve(std::size_t transfers, std::size_t receivers);
  // Gives back the room reserve() or growth left unused.
  void shrink_to_fit();
  // Every transfer as an owned record, in order.
  std::vector<Transfer> records() const;

  // Iterates the views of the rows in order.
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = TransferView;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = TransferView;
    iterator() = default;
    iterator(const TransferTable* table, std::size_t i) : table_(table), i_(i) {}
    TransferView operator*() const { return (*table_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++i_;
      return before;
    }
    friend bool operator==(const iterator&, const iterator&) = default;

   private:
    const TransferTable* table_ = nullptr;
    std::size_t i_ = 0;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }

  // Equal when every transfer is, field by field.
  friend bool operator==(const TransferTable&, const TransferTable&) = default;

 private:
  struct Row {
    std::uint32_t words = 0;
    std::uint32_t source_address = 0;
    std::uint32_t not_before = 0;
    std::uint16_t source = 0;
    TransferKind kind = TransferKind::Multicast;
    bool named = false;
    friend bool operator==(const Row&, const Row&) = default;
  };
  std::vector<Row> rows_;
  // Transfer i's receivers and addresses are [receiver_end_[i - 1], receiver_end_[i]) (from 0
  // for the first).
  std::vector<std::size_t> receiver_end_;
  std::vector<std::uint16_t> receivers_;
  std::vector<std::uint32_t> receiver_addresses_;
  // Empty while every transfer has one address per receiver; from the first that has not, where
  // each transfer's addresses end.
  std::vector<std::size_t> address_end_;
  // Kept from the first transfer that has a name (or an `after`) on, with an entry for every
  // transfer: where its name (its `after` list) ends in the pool.
  std::vector<std::size_t> name_end_;
  std::string names_;
  std::vector<std::size_t> after_end_;
  std::vector<std::size_t> after_;
};

// The kind as phase descriptions write it: "multicast", "point_to_point" or "paired".
std::string_view to_string(TransferKind kind);

// The debug form: `Transfer { kind: Multicast, source: 0, receivers: [736, 1286], words: 64,
// source_address: 327680, receiver_addresses: [393216, 393216], not_before: 0, name: None }`,
// followed by `, after: [0, 2]` before the brace when the transfer forwards.
std::string to_string(const Transfer& transfer);

// Writes `to_string(transfer)`.
std::ostream& operator<<(std::ostream& out, const Transfer& transfer);

// The debug form of the viewed transfer, as to_string(const Transfer&) writes it.
std::string to_string(const TransferView& transfer);

}  // namespace vantor::exchange
