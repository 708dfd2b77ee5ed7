// How configuration values are spelled for librdkafka, which takes every property as text.
#pragma once

#include <map>
#include <string>

#include "kafka/json_value.h"

namespace qavrel::kafka {

// A string stays as it is (no quotes, no escapes); null is "null"; booleans "true" and "false";
// integers in decimal; floats by float_text; arrays and objects as compact_json. Cannot fail.
std::map<std::string, std::string> stringify_configuration_map(ConfigurationMap map);

// The shortest decimal text that reads back as `value`, laid out the way JavaScript users expect
// from a JSON writer: whole values below 1e16 end in ".0" (5000000000 is "5000000000.0"), the
// point moves into the digits down to 1e-5, and larger or smaller magnitudes take exponent form
// without "+" or leading zeros ("1e21", "1.5e-7"). Zero is "0.0", negative zero "-0.0".
std::string float_text(double value);

// JSON text without any blank, object keys in ascending byte order.
std::string compact_json(const JsonValue& value);
void append_compact_json(std::string& out, const JsonValue& value);

}  // namespace qavrel::kafka
