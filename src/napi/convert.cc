#include "napi/convert.h"

#include <cstdlib>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "napi/env_data.h"

namespace qavrel::napi {

namespace {

// napi_fatal_error ends the process, so callers have no branch for a return from here.
void fatal(const char* location, const char* message) {
  napi_fatal_error(location, NAPI_AUTO_LENGTH, message, NAPI_AUTO_LENGTH);
}

// For a value already known to be a string. The first call, without a buffer, gives only the byte
// count, terminator excluded; the second fills a buffer of that size.
JsResult<std::string> read_utf8(napi_env env, napi_value value) {
  size_t length = 0;
  QAVREL_NAPI(napi_get_value_string_utf8(env, value, nullptr, 0, &length),
              "Failed to convert napi value into String");
  std::string out(length, '\0');
  // The size handed over counts the terminating NUL, for which std::string keeps a place past its
  // last character. For "é" the length is 2 and the size 3; with 2 there would be room for one
  // byte only and the character would be lost.
  QAVREL_NAPI(napi_get_value_string_utf8(env, value, out.data(), length + 1, &length),
              "Failed to convert napi value into String");
  out.resize(length);
  return out;
}

// Drops an exception that user code (a getter, a toJSON) raised while a value was described.
void clear_pending_exception(napi_env env) {
  bool pending = false;
  // Calls that can run JavaScript refuse to work while an exception is pending, so one left behind
  // would make later calls fail.
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value ignored;
    napi_get_and_clear_last_exception(env, &ignored);
  }
}

// A described value is cut to this many bytes: an error text names the value, it does not carry
// it (a 500 MB text in a message would not even fit a JavaScript string).
constexpr size_t kMaxDescriptionBytes = 256;

// The first `limit` bytes or fewer, cut before a UTF-8 sequence so that only whole characters
// stay, and "..." after them; a text within the limit stays as it is.
std::string shortened(std::string text, size_t limit = kMaxDescriptionBytes) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte to go. If it continues a character, end steps back to the lead
  // byte: with a three-byte character at bytes 254 to 256 and limit 256, end goes 256, 255, 254,
  // and 254 bytes plus the dots remain.
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  text += "...";
  return text;
}

// JSON text of an object for messages; empty when it cannot be had (cycles, throwing getters, a
// JSON that user code replaced or removed). Whatever that raises is dropped: describing a value
// must not replace the error that describes it.
std::string json_text(napi_env env, napi_value value) {
  napi_value global, json, stringify, text;
  // The chain stops at the first failed step, so no later call sees an unset handle. The value's
  // own toJSON or getters may run in the last one.
  if (napi_get_global(env, &global) != napi_ok || napi_get_named_property(env, global, "JSON", &json) != napi_ok ||
      napi_get_named_property(env, json, "stringify", &stringify) != napi_ok ||
      napi_call_function(env, json, stringify, 1, &value, &text) != napi_ok) {
    clear_pending_exception(env);
    return {};
  }
  // JSON.stringify can succeed with undefined, for instance when a toJSON returns undefined; that
  // gives the empty text too.
  napi_valuetype type;
  if (napi_typeof(env, text, &type) != napi_ok || type != napi_string) return {};
  auto s = read_utf8(env, text);
  return s.ok() ? std::move(s).value() : std::string();
}

// A record field: undefined counts as absent.
JsResult<std::optional<napi_value>> unless_undefined(napi_env env, napi_value value) {
  if (QAVREL_TRY(type_of(env, value)) == napi_undefined) return std::optional<napi_value>{};
  return std::optional<napi_value>(value);
}

// Meant for the failure path only, since describing an object can run user code. The number 42
// where a string is wanted gives "Failed to convert JavaScript value `42` into type `String`".
BindingError wrong_type(napi_env env, napi_value value, Status status, std::string_view expected) {
  return BindingError(status, fmt::format("Failed to convert JavaScript value `{}` into type `{}`",
                                          describe_value(env, value), expected));
}

}  // namespace

