/*
 * Converts configuration records between JavaScript objects and C++ structs, with the free-form
 * `configuration` map carried as JSON values. On the way in, the record readers fetch named
 * fields, and the map goes through read_json_object and read_json, which call each other for
 * nested containers. One JsonPath accompanies each such read and holds its depth and value budget,
 * so it must be passed down, not recreated. On the way out, json_to_js rebuilds values recursively
 * and the record writers attach only the fields that are present. The first failure ends a
 * conversion and is returned as a BindingError.
 */
#include "kafka/configuration_binding.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "napi/convert.h"
#include "util/debug_text.h"

namespace qavrel::kafka {

using napi::BindingError;
using napi::JsResult;
using napi::JsStatus;
using napi::Status;

namespace {

// This is 2^53 - 1, the end of the range in which a double holds each integer unambiguously.
// json_to_js switches from number to BigInt beyond it.
constexpr double kMaxSafeInteger = 9007199254740991.0;

// For values with no JSON form, such as functions, symbols, and undefined where it is not skipped
// as a property.
BindingError not_json(napi_valuetype type) {
  return BindingError(Status::InvalidArg(),
                      fmt::format("JavaScript value of type `{}` cannot be represented as a JSON value",
                                  napi::type_name(type)));
}

// Arrays and objects that one configuration value may nest inside one another. Property values
// are flat texts for librdkafka, so real values hardly nest at all; the bound keeps every walk
// over a value (reading, its JSON text, writing it back, copying and freeing it) a small, fixed
// amount of native stack on any thread, a worker's included, whatever JavaScript hands over.
constexpr size_t kMaxJsonDepth = 64;

BindingError too_deep() {
  return BindingError(Status::InvalidArg(),
                      fmt::format("JavaScript value is nested deeper than {} levels of arrays and objects "
                                  "and cannot be represented as a JSON value",
                                  kMaxJsonDepth));
}

// Values (arrays, objects and the values in them) read for one configuration map or value. One
// array or object may be reached many times without a cycle, and such sharing makes the tree to
// build grow exponentially with the JavaScript that makes it (`o = [o, o]` forty times gives a
// trillion values): the budget ends that within a fraction of a second, far above anything a
// librdkafka property takes.
constexpr size_t kMaxJsonValues = 1000000;

BindingError too_many() {
  return BindingError(Status::InvalidArg(),
                      fmt::format("JavaScript value holds more than {} arrays, objects and values "
                                  "and cannot be represented as a JSON value",
                                  kMaxJsonValues));
}

BindingError cyclic() {
  return BindingError(Status::InvalidArg(),
                      "JavaScript value holds a cycle (an array or object that contains itself) "
                      "and cannot be represented as a JSON value");
}

// The arrays and objects from the value being read down to the one being read now, and the
// count of values read so far.
class JsonPath {
 public:
  // Counts first and compares afterwards, so value 1000000 is accepted and the next one is
  // refused.
  JsStatus count_value() {
    if (++values_ > kMaxJsonValues) return Err(too_many());
    return Unit{};
  }
  // Refuses at once a list of `n` values that the budget cannot hold.
  JsStatus expect_values(size_t n) const {
    // With 999990 values read, a list of 10 still fits and one of 11 is refused. The min keeps the
    // unsigned subtraction from wrapping once count_value has gone past the limit. Nothing is
    // reserved here: the elements are counted one by one as they are read.
    if (n > kMaxJsonValues - std::min(values_, kMaxJsonValues)) return Err(too_many());
    return Unit{};
  }

  // Refuses `container` when it would nest too deep. A cycle nests without end, so it always
  // gets here; only then are the ancestors compared, to tell a cycle (one that closes within the
  // bound) from a value that is merely too deep, and an acyclic value costs no comparison.
  JsStatus enter(napi_env env, napi_value container) {
    // The path holds at most 64 containers, so the 65th nested one is refused, and a refused
    // container is not pushed.
    if (path_.size() == kMaxJsonDepth) {
      for (napi_value ancestor : path_) {
        bool same = false;
        // Strict equality of two objects is identity, so equal contents in separate objects do not
        // count as a cycle.
        QAVREL_NAPI(napi_strict_equals(env, ancestor, container, &same), "Failed to compare napi values");
        if (same) return Err(cyclic());
      }
      return Err(too_deep());
    }
    path_.push_back(container);
    return Unit{};
  }
  // Must follow each successful enter exactly once, and no failed one. Popping on the way out is
  // what lets siblings share one object without it looking like a cycle.
  void leave() { path_.pop_back(); }

