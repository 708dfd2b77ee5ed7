/*
 * Draws a random six-character prefix, its generator seeded with two 32-bit entropy values.
 */
#include "kafka/producer/message_id.h"

#include <cstdint>
#include <random>
#include <string_view>

namespace qavrel::kafka::producer {

namespace {
constexpr std::string_view kMessageIdAlphabet = "_-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
}  // namespace

std::string make_message_id_prefix() {
  std::random_device entropy;
  std::mt19937_64 generator(uint64_t{entropy()} << 32 | entropy());
  std::string prefix;
  while (prefix.size() < 5) {
    uint64_t bytes = generator();
    for (int i = 0; i < 8 && prefix.size() < 5; ++i) {
      // The alphabet holds exactly 64 symbols, so mask 63 never indexes past it: byte 200 gives 8,
      // symbol '6'.
      prefix.push_back(kMessageIdAlphabet[(bytes >> (8 * i)) & 63]);
    }
  }
  prefix.push_back('_');
  return prefix;
}

}  // namespace qavrel::kafka::producer
