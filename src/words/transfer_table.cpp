// The compact form of a phase's transfers and the view through which every pass reads one.
#include <algorithm>
#include <functional>

#include "vantor/exchange/transfer.hpp"

namespace vantor::exchange {

TransferView::TransferView(const Transfer& transfer)
    : kind(transfer.kind),
      source(transfer.source),
      receivers(transfer.receivers),
      words(transfer.words),
      source_address(transfer.source_address),
      receiver_addresses(transfer.receiver_addresses),
      not_before(transfer.not_before),
      after(transfer.after) {
  if (transfer.name) {
    name = std::string_view(*transfer.name);
  }
}

std::optional<std::string> TransferView::owned_name() const {
  if (!name) {
    return std::nullopt;
  }
  return std::string(*name);
}

Transfer TransferView::record() const {
  return Transfer{
      kind,       source,         {receivers.begin(), receivers.end()},
      words,      source_address, {receiver_addresses.begin(), receiver_addresses.end()},
      not_before, owned_name(),   {after.begin(), after.end()}};
}

std::string to_string(const TransferView& transfer) {
  return to_string(transfer.record());
}

TransferTable::TransferTable(std::span<const Transfer> transfers) {
  std::size_t receivers = 0;
  for (const Transfer& t : transfers) {
    receivers += t.receivers.size();
  }
  reserve(transfers.size(), receivers);
  for (const Transfer& t : transfers) {
    push_back(t);
  }
}

namespace {

// Whether `part` lies inside `whole`'s storage.
template <class T, class Whole>
bool inside(std::span<const T> part, const Whole& whole) {
  const auto* begin = whole.data();
  return !part.empty() && std::less_equal<>()(begin, part.data()) &&
         std::less<>()(part.data(), begin + whole.size());
}

}  // namespace

void TransferTable::push_back(const TransferView& t) {
  // A row of this very table is copied out first: the arrays may move while it is appended.
  if (inside(t.receivers, receivers_) || inside(t.receiver_addresses, receiver_addresses_) ||
      inside(t.after, after_) ||
      (t.name && inside(std::span<const char>(t.name->data(), t.name->size()), names_))) {
    push_back(t.record());
    return;
  }
  // A transfer with as many addresses as receivers (every one that a pass accepts) shares the
  // receivers' bounds; from the first one that has not, the addresses keep bounds of their own.
  // Names and `after` lists likewise are kept from the first transfer that has one. Each list of
  // bounds, once kept, has an entry for every row before this one.
  const std::size_t before = rows_.size();
  const bool own_addresses =
      !address_end_.empty() || t.receiver_addresses.size() != t.receivers.size();
  const bool names = !name_end_.empty() || t.name.has_value();
  const bool afters = !after_end_.empty() || !t.after.empty();
  if (own_addresses && address_end_.size() != before) {
    address_end_ = receiver_end_;
  }
  if (names && name_end_.size() != before) {
    name_end_.assign(before, 0);
  }
  if (afters && after_end_.size() != before) {
    after_end_.assign(before, 0);
  }
  rows_.push_back(
      Row{t.words, t.source_address, t.not_before, t.source, t.kind, t.name.has_value()});
  receivers_.insert(receivers_.end(), t.receivers.begin(), t.receivers.end());
  receiver_addresses_.insert(receiver_addresses_.end(), t.receiver_addresses.begin(),
                             t.receiver_addresses.end());
  receiver_end_.push_back(receivers_.size());
  if (own_addresses) {
    address_end_.push_back(receiver_addresses_.size());
  }
  if (names) {
    if (t.name) {
      names_.append(*t.name);
    }
    name_end_.push_back(names_.size());
  }
  if (afters) {
    after_.insert(after_.end(), t.after.begin(), t.after.end());
    after_end_.push_back(after_.size());
  }
}

void TransferTable::set_after(
    std::span<const std::pair<std::size_t, std::vector<std::size_t>>> lists) {
  after_end_.clear();
  after_.clear();
  bool any = false;
  for (const auto& given : lists) {
    any = any || !given.second.empty();
  }
  if (!any) {
    return;
  }
  after_end_.reserve(size());
  auto next = lists.begin();
  for (std::size_t i = 0; i < size(); ++i) {
    if (next != lists.end() && next->first == i) {
      after_.insert(after_.end(), next->second.begin(), next->second.end());
      ++next;
    }
    after_end_.push_back(after_.size());
  }
}

void TransferTable::reserve(std::size_t transfers, std::size_t receivers) {
  rows_.reserve(rows_.size() + transfers);
  receiver_end_.reserve(receiver_end_.size() + transfers);
  receivers_.reserve(receivers_.size() + receivers);
  receiver_addresses_.reserve(receiver_addresses_.size() + receivers);
}

void TransferTable::shrink_to_fit() {
  rows_.shrink_to_fit();
  receiver_end_.shrink_to_fit();
  receivers_.shrink_to_fit();
  receiver_addresses_.shrink_to_fit();
  address_end_.shrink_to_fit();
  name_end_.shrink_to_fit();
  names_.shrink_to_fit();
  after_end_.shrink_to_fit();
  after_.shrink_to_fit();
}

std::vector<Transfer> TransferTable::records() const {
  std::vector<Transfer> out;
  out.reserve(size());
  for (TransferView t : *this) {
    out.push_back(t.record());
  }
  return out;
}

}  // namespace vantor::exchange
