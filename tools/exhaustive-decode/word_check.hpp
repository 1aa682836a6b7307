// Checks one instruction word: the decoder against the timing model, the classification
// predicates and the library's encoders.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vantor::exchange::exhaustive {

// What a word decodes to; words decoding as Unknown are split by the plain form they match.
enum class Shape : std::uint8_t {
  Return,
  Delay,
  DelayPic,
  DelayXpic,
  Send,
  SendOff,
  SendPic,
  SendPicPair,
  Sync,
  Setzi,
  Put,
  Br,
  Add,
  And,
  Shl,
  Brz,
  Call,
  Ld32,
  St32,
  Other,  // Unknown and outside every plain form the library encodes
  Count_,
};

// The printable name of a shape.
std::string_view to_string(Shape shape);

// One word that failed a check, and the check it failed.
struct Mismatch {
  std::uint32_t word = 0;
  std::string_view what;
};

// The figures of one range of words; ranges are merged with `add`.
struct Tally {
  static constexpr std::size_t kept_mismatches = 16;

  std::uint64_t words = 0;
  std::uint64_t mismatches = 0;
  // Words of an encoded form with bits set that no encoder sets (a SENDPIC XPIC control with
  // bits 13..17, a BRZ or CALL with bit 19): the decoder must still read their fields.
  std::uint64_t loose = 0;
  std::array<std::uint64_t, static_cast<std::size_t>(Shape::Count_)> shapes{};
  std::vector<Mismatch> first;  // the first mismatches met, at most kept_mismatches

  // Adds the figures of `other`, keeping the lowest mismatching words.
  void add(const Tally& other);
};

// The payload word given with `word` when it is the first word of a SENDPICP: a bijective mix,
// so that the payload's fields take every value across the whole range.
std::uint32_t payload_for(std::uint32_t word);

// Checks `word` and records the result in `tally`.
void check_word(std::uint32_t word, Tally& tally);

}  // namespace vantor::exchange::exhaustive
