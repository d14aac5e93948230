#include "binding/arg_conversion.h"

#include <string>
#include <utility>
#include <variant>

#include "binding/binding_text.h"
#include "binding/js_error.h"
#include "binding/string_read.h"

namespace dirtally::binding {
namespace {

// The sentence for a value that is no string, quoting its description.
ErrorValue conversion_failure(StringReadFailure failure, std::string_view description) {
  std::string reason = failure.at_second_call ? kConvertNodeApiValueFailed : kConvertJavaScriptValueFailed;
  reason += description;
  reason += kConvertFailedEnd;
  return status_error(failure.status, std::move(reason));
}

// The string form of a boolean, number or BigInt; failures have an empty reason.
Result<std::string> coerced_text(napi_env env, napi_value value) {
  napi_value text;
  DIRTALLY_NAPI_TRY(napi_coerce_to_string(env, value, &text), "");
  auto read = read_utf8_string(env, text);
  if (auto* failure = std::get_if<StringReadFailure>(&read)) return status_error(failure->status, "");
  return std::move(std::get<std::string>(read));
}

// "Object " and what JSON.stringify makes of the value.
Result<std::string> object_description(napi_env env, napi_value value) {
  napi_value global, json, stringify, undefined, result;
  DIRTALLY_NAPI_TRY(napi_get_global(env, &global), kGetGlobalFailed);
  DIRTALLY_NAPI_TRY(napi_get_named_property(env, global, "JSON", &json), kGetNamedPropertyFailed);
  DIRTALLY_NAPI_TRY(napi_get_named_property(env, json, "stringify", &stringify), kGetNamedPropertyFailed);
  DIRTALLY_NAPI_TRY(napi_get_undefined(env, &undefined), kGetUndefinedFailed);
  const napi_status called = napi_call_function(env, undefined, stringify, 1, &value, &result);
  if (called == napi_pending_exception) {
    // A circular structure or a BigInt inside: what it threw becomes the error, so
    // the caller throws that very exception.
    return from_caught(env, take_pending_exception(env));
  }
  if (called != napi_ok) return status_error(called, kCallFunctionFailed);
  Result<std::string> json_text = to_utf8_text(env, result);
  if (!json_text.ok()) return json_text.take_error();
  return kObjectDescription + json_text.value();
}

// A name that is itself a function is refused like a function argument, and that
// refusal is the outer function's result too; so a chain of names is followed in a
// loop, never by recursion, down to its innermost function. Reading a plain "name"
// property runs no JavaScript, so nothing but this bound would end a chain that
// loops back (a function named by itself).
constexpr unsigned kMaxNameChain = 1000;

ErrorValue name_chain_too_long() {
  return ErrorValue(Status::StringExpected, kNameChainTooLong + std::to_string(kMaxNameChain) + kNameChainTooLongEnd);
}

// "function <name>(..) ", the name read and converted like any argument.
Result<std::string> function_description(napi_env env, napi_value value) {
  napi_value name_value;
  unsigned links = 0;
  for (;;) {
    DIRTALLY_NAPI_TRY(napi_get_named_property(env, value, "name", &name_value), kGetFunctionNameFailed);
    napi_valuetype type;
    DIRTALLY_NAPI_TRY(napi_typeof(env, name_value, &type), "");
    if (type != napi_function) break;
    if (links == kMaxNameChain) return name_chain_too_long();
    ++links;
    value = name_value;
  }
  Result<std::string> name = to_utf8_text(env, name_value);
  if (!name.ok()) return name.take_error();
  std::string description = kFunctionDescription + (name.value().empty() ? std::string(kAnonymousName) : name.value()) +
                            kFunctionDescriptionEnd;
  // The innermost function of a chain, as a name, is refused like a function argument.
  if (links > 0) return conversion_failure(StringReadFailure{napi_string_expected, false}, description);
  return description;
}

Result<std::string> describe(napi_env env, napi_value value, napi_valuetype type) {
  switch (type) {
    case napi_boolean:
    case napi_number:
    case napi_bigint: {
      Result<std::string> text = coerced_text(env, value);
      if (!text.ok()) return text.take_error();
      return std::string(type_name(type)) + " " + text.value() + " ";
    }
    case napi_object:
      return object_description(env, value);
    case napi_function:
      return function_description(env, value);
    case napi_undefined:
    case napi_null:
    case napi_string:
    case napi_symbol:
    case napi_external:
      return std::string(type_name(type));
  }
  return std::string("Unknown");
}

}  // namespace

std::string_view type_name(napi_valuetype type) noexcept {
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
  return "Unknown";
}

Result<std::string> to_utf8_text(napi_env env, napi_value value) {
  auto read = read_utf8_string(env, value);
  if (auto* text = std::get_if<std::string>(&read)) return std::move(*text);
  const StringReadFailure failure = std::get<StringReadFailure>(read);

  napi_valuetype type;
  DIRTALLY_NAPI_TRY(napi_typeof(env, value, &type), "");
  Result<std::string> description = describe(env, value, type);
  if (!description.ok()) return description.take_error();
  return conversion_failure(failure, description.value());
}

}  // namespace dirtally::binding
