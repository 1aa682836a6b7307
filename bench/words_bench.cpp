// Throughput of the instruction encoders: checked encoders, unchecked short forms and the
// send-control words, in words per second.
#include <benchmark/benchmark.h>

#include <array>

#include "vantor/exchange/words.hpp"

namespace vantor::exchange::bench {

namespace {

// Words counted for one pass. Each loop below advances i by the number of words one step produces
// (8, 4 or 3), so adding or removing an encoder in a step means changing its step width too.
constexpr std::uint32_t WORDS_PER_PASS = 4096;

// Call it after the timing loop, when state.iterations() holds the full count. The product is a
// total; kIsRate makes the library divide it by the measured time.
void set_word_rate(benchmark::State& state, std::uint64_t words_per_iteration) {
  state.counters["words/s"] = benchmark::Counter(
      static_cast<double>(words_per_iteration * state.iterations()), benchmark::Counter::kIsRate);
}

void BM_encode_checked(benchmark::State& state) {
  for (auto _ : state) {
    std::uint32_t sum = 0;
    for (std::uint32_t i = 0; i < WORDS_PER_PASS; i += 8) {
      const auto reg = static_cast<std::uint8_t>(i & 15);
      // Masks and the loop range keep the operands within the encoders' limits, so the success
      // path is what gets timed; a rejected operand would add 0 through value_or without any other
      // sign.
      sum += encode_send(i & 63, i & 7, i & 0x3ffff).value_or(0);
      sum += encode_setzi_m(reg, i).value_or(0);
      sum += encode_br_m(reg).value_or(0);
      sum += encode_add_m_immediate(reg, reg, static_cast<std::int32_t>(i) - 2048).value_or(0);
      sum += encode_and_m_immediate(reg, reg, static_cast<std::uint16_t>(i & 0xfff)).value_or(0);
      sum += encode_call_m_immediate(reg, (i * 4) & 0x1ffffc).value_or(0);
      sum +=
          encode_ld32_m_immediate(reg, reg, reg, static_cast<std::uint16_t>(i & 0xfff)).value_or(0);
      sum +=
          encode_st32_m_immediate(reg, reg, reg, static_cast<std::uint16_t>(i & 0xfff)).value_or(0);
    }
    // Without a visible use of sum the optimizer could drop the encoder calls and the loop would
    // time nothing.
    benchmark::DoNotOptimize(sum);
  }
  set_word_rate(state, WORDS_PER_PASS);
}
BENCHMARK(BM_encode_checked);

void BM_encode_short_forms(benchmark::State& state) {
  for (auto _ : state) {
    std::uint32_t sum = 0;
    for (std::uint32_t i = 0; i < WORDS_PER_PASS; i += 4) {
      sum += delay(i);
      sum += delay_pic(i & 127, i & 1, i);
      sum += delay_xpic(i & 4095, i & 1, i & 0x1fff);
      sum += send_off(i & 4095, i & 7, i & 0x7ff);
    }
    benchmark::DoNotOptimize(sum);
  }
  set_word_rate(state, WORDS_PER_PASS);
}
BENCHMARK(BM_encode_short_forms);

void BM_encode_send_controls(benchmark::State& state) {
  // One SENDPIC and one SENDPICP (two words) per step.
  for (auto _ : state) {
    std::uint32_t sum = 0;
    for (std::uint32_t i = 0; i < WORDS_PER_PASS; i += 3) {
      const std::uint32_t cycles = 100 + i;
      // The pair encoder wants one XPIC and one PIC event at the same cycle, hence the shared
      // cycles value and one delay_xpic beside one delay_pic.
      const std::array<ReceiveEvent, 2> pair{
          ReceiveEvent{cycles, delay_xpic(0, 0, 0x100 + (i & 0xff)),
                       ReceiveEventKind::OrdinarySource},
          ReceiveEvent{cycles, delay_pic(0, 0, i & 0x3ffff), ReceiveEventKind::Pointer}};
      sum += encode_send_control(i & 63, pair[0]).value_or(0);
      const auto words = encode_send_control_pair(i & 63, i & 0x3ffff, 1, pair);
      sum += words ? (*words)[0] + (*words)[1] : 0;
    }
    benchmark::DoNotOptimize(sum);
  }
  set_word_rate(state, WORDS_PER_PASS);
}
BENCHMARK(BM_encode_send_controls);

}  // namespace

}  // namespace vantor::exchange::bench