std::string_view type_name(napi_valuetype type) {
  switch (type) {
    case napi_undefined: return "Undefined";
    case napi_null: return "Null";
    case napi_boolean: return "Boolean";
    case napi_number: return "Number";
    case napi_string: return "String";
    case napi_symbol: return "Symbol";
    case napi_object: return "Object";
    case napi_function: return "Function";
    case napi_external: return "External";
    case napi_bigint: return "BigInt";
  }
  // Reached by a value outside the cases above. Without a default label, a compiler can warn when
  // an enumerator has no case.
  return "Unknown";
}

JsResult<napi_valuetype> type_of(napi_env env, napi_value value) {
  napi_valuetype type;
  QAVREL_NAPI(napi_typeof(env, value, &type), "Failed to get the type of napi value");
  return type;
}

namespace {

// Gives a text in every case, because it serves an error that is already being built: when the
// host's own text cannot be had, a number falls back to fmt's text, a BigInt or object to its bare
// type name.
std::string describe_whole_value(napi_env env, napi_value value) {
  napi_valuetype type;
  if (napi_typeof(env, value, &type) != napi_ok) return "Unknown";
  switch (type) {
    case napi_number: {
      double d = 0;
      napi_get_value_double(env, value, &d);
      napi_value text;
      // The host's own number text ("9092", "1.5", "NaN").
      if (napi_coerce_to_string(env, value, &text) == napi_ok) {
        auto s = read_utf8(env, text);
        if (s.ok()) return std::move(s).value();
      }
      return fmt::format("{}", d);
    }
    case napi_boolean: {
      bool b = false;
      napi_get_value_bool(env, value, &b);
      return b ? "true" : "false";
    }
    case napi_bigint: {
      napi_value text;
      if (napi_coerce_to_string(env, value, &text) == napi_ok) {
        auto s = read_utf8(env, text);
        if (s.ok()) return std::move(s).value() + "n";
      }
      return "BigInt";
    }
    case napi_function: {
      napi_value name;
      std::string fname;
      if (napi_get_named_property(env, value, "name", &name) == napi_ok) {
        napi_valuetype nt;
        // `name` is a property user code can redefine, so a non-string is passed over, and a
        // getter that throws has its exception cleared below. An unnamed function gives "function
        // " with nothing after it.
        if (napi_typeof(env, name, &nt) == napi_ok && nt == napi_string) {
          auto s = read_utf8(env, name);
          if (s.ok()) fname = std::move(s).value();
        }
      } else {
        clear_pending_exception(env);
      }
      return "function " + fname;
    }
    case napi_object: {
      std::string json = json_text(env, value);
      return json.empty() ? std::string("Object") : "Object " + json;
    }
    default:
      return std::string(type_name(type));
  }
}

}  // namespace

// The cut comes last and so counts the "Object " or "function " prefix: at most 256 bytes plus the
// three dots. The full text is built before that.
std::string describe_value(napi_env env, napi_value value) {
  return shortened(describe_whole_value(env, value));
}

JsResult<std::string> to_string(napi_env env, napi_value value) {
  napi_valuetype type = QAVREL_TRY(type_of(env, value));
  // No coercion: the number 5 is refused, not read as "5". Checking here rather than leaving it to
  // the host's status lets the message quote the value.
  if (type != napi_string) return Err(wrong_type(env, value, Status::StringExpected(), "String"));
  return read_utf8(env, value);
}

JsResult<bool> to_bool(napi_env env, napi_value value) {
  napi_valuetype type = QAVREL_TRY(type_of(env, value));
  if (type != napi_boolean) return Err(wrong_type(env, value, Status::BooleanExpected(), "Boolean"));
  bool out = false;
  QAVREL_NAPI(napi_get_value_bool(env, value, &out), "Failed to convert napi value into Boolean");
  return out;
}

JsResult<int64_t> to_int64(napi_env env, napi_value value) {
  napi_valuetype type = QAVREL_TRY(type_of(env, value));
  if (type != napi_number) return Err(wrong_type(env, value, Status::NumberExpected(), "Number"));
  int64_t out = 0;
  // 2.9 gives 2 and -2.9 gives -2; NaN passes the check above, being a Number, and gives 0.
  QAVREL_NAPI(napi_get_value_int64(env, value, &out), "Failed to convert napi value into Number");
  return out;
}

