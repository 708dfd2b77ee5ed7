/*
 * Converts between librdkafka's single signed offset number and a kind with a value, and renders
 * that pair as text. Reading a raw number always yields some Offset, while writing one back can
 * fail, so callers of to_raw must handle an empty result.
 */
#include "rdkafka/offset.h"

#include <fmt/format.h>

#include <limits>

namespace qavrel::rdkafka {

Offset Offset::from_raw(int64_t raw) {
  switch (raw) {
    case kRawBeginning: return beginning();
    case kRawEnd: return end();
    case kRawStored: return stored();
    case kRawInvalid: return invalid();
    default: break;
  }
  // -2003 becomes tail(3) and -2000 becomes tail(0). Other negatives, such as -5, become explicit
  // offsets that to_raw refuses.
  if (raw <= kRawTailBase) return tail(kRawTailBase - raw);
  return at(raw);
}

std::optional<int64_t> Offset::to_raw() const {
  switch (kind_) {
    case Kind::Beginning: return kRawBeginning;
    case Kind::End: return kRawEnd;
    case Kind::Stored: return kRawStored;
    case Kind::Invalid: return kRawInvalid;
    case Kind::Offset:
      if (value_ < 0) return std::nullopt;
      return value_;
    case Kind::OffsetTail:
      // The largest tail accepted, 9223372036854773808, maps exactly to the int64_t minimum; one
      // more would overflow the subtraction below.
      if (value_ < 0 || value_ > kRawTailBase - std::numeric_limits<int64_t>::min()) return std::nullopt;
      return kRawTailBase - value_;
  }
  return std::nullopt;
}

std::string Offset::text() const {
  switch (kind_) {
    case Kind::Beginning: return "Beginning";
    case Kind::End: return "End";
    case Kind::Stored: return "Stored";
    case Kind::Invalid: return "Invalid";
    case Kind::Offset: return fmt::format("Offset({})", value_);
    case Kind::OffsetTail: return fmt::format("OffsetTail({})", value_);
  }
  return {};
}

}  // namespace qavrel::rdkafka
