// What a fetched message's record shows without parsing it.
#pragma once

#include <librdkafka/rdkafka.h>

#include <cstddef>
#include <cstdint>

namespace qavrel::rdkafka {

// Whether the bytes around a value are those of a record of the current format (the one with
// headers) whose header count is 0: the value's length as a zigzag varint right before it, and
// the header count, a zigzag varint too, right after it. `value` must have `size` > 0 readable
// bytes and sit where the record puts it.
bool record_value_ends_headerless(const uint8_t* value, size_t size);

// Whether a fetched message certainly has no headers, told from its record. librdkafka parses
// the headers of every message that is asked for them, with an allocation even where the record
// has none; a message for which this is true needs no asking. False means "ask librdkafka".
//
// Only messages of the current record format qualify: they come with a leader epoch, and their
// value points into the fetched record. A value of length 0 is not in the record (librdkafka
// gives a constant for it), nor is a null one, so those are always asked about.
bool fetched_without_headers(const rd_kafka_message_t& message);

}  // namespace qavrel::rdkafka