JsResult<napi_value> make_string(napi_env env, std::string_view text) {
  napi_value out;
  // The size is passed along, so `text` needs no terminator and a NUL within it is kept.
  QAVREL_NAPI(napi_create_string_utf8(env, text.data(), text.size(), &out),
              "Failed to create napi String");
  return out;
}

JsResult<napi_value> make_bool(napi_env env, bool value) {
  napi_value out;
  QAVREL_NAPI(napi_get_boolean(env, value, &out), "Failed to create napi Boolean");
  return out;
}

JsResult<napi_value> make_int32(napi_env env, int32_t value) {
  napi_value out;
  QAVREL_NAPI(napi_create_int32(env, value, &out), "Failed to create napi Number");
  return out;
}

JsResult<napi_value> make_int64(napi_env env, int64_t value) {
  napi_value out;
  // A JavaScript number is a double, so integers are sure to be exact only up to 2^53:
  // 9007199254740993 arrives as 9007199254740992.
  QAVREL_NAPI(napi_create_int64(env, value, &out), "Failed to create napi Number");
  return out;
}

JsResult<napi_value> make_double(napi_env env, double value) {
  napi_value out;
  QAVREL_NAPI(napi_create_double(env, value, &out), "Failed to create napi Number");
  return out;
}

JsResult<napi_value> make_object(napi_env env) {
  napi_value out;
  QAVREL_NAPI(napi_create_object(env, &out), "Failed to create napi Object");
  return out;
}

JsResult<napi_value> undefined_value(napi_env env) {
  napi_value out;
  QAVREL_NAPI(napi_get_undefined(env, &out), "Failed to get undefined");
  return out;
}

JsResult<napi_value> null_value(napi_env env) {
  napi_value out;
  QAVREL_NAPI(napi_get_null(env, &out), "Failed to get null");
  return out;
}

JsResult<napi_value> make_key(napi_env env, std::string_view name) {
  napi_value key;
  QAVREL_NAPI(napi_create_string_utf8(env, name.data(), name.size(), &key), "Failed to create napi String");
  return key;
}

JsResult<std::string> property_name_text(napi_env env, napi_value key) {
  // String keys are read without a coercion. The number 7 takes the path below and becomes "7"; a
  // Symbol cannot be coerced and ends in an error.
  if (QAVREL_TRY(type_of(env, key)) == napi_string) return read_utf8(env, key);
  napi_value text;
  QAVREL_NAPI(napi_coerce_to_string(env, key, &text), "Failed to convert napi value into String");
  return to_string(env, text);
}

JsResult<PropertyList> list_property_names(napi_env env, napi_value object) {
  PropertyList list{};
  QAVREL_NAPI(napi_get_property_names(env, object, &list.names), "Failed to get property names of given object");
  QAVREL_NAPI(napi_get_array_length(env, list.names, &list.length), "Failed to get Array length");
  return list;
}

JsResult<PropertyName> property_name_at(napi_env env, const PropertyList& list, uint32_t index) {
  napi_value key;
  QAVREL_NAPI(napi_get_element(env, list.names, index, &key),
              fmt::format("Failed to get element with index `{}`", index));
  std::string text = QAVREL_TRY(property_name_text(env, key));
  return PropertyName{key, std::move(text)};
}

JsResult<std::vector<PropertyName>> property_names(napi_env env, napi_value object) {
  const PropertyList list = QAVREL_TRY(list_property_names(env, object));
  std::vector<PropertyName> out;
  out.reserve(list.length);
  // The first name that fails ends the listing with its error; no partial list comes back.
  for (uint32_t i = 0; i < list.length; ++i) out.push_back(QAVREL_TRY(property_name_at(env, list, i)));
  return out;
}

JsResult<napi_value> get_property(napi_env env, napi_value object, const PropertyName& name) {
  napi_value value;
  QAVREL_NAPI(napi_get_property(env, object, name.key, &value),
              fmt::format("Failed to get property with field `{}`", name.text));
  return value;
}

namespace {

napi_status define_data_property(napi_env env, napi_value object, napi_value key, napi_value value) {
  // The slots are utf8name, name, method, getter, setter, value, attributes and data. With
  // utf8name null the host takes the name from `key`, which lets a name with a NUL pass whole.
  // napi_default_jsproperty makes the property writable, enumerable and configurable; napi_default
  // would make it read-only and hidden from enumeration.
  const napi_property_descriptor descriptor{nullptr, key,    nullptr, nullptr, nullptr,
                                            value,   napi_default_jsproperty, nullptr};
  return napi_define_properties(env, object, 1, &descriptor);
}

}  // namespace

