// Value conversions between JavaScript and native values, and errors toward JavaScript.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "napi/binding_error.h"

namespace qavrel::napi {

// The reason is only evaluated when the call failed.
#define QAVREL_NAPI(call, reason)                                                          \
  do {                                                                                     \
    const napi_status qavrel_napi_status_ = (call);                                        \
    if (qavrel_napi_status_ != napi_ok)                                                    \
      return ::qavrel::Err(::qavrel::napi::BindingError(::qavrel::napi::Status(qavrel_napi_status_), \
                                                        std::string(reason)));             \
  } while (0)

// Converts the error to a JavaScript Error: `code` is the status name, `message` the reason,
// `cause` the converted cause. An error made from a JavaScript value gives that value back.
napi_value binding_error_to_js(napi_env env, BindingError error);

// Throws the error into the host; an exception that is already pending goes first.
void throw_binding_error(napi_env env, BindingError error);

// Describes a value for a wrong-type message: an object as "Object" and its JSON text, a function
// as "function" and its name, a number or boolean as its text, a BigInt as its digits and "n",
// anything else as its type name.
std::string describe_value(napi_env env, napi_value value);
std::string_view type_name(napi_valuetype type);

JsResult<napi_valuetype> type_of(napi_env env, napi_value value);

JsResult<std::string> to_string(napi_env env, napi_value value);
JsResult<bool> to_bool(napi_env env, napi_value value);
// As napi_get_value_int64: fraction dropped toward zero, out of range clamped, NaN and
// infinities 0. A BigInt is refused.
JsResult<int64_t> to_int64(napi_env env, napi_value value);

JsResult<napi_value> make_string(napi_env env, std::string_view text);
JsResult<napi_value> make_bool(napi_env env, bool value);
JsResult<napi_value> make_int32(napi_env env, int32_t value);
JsResult<napi_value> make_int64(napi_env env, int64_t value);
JsResult<napi_value> make_double(napi_env env, double value);
JsResult<napi_value> make_object(napi_env env);
JsResult<napi_value> undefined_value(napi_env env);
JsResult<napi_value> null_value(napi_env env);

// Property names are texts with a length: a name may hold a NUL, and a C string would cut it
// there, so every name is read and written by its key value or by its counted UTF-8 text.

// A JavaScript string of `name`, counted by its length.
JsResult<napi_value> make_key(napi_env env, std::string_view name);

// One listed property name: the key the host gave, to read the value by, and its UTF-8 text.
struct PropertyName {
  napi_value key;
  std::string text;
};
// The names napi_get_property_names lists for `object` (enumerable string keys, inherited ones
// included, index keys as decimal text), in its order. A failure of the listing is "Failed to get
// property names of given object" with the call's status.
JsResult<std::vector<PropertyName>> property_names(napi_env env, napi_value object);
// The same list taken apart: its length first, then one name at a time.
struct PropertyList {
  napi_value names;
  uint32_t length;
};
JsResult<PropertyList> list_property_names(napi_env env, napi_value object);
JsResult<PropertyName> property_name_at(napi_env env, const PropertyList& list, uint32_t index);
// The text of a property key as UTF-8 with its length; a number key gives its decimal text.
JsResult<std::string> property_name_text(napi_env env, napi_value key);

// Reads the property `key` ("Failed to get property with field `name`", `name` the key's text).
JsResult<napi_value> get_property(napi_env env, napi_value object, const PropertyName& name);
// Gives `object` its own enumerable, writable data property named by the counted text `name`
// ("Failed to set property with field `name`"). A definition, not an assignment: no setter on
// the prototype chain runs (a user's setter on Object.prototype sees nothing), and "__proto__"
// becomes a property like any other rather than replacing the prototype.
JsStatus set_property(napi_env env, napi_value object, std::string_view name, napi_value value);
// The same for the element `index` of an array ("Failed to set element with index `index`").
JsStatus set_element(napi_env env, napi_value array, uint32_t index, napi_value value);

// Reads a named property of a record ("Failed to get property with field `name`").
// Undefined counts as absent.
JsResult<std::optional<napi_value>> get_field(napi_env env, napi_value object, const char* name);
// Sets a named property ("Failed to set property with field `name`").
JsStatus set_field(napi_env env, napi_value object, const char* name, napi_value value);

// A property name made into a JavaScript string once, for records read or written many times
// in one call: a lookup by a ready key skips making the name anew each time.
struct FieldKey {
  const char* name;
  napi_value key;
};
JsResult<FieldKey> make_field_key(napi_env env, const char* name);
JsResult<std::optional<napi_value>> get_field(napi_env env, napi_value object, const FieldKey& field);
JsStatus set_field(napi_env env, napi_value object, const FieldKey& field, napi_value value);

// Appends " on Record.field" to the reason of a failed conversion.
BindingError with_field_suffix(BindingError error, std::string_view record, std::string_view field);

// Reads the error of a required field that is absent.
BindingError missing_field(std::string_view field);

inline const char* field_name(const char* name) { return name; }
inline const char* field_name(const FieldKey& field) { return field.name; }

// Reads a field of a record: absent when undefined, the converter's result otherwise (null is
// handed to the converter and so refused by it), the failure suffixed with " on Record.field".
template <class Field, class F>
auto read_optional_field(napi_env env, napi_value object, const char* record, const Field& field,
                         F&& convert)
    -> JsResult<std::optional<typename decltype(convert(env, object))::value_type>> {
  using T = typename decltype(convert(env, object))::value_type;
  auto raw = get_field(env, object, field);
  if (!raw.ok()) return Err(with_field_suffix(std::move(raw).error(), record, field_name(field)));
  if (!raw.value()) return std::optional<T>{};
  auto converted = convert(env, *raw.value());
  if (!converted.ok()) return Err(with_field_suffix(std::move(converted).error(), record, field_name(field)));
  return std::optional<T>(std::move(converted).value());
}

template <class Field, class F>
auto read_required_field(napi_env env, napi_value object, const char* record, const Field& field,
                         F&& convert) -> JsResult<typename decltype(convert(env, object))::value_type> {
  auto value = read_optional_field(env, object, record, field, std::forward<F>(convert));
  if (!value.ok()) return Err(std::move(value).error());
  if (!value.value()) return Err(missing_field(field_name(field)));
  return std::move(*value.value());
}

// A function written in JavaScript, compiled from `source` (an expression) the first time `name`
// is asked for in this environment and kept for its life. For work that JavaScript does faster
// than a sequence of Node-API calls, such as making many small objects.
JsResult<napi_value> script_function(napi_env env, const char* name, const char* source);

// A native function for helper scripts to call, made once per environment and kept under `name`.
JsResult<napi_value> native_function(napi_env env, const char* name, napi_callback callback);

// Native callback plumbing: `this` and up to N arguments (missing ones read as undefined).
struct CallArgs {
  napi_value this_arg = nullptr;
  napi_value args[4] = {};
  size_t argc = 0;
  napi_value arg(size_t i) const { return args[i]; }
};
JsResult<CallArgs> get_call_args(napi_env env, napi_callback_info info, size_t wanted);

// Runs a callback body that returns a value or an error; an error is thrown and the callback
// returns undefined. No C++ exception leaves it.
template <class F>
napi_value run_callback(napi_env env, F&& body) noexcept {
  try {
    JsResult<napi_value> result = body();
    if (result.ok()) return result.value();
    throw_binding_error(env, std::move(result).error());
  } catch (const std::exception& e) {
    throw_binding_error(env, BindingError(Status::GenericFailure(), e.what()));
  } catch (...) {
    throw_binding_error(env, BindingError(Status::GenericFailure(), "Unexpected native failure"));
  }
  return nullptr;
}

}  // namespace qavrel::napi