 private:
  // These are bare handles, valid only within the handle scope they came from, so a JsonPath must
  // not outlive the native call that made it.
  std::vector<napi_value> path_;
  size_t values_ = 0;
};

// Declared ahead because the container readers below call it, and it calls them in turn.
JsResult<JsonValue> read_json(napi_env env, napi_value value, JsonPath& path);

JsResult<napi::PropertyList> object_property_names(napi_env env, napi_value object) {
  napi_valuetype type = QAVREL_TRY(napi::type_of(env, object));
  // Functions have a type of their own in Node-API, so they are refused here although JavaScript
  // lets them carry properties.
  if (type != napi_object && type != napi_null && type != napi_undefined) {
    return Err(BindingError(Status(napi_object_expected), "Failed to get property names of given object"));
  }
  // For null and undefined the host raises its own TypeError, which is what the caller throws.
  return napi::list_property_names(env, object);
}

// Each enumerable property, undefined values skipped, converted by json_from_js. Values are read
// by the listed key itself, so that a name holding a NUL is read whole.
JsResult<JsonObject> read_json_object(napi_env env, napi_value object, JsonPath& path) {
  const napi::PropertyList names = QAVREL_TRY(object_property_names(env, object));
  // Checks the number of names before any value is fetched. Properties that turn out undefined are
  // included in this check, though they are never counted against the budget afterwards.
  QAVREL_TRY(path.expect_values(names.length));
  JsonObject out;
  for (uint32_t i = 0; i < names.length; ++i) {
    napi::PropertyName name = QAVREL_TRY(napi::property_name_at(env, names, i));
    napi_value value = QAVREL_TRY(napi::get_property(env, object, name));
    // The test has to come before read_json, which would refuse undefined with an error and would
    // also count it.
    if (QAVREL_TRY(napi::type_of(env, value)) == napi_undefined) continue;
    JsonValue converted = QAVREL_TRY(read_json(env, value, path));
    // The text can be moved out only now, after the lookup by `name` is done. Should two keys
    // yield the same text, the later value wins.
    out.insert_or_assign(std::move(name.text), std::move(converted));
  }
  return out;
}

// Works in two steps with separate errors: a value that cannot be read as text keeps the status of
// that failure, while a text that names no protocol gives InvalidArg. The match is exact, so "ssl"
// is refused and "Ssl" accepted.
JsResult<SecurityProtocol> to_security_protocol(napi_env env, napi_value value) {
  auto text = napi::to_string(env, value);
  if (!text.ok()) {
    auto error = std::move(text).error();
    return Err(BindingError(error.status,
                            "Failed to convert napi value into enum `SecurityProtocol`. " + error.display()));
  }
  auto protocol = parse_security_protocol(text.value());
  if (!protocol) {
    return Err(BindingError(Status::InvalidArg(),
                            fmt::format("value `{}` does not match any variant of enum `SecurityProtocol`",
                                        debug_quoted(text.value()))));
  }
  return *protocol;
}

// Adds the record and field names to the error, since read_configuration_map does not know which
// record it is reading.
JsResult<std::optional<ConfigurationMap>> read_map_field(napi_env env, napi_value record,
                                                         const char* record_name) {
  auto map = read_configuration_map(env, record);
  if (!map.ok()) return Err(napi::with_field_suffix(std::move(map).error(), record_name, "configuration"));
  return std::move(map).value();
}

JsResult<napi_value> string_value(napi_env env, const std::string& s) { return napi::make_string(env, s); }

// Reads the contents of a container that read_json has already entered on the path. Unlike an
// undefined property, an undefined array element is not skipped but fails the read, as the gap in
// `[1, , 2]` does, because dropping it would shift the elements after it.
JsResult<JsonValue> read_json_container(napi_env env, napi_value value, JsonPath& path) {
  bool is_array = false;
  QAVREL_NAPI(napi_is_array(env, value, &is_array), "Failed to check whether value is an Array");
  if (!is_array) return JsonValue(QAVREL_TRY(read_json_object(env, value, path)));
  uint32_t length = 0;
  QAVREL_NAPI(napi_get_array_length(env, value, &length), "Failed to get Array length");
  // An array longer than the remaining budget fails here, before any element is fetched.
  QAVREL_TRY(path.expect_values(length));
  JsonArray out;
  for (uint32_t i = 0; i < length; ++i) {
    napi_value element;
    QAVREL_NAPI(napi_get_element(env, value, i, &element), fmt::format("Failed to get element with index `{}`", i));
    out.push_back(QAVREL_TRY(read_json(env, element, path)));
  }
  return JsonValue(std::move(out));
}

// Every nested value passes through here and is counted before its type is looked at, containers
// included: `[1, 2]` uses three of the budget.
JsResult<JsonValue> read_json(napi_env env, napi_value value, JsonPath& path) {
  QAVREL_TRY(path.count_value());
  napi_valuetype type = QAVREL_TRY(napi::type_of(env, value));
  switch (type) {
    case napi_null:
      return JsonValue::null();
    case napi_boolean:
      return JsonValue(QAVREL_TRY(napi::to_bool(env, value)));
    case napi_string:
      return JsonValue(QAVREL_TRY(napi::to_string(env, value)));
    case napi_number: {
      double d = 0;
      QAVREL_NAPI(napi_get_value_double(env, value, &d), "Failed to convert napi value into Number");
      // JSON has no notation for NaN or the infinities, so they are refused rather than turned
      // into null.
      if (!std::isfinite(d)) {
        return Err(BindingError(Status::InvalidArg(),
                                fmt::format("JavaScript number `{}` cannot be represented as a JSON number",
                                            std::isnan(d) ? "NaN" : (d > 0 ? "Infinity" : "-Infinity"))));
      }
      // Whole numbers in the unsigned 32-bit range become Unsigned and negative ones down to -2^31
      // become Signed; the rest stay Float. So 5 is Unsigned, -5 is Signed, and both 5.5 and
      // 4294967296 are Float. Negative zero passes `d >= 0` and becomes an Unsigned 0, losing its
      // sign.
      if (d == std::trunc(d)) {
        if (d >= 0 && d <= 4294967295.0) return JsonValue::from_uint64(static_cast<uint64_t>(d));
        if (d >= -2147483648.0 && d < 0) return JsonValue::from_int64(static_cast<int64_t>(d));
      }
      return JsonValue::from_double(d);
    }
    case napi_bigint: {
      size_t words = 0;
      int sign = 0;
      // With no sign and no word buffer given, this call only reports how many 64-bit words the
      // value needs.
      QAVREL_NAPI(napi_get_value_bigint_words(env, value, nullptr, &words, nullptr),
                  "Failed to convert napi value into BigInt");
      uint64_t word = 0;
      // One word holds the magnitude and `sign` is kept apart from it. Zero needs no words at all,
      // hence the explicit reset below.
      if (words <= 1) {
        size_t one = 1;
        QAVREL_NAPI(napi_get_value_bigint_words(env, value, &sign, &one, &word),
                    "Failed to convert napi value into BigInt");
        if (words == 0) word = 0;
        if (!sign) return JsonValue::from_uint64(word);
        // The subtraction wraps in unsigned arithmetic, which gives the two's complement pattern:
        // for -5n, word is 5, 0 - 5 is 2^64 - 5, and the cast yields -5. A magnitude of exactly
        // 2^63 still fits, as the lowest int64.
        if (word <= (uint64_t{1} << 63)) return JsonValue::from_int64(static_cast<int64_t>(0 - word));
      }
      // Anything outside the 64-bit ranges is kept exactly, as decimal text: 18446744073709551616n
      // (2^64) becomes a JSON string and would be written back as a string, not as a BigInt.
      napi_value text;
      QAVREL_NAPI(napi_coerce_to_string(env, value, &text), "Failed to convert BigInt into String");
      return JsonValue(QAVREL_TRY(napi::to_string(env, text)));
    }
    case napi_object: {
      QAVREL_TRY(path.enter(env, value));
      // The result is held without QAVREL_TRY, which would return on failure before leave has run
      // and break the pairing with enter.
      auto converted = read_json_container(env, value, path);
      path.leave();
      return converted;
    }
    default:
      return Err(not_json(type));
  }
}

}  // namespace

// Each call starts a new path, so depth and budget apply to one value and do not add up over
// several calls.
JsResult<JsonValue> json_from_js(napi_env env, napi_value value) {
  JsonPath path;
  return read_json(env, value, path);
}

// The JavaScript type follows from the size of the value and not from the type it was read from:
// 5n is stored as Unsigned 5 and comes back as the number 5.
JsResult<napi_value> json_to_js(napi_env env, const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::Null:
      return napi::null_value(env);
    case JsonValue::Kind::Bool:
      return napi::make_bool(env, value.as_bool());
    case JsonValue::Kind::Unsigned: {
      uint64_t n = value.as_uint64();
      // 9007199254740991 is still written as a number; 9007199254740992 becomes a BigInt, because
      // from there on neighbouring integers share a double.
      if (n <= static_cast<uint64_t>(kMaxSafeInteger)) return napi::make_double(env, static_cast<double>(n));
      napi_value out;
      QAVREL_NAPI(napi_create_bigint_uint64(env, n, &out), "Failed to create napi BigInt");
      return out;
    }
    case JsonValue::Kind::Signed: {
      int64_t n = value.as_int64();
      // Only the lower end is tested, which relies on Signed values being negative, as read_json
      // makes them. Large positive integers belong in Unsigned.
      if (n >= -static_cast<int64_t>(kMaxSafeInteger)) return napi::make_double(env, static_cast<double>(n));
      napi_value out;
      QAVREL_NAPI(napi_create_bigint_int64(env, n, &out), "Failed to create napi BigInt");
      return out;
    }
    case JsonValue::Kind::Float:
      return napi::make_double(env, value.as_double());
    case JsonValue::Kind::String:
      return napi::make_string(env, value.as_string());
    case JsonValue::Kind::Array: {
      const auto& items = value.as_array();
      napi_value out;
      // The array gets its full length first and is then filled by index, so the order of the
      // items is kept.
      QAVREL_NAPI(napi_create_array_with_length(env, items.size(), &out), "Failed to create napi Array");
      for (size_t i = 0; i < items.size(); ++i) {
        napi_value element = QAVREL_TRY(json_to_js(env, items[i]));
        QAVREL_TRY(napi::set_element(env, out, static_cast<uint32_t>(i), element));
      }
      return out;
    }
    case JsonValue::Kind::Object: {
      napi_value out = QAVREL_TRY(napi::make_object(env));
      for (const auto& [key, item] : value.as_object()) {
        napi_value element = QAVREL_TRY(json_to_js(env, item));
        QAVREL_TRY(napi::set_property(env, out, key, element));
      }
      return out;
    }
  }
  // Reached only for a kind outside the enumerators; each case above returns.
  return napi::undefined_value(env);
}

