// librdkafka properties whose values never appear in a log line or an error text.
#pragma once

#include <string_view>

namespace qavrel::rdkafka {

inline constexpr std::string_view kRedacted = "[redacted]";

// The properties librdkafka itself marks sensitive, and any name holding "password" or "secret".
// Names are matched without regard to letter case: librdkafka refuses a wrongly cased name, and
// its refusal quotes the value, so such a name must be caught too.
bool is_sensitive_property(std::string_view name);

// A property librdkafka refuses may be a misspelt secret ("sasl.passwrd", "api_key"): besides the
// sensitive properties, any name holding "pass", "secret" or "key", in any letter case, counts
// as secret when its value would be quoted in the refusal.
bool looks_secret(std::string_view name);

// Whether librdkafka knows the property (as a client or a topic property), in its own spelling.
bool is_librdkafka_property(std::string_view name);

// The text to show for `value` of property `name` in logged settings: "[redacted]" for a
// sensitive property, and for a name that looks secret but that librdkafka does not know (it is
// logged before librdkafka refuses it); else the value itself. The value handed to librdkafka is
// never this one.
std::string_view redacted_value(std::string_view name, std::string_view value);

// The text to show for the value of a refused property: "[redacted]" when the name looks secret.
std::string_view refused_value(std::string_view name, std::string_view value);

}  // namespace qavrel::rdkafka