JsStatus set_property(napi_env env, napi_value object, std::string_view name, napi_value value) {
  napi_value key = QAVREL_TRY(make_key(env, name));
  QAVREL_NAPI(define_data_property(env, object, key, value), fmt::format("Failed to set property with field `{}`", name));
  return Unit{};
}

JsStatus set_element(napi_env env, napi_value array, uint32_t index, napi_value value) {
  napi_value key;
  QAVREL_NAPI(napi_create_uint32(env, index, &key), "Failed to create napi Number");
  // A descriptor's name must be a string or symbol, so the index goes in as decimal text. "3"
  // names the same element as 3, and defining it on a shorter array raises the length to 4.
  QAVREL_NAPI(napi_coerce_to_string(env, key, &key), "Failed to convert napi value into String");
  QAVREL_NAPI(define_data_property(env, array, key, value), fmt::format("Failed to set element with index `{}`", index));
  return Unit{};
}

JsResult<std::optional<napi_value>> get_field(napi_env env, napi_value object, const char* name) {
  napi_value key = QAVREL_TRY(make_key(env, name));
  napi_value value;
  QAVREL_NAPI(napi_get_property(env, object, key, &value), fmt::format("Failed to get property with field `{}`", name));
  return unless_undefined(env, value);
}

// Keeps the pointer `name`, not a copy of the text, and a handle of the current scope, so a
// FieldKey must not be stored beyond the call that made it.
JsResult<FieldKey> make_field_key(napi_env env, const char* name) {
  return FieldKey{name, QAVREL_TRY(make_key(env, name))};
}

JsResult<std::optional<napi_value>> get_field(napi_env env, napi_value object, const FieldKey& field) {
  napi_value value;
  QAVREL_NAPI(napi_get_property(env, object, field.key, &value),
              fmt::format("Failed to get property with field `{}`", field.name));
  return unless_undefined(env, value);
}

JsStatus set_field(napi_env env, napi_value object, const FieldKey& field, napi_value value) {
  QAVREL_NAPI(napi_set_property(env, object, field.key, value),
              fmt::format("Failed to set property with field `{}`", field.name));
  return Unit{};
}

JsStatus set_field(napi_env env, napi_value object, const char* name, napi_value value) {
  return set_property(env, object, name, value);
}

// Only the reason grows; status, cause and js_error stay. Nested records add their suffixes from
// the inside out, as in "... on Inner.id on Outer.item".
BindingError with_field_suffix(BindingError error, std::string_view record, std::string_view field) {
  error.reason += fmt::format(" on {}.{}", record, field);
  return error;
}

// Names the field alone: read_required_field returns this error without the record suffix.
BindingError missing_field(std::string_view field) {
  return BindingError(Status::InvalidArg(), fmt::format("Missing field `{}`", field));
}

namespace {

// The helper function kept under `name` for this environment, if one was made before.
JsResult<std::optional<napi_value>> cached_function(napi_env env, EnvData* data, const char* name) {
  if (!data) return std::optional<napi_value>();
  auto it = data->script_functions.find(name);
  if (it == data->script_functions.end()) return std::optional<napi_value>();
  napi_value fn;
  QAVREL_NAPI(napi_get_reference_value(env, it->second, &fn), "Failed to get a helper function");
  return std::optional<napi_value>(fn);
}

// Keeps `fn` under `name` for the environment's later calls.
JsResult<Unit> cache_function(napi_env env, EnvData* data, const char* name, napi_value fn) {
  if (!data) return Unit{};
  napi_ref ref;
  QAVREL_NAPI(napi_create_reference(env, fn, 1, &ref), "failed to create napi ref");
  data->script_functions.emplace(name, ref);
  return Unit{};
}

}  // namespace