// An absent field gives an empty optional, while `{}` gives a map that is present but empty, and
// callers can tell the two apart.
JsResult<std::optional<ConfigurationMap>> read_configuration_map(napi_env env, napi_value record) {
  auto raw = QAVREL_TRY(napi::get_field(env, record, "configuration"));
  if (!raw) return std::optional<ConfigurationMap>{};
  JsonPath path;
  // The map object itself is neither counted nor put on the path; both start with its property
  // values. A map that contains itself is still caught: it is entered as a property value, repeats
  // until the path is full, and is then found among its own ancestors.
  return std::optional<ConfigurationMap>(QAVREL_TRY(read_json_object(env, *raw, path)));
}

// Fields are read in the order below and the first bad one ends the read, so an object with
// several faults reports only the earliest. The last argument of each field reader is the
// converter for that field's type.
JsResult<KafkaConfiguration> read_kafka_configuration(napi_env env, napi_value value) {
  constexpr const char* kRecord = "KafkaConfiguration";
  KafkaConfiguration out;
  out.brokers = QAVREL_TRY(napi::read_required_field(env, value, kRecord, "brokers", napi::to_string));
  out.client_id = QAVREL_TRY(napi::read_required_field(env, value, kRecord, "clientId", napi::to_string));
  out.security_protocol =
      QAVREL_TRY(napi::read_optional_field(env, value, kRecord, "securityProtocol", to_security_protocol));
  out.configuration = QAVREL_TRY(read_map_field(env, value, kRecord));
  out.log_level = QAVREL_TRY(napi::read_optional_field(env, value, kRecord, "logLevel", napi::to_string));
  out.broker_address_family =
      QAVREL_TRY(napi::read_optional_field(env, value, kRecord, "brokerAddressFamily", napi::to_string));
  return out;
}

