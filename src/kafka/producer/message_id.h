// Message identities: a prefix made once per producer, then the producer's message counter.
#pragma once

#include <string>

namespace qavrel::kafka::producer {

// Five symbols of "_-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ", each picked
// by the low six bits of a random byte from a generator seeded by the operating system, and "_".
std::string make_message_id_prefix();

}  // namespace qavrel::kafka::producer