JsResult<napi_value> script_function(napi_env env, const char* name, const char* source) {
  EnvData* data = env_data(env);
  std::optional<napi_value> cached = QAVREL_TRY(cached_function(env, data, name));
  if (cached) return *cached;
  napi_value script, fn;
  QAVREL_NAPI(napi_create_string_utf8(env, source, NAPI_AUTO_LENGTH, &script), "Failed to create napi String");
  QAVREL_NAPI(napi_run_script(env, script, &fn), fmt::format("Failed to compile helper function `{}`", name));
  QAVREL_TRY(cache_function(env, data, name, fn));
  return fn;
}

JsResult<napi_value> native_function(napi_env env, const char* name, napi_callback callback) {
  EnvData* data = env_data(env);
  std::optional<napi_value> cached = QAVREL_TRY(cached_function(env, data, name));
  if (cached) return *cached;
  napi_value fn;
  QAVREL_NAPI(napi_create_function(env, name, NAPI_AUTO_LENGTH, callback, nullptr, &fn),
              "Failed to create napi Function");
  QAVREL_TRY(cache_function(env, data, name, fn));
  return fn;
}

JsResult<CallArgs> get_call_args(napi_env env, napi_callback_info info, size_t wanted) {
  CallArgs out;
  // `wanted` must not exceed the 4 slots of `args`, since the host fills that many. On return argc
  // is the number the caller passed, which may be larger: with 2 wanted and three passed, argc is
  // 3 but only args[0] and args[1] are filled.
  size_t argc = wanted;
  QAVREL_NAPI(napi_get_cb_info(env, info, &argc, out.args, &out.this_arg, nullptr),
              "Failed to initialize napi function call.");
  out.argc = argc;
  return out;
}

napi_value binding_error_to_js(napi_env env, BindingError error) {
  if (error.js_error) {
    napi_value value = nullptr;
    if (napi_get_reference_value(env, error.js_error, &value) != napi_ok) {
      fatal("binding_error_to_js", "Failed to read the reference of a JavaScript error");
    }
    uint32_t count = 0;
    napi_reference_unref(env, error.js_error, &count);
    if (count == 0) napi_delete_reference(env, error.js_error);
    error.js_error = nullptr;
    bool is_error = false;
    if (value && napi_is_error(env, value, &is_error) == napi_ok && is_error) return value;
  }
  napi_value code = nullptr, message = nullptr, js_error = nullptr;
  std::string_view name = error.status.name();
  napi_create_string_utf8(env, name.data(), name.size(), &code);
  if (napi_create_string_utf8(env, error.reason.data(), error.reason.size(), &message) != napi_ok) {
    // A reason longer than the host's longest string: an Error with its start is still thrown,
    // where no Error at all would let the failed call look like a success.
    const std::string start = shortened(std::move(error.reason), 4096);
    napi_create_string_utf8(env, start.data(), start.size(), &message);
  }
  // `code` and `cause` are defined as own data properties rather than assigned, so that a setter
  // that user code put on a prototype can neither run nor swallow them.
  napi_create_error(env, nullptr, message, &js_error);
  if (js_error) {
    napi_property_descriptor fields[2];
    size_t count = 0;
    fields[count++] = {"code", nullptr, nullptr, nullptr, nullptr, code, napi_default_jsproperty, nullptr};
    if (error.cause) {
      napi_value cause = binding_error_to_js(env, std::move(*error.cause));
      fields[count++] = {"cause", nullptr, nullptr, nullptr, nullptr, cause, napi_default_jsproperty, nullptr};
    }
    napi_define_properties(env, js_error, count, fields);
  }
  return js_error;
}

void throw_binding_error(napi_env env, BindingError error) {
  // With this status the host already holds the exception and raises it when the callback returns.
  if (error.status == Status::PendingException()) return;
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok) {
    fatal("throw_binding_error", "Failed to check for a pending exception");
  }
  if (pending) {
    napi_value exception;
    // napi_throw refuses to work while an exception is pending, so the pending one is taken out
    // and thrown again. It wins over `error`, which is dropped.
    if (napi_get_and_clear_last_exception(env, &exception) != napi_ok) {
      fatal("throw_binding_error", "Failed to get the pending exception");
    }
    napi_throw(env, exception);
    return;
  }
  napi_throw(env, binding_error_to_js(env, std::move(error)));
}

}  // namespace qavrel::napi