JsResult<ConsumerConfiguration> read_consumer_configuration(napi_env env, napi_value value) {
  constexpr const char* kRecord = "ConsumerConfiguration";
  ConsumerConfiguration out;
  out.group_id = QAVREL_TRY(napi::read_required_field(env, value, kRecord, "groupId", napi::to_string));
  out.enable_auto_commit =
      QAVREL_TRY(napi::read_optional_field(env, value, kRecord, "enableAutoCommit", napi::to_bool));
  out.configuration = QAVREL_TRY(read_map_field(env, value, kRecord));
  // Passed on in milliseconds, as given; absence is kept as an empty optional and no default is
  // filled in.
  out.fetch_metadata_timeout =
      QAVREL_TRY(napi::read_optional_field(env, value, kRecord, "fetchMetadataTimeout", napi::to_int64));
  return out;
}

// No field is required, so an object without any of them yields a record with every optional
// empty.
JsResult<ProducerConfiguration> read_producer_configuration(napi_env env, napi_value value) {
  constexpr const char* kRecord = "ProducerConfiguration";
  ProducerConfiguration out;
  out.queue_timeout = QAVREL_TRY(napi::read_optional_field(env, value, kRecord, "queueTimeout", napi::to_int64));
  out.auto_flush = QAVREL_TRY(napi::read_optional_field(env, value, kRecord, "autoFlush", napi::to_bool));
  out.configuration = QAVREL_TRY(read_map_field(env, value, kRecord));
  return out;
}

