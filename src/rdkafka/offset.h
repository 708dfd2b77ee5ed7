// librdkafka's offsets of list elements and seeks, with their symbolic values named.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qavrel::rdkafka {

class Offset {
 public:
  enum class Kind { Beginning, End, Stored, Invalid, Offset, OffsetTail };

  static constexpr int64_t kRawBeginning = -2;
  static constexpr int64_t kRawEnd = -1;
  static constexpr int64_t kRawStored = -1000;
  static constexpr int64_t kRawInvalid = -1001;
  static constexpr int64_t kRawTailBase = -2000;

  static constexpr Offset beginning() { return Offset(Kind::Beginning, 0); }
  static constexpr Offset end() { return Offset(Kind::End, 0); }
  static constexpr Offset stored() { return Offset(Kind::Stored, 0); }
  static constexpr Offset invalid() { return Offset(Kind::Invalid, 0); }
  // An explicit offset; only 0 and above can be handed to librdkafka.
  static constexpr Offset at(int64_t n) { return Offset(Kind::Offset, n); }
  // `n` messages before the end.
  static constexpr Offset tail(int64_t n) { return Offset(Kind::OffsetTail, n); }

  // The four special values by name, -2000 and below as a tail, anything else as an offset.
  static Offset from_raw(int64_t raw);

  Kind kind() const { return kind_; }
  // The number of Offset(n) and OffsetTail(n); 0 for the symbolic kinds.
  int64_t value() const { return value_; }

  // librdkafka's value; none for an offset below 0 or a tail that does not fit.
  std::optional<int64_t> to_raw() const;

  // "Beginning", "End", "Stored", "Invalid", "Offset(5)", "OffsetTail(3)".
  std::string text() const;

  friend bool operator==(const Offset&, const Offset&) = default;

 private:
  constexpr Offset(Kind kind, int64_t value) : kind_(kind), value_(value) {}
  Kind kind_;
  int64_t value_;
};

}  // namespace qavrel::rdkafka