// Attaches the finished map to `object` as its last step, so a value that fails to convert leaves
// `object` without a partly filled `configuration`.
JsStatus write_configuration_map(napi_env env, napi_value object, const ConfigurationMap& map) {
  napi_value out = QAVREL_TRY(napi::make_object(env));
  for (const auto& [name, value] : map) {
    napi_value js = QAVREL_TRY(json_to_js(env, value));
    QAVREL_TRY(napi::set_property(env, out, name, js));
  }
  return napi::set_property(env, object, "configuration", out);
}

JsResult<napi_value> write_kafka_configuration(napi_env env, const KafkaConfiguration& c) {
  napi_value out = QAVREL_TRY(napi::make_object(env));
  QAVREL_TRY(napi::set_property(env, out, "brokers", QAVREL_TRY(string_value(env, c.brokers))));
  QAVREL_TRY(napi::set_property(env, out, "clientId", QAVREL_TRY(string_value(env, c.client_id))));
  // Absent fields are left off the object instead of being set to undefined, so `in` and
  // Object.keys see only what was configured, and reading the object again gives the same
  // absences.
  if (c.security_protocol) {
    napi_value p = QAVREL_TRY(napi::make_string(env, security_protocol_name(*c.security_protocol)));
    QAVREL_TRY(napi::set_property(env, out, "securityProtocol", p));
  }
  if (c.configuration) QAVREL_TRY(write_configuration_map(env, out, *c.configuration));
  if (c.log_level) QAVREL_TRY(napi::set_property(env, out, "logLevel", QAVREL_TRY(string_value(env, *c.log_level))));
  if (c.broker_address_family) {
    QAVREL_TRY(napi::set_property(env, out, "brokerAddressFamily",
                                  QAVREL_TRY(string_value(env, *c.broker_address_family))));
  }
  return out;
}

// Mirrors read_consumer_configuration: a field added to the record has to be added to both, or it
// is lost on the way back to JavaScript.
JsResult<napi_value> write_consumer_configuration(napi_env env, const ConsumerConfiguration& c) {
  napi_value out = QAVREL_TRY(napi::make_object(env));
  QAVREL_TRY(napi::set_property(env, out, "groupId", QAVREL_TRY(string_value(env, c.group_id))));
  // Tests presence, not the value, so an explicit false is written out too.
  if (c.enable_auto_commit) {
    QAVREL_TRY(napi::set_property(env, out, "enableAutoCommit", QAVREL_TRY(napi::make_bool(env, *c.enable_auto_commit))));
  }
  if (c.configuration) QAVREL_TRY(write_configuration_map(env, out, *c.configuration));
  if (c.fetch_metadata_timeout) {
    QAVREL_TRY(napi::set_property(env, out, "fetchMetadataTimeout",
                                  QAVREL_TRY(napi::make_int64(env, *c.fetch_metadata_timeout))));
  }
  return out;
}

}  // namespace qavrel::kafka
