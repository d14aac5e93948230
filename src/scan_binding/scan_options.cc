/*
 * Turns the JavaScript root and options object into the CallOptions that a scan starts from.
 * read_call_options takes the root first, then the numbers, the flags and the exclude patterns,
 * and returns the first error it meets, so a caller gets either complete options or none. The
 * typed readers fetch their value through property and name the option in their own failures.
 */
#include "scan_binding/scan_options.h"

#include <string>
#include <utility>

#include "binding/arg_conversion.h"
#include "scan_binding/scan_text.h"

namespace dirtally::scan_binding {
namespace {

using binding::status_error;

std::string read_failed(const char* name) { return std::string(kReadOptionFailed) + name + "`"; }

Result<napi_value> property(napi_env env, napi_value options, const char* name) {
  napi_value value;
  DIRTALLY_NAPI_TRY(napi_get_named_property(env, options, name, &value), read_failed(name));
  return value;
}

// There is no default: a missing option reads as undefined, which is not a number and so fails the
// conversion.
Result<std::uint32_t> read_uint32(napi_env env, napi_value options, const char* name) {
  Result<napi_value> value = property(env, options, name);
  if (!value.ok()) return value.take_error();
  std::uint32_t number = 0;
  DIRTALLY_NAPI_TRY(napi_get_value_uint32(env, value.value(), &number), read_failed(name));
  return number;
}

// Takes only a real boolean: 0, an empty string or undefined is an error here, not false.
Result<bool> read_bool(napi_env env, napi_value options, const char* name) {
  Result<napi_value> value = property(env, options, name);
  if (!value.ok()) return value.take_error();
  bool flag = false;
  DIRTALLY_NAPI_TRY(napi_get_value_bool(env, value.value(), &flag), read_failed(name));
  return flag;
}

// Keeps the array's order, and an empty array gives an empty list. One element that fails to
// convert drops the patterns read so far and returns its error.
Result<std::vector<std::string>> read_patterns(napi_env env, napi_value options) {
  Result<napi_value> list = property(env, options, kExcludeOption);
  if (!list.ok()) return list.take_error();
  std::uint32_t length = 0;
  DIRTALLY_NAPI_TRY(napi_get_array_length(env, list.value(), &length), read_failed(kExcludeOption));
  std::vector<std::string> patterns;
  patterns.reserve(length);
  for (std::uint32_t i = 0; i < length; ++i) {
    napi_value item;
    DIRTALLY_NAPI_TRY(napi_get_element(env, list.value(), i, &item), read_failed(kExcludeOption));
    Result<std::string> text = binding::to_utf8_text(env, item);
    if (!text.ok()) return text.take_error();
    patterns.push_back(std::move(text.value()));
  }
  return patterns;
}

}  // namespace

Result<CallOptions> read_call_options(napi_env env, napi_value root, napi_value options) {
  CallOptions call;
  Result<std::string> path = binding::to_utf8_text(env, root);
  if (!path.ok()) return path.take_error();
  call.scan.root = std::move(path.value());

  Result<std::uint32_t> depth = read_uint32(env, options, kDepthOption);
  if (!depth.ok()) return depth.take_error();
  call.depth = depth.value();
  Result<std::uint32_t> concurrency = read_uint32(env, options, kConcurrencyOption);
  if (!concurrency.ok()) return concurrency.take_error();
  call.concurrency = concurrency.value();

  // The flags, each read into its place.
  struct Flag {
    const char* name;
    bool* into;
  };
  // These two are turned into enum values after the loop, so they need a place of their own; the
  // other flags are written straight into call.
  bool once = false, collect = false;
  for (const Flag& flag : {Flag{kLinksOnceOption, &once}, Flag{kCollectOption, &collect},
                           Flag{kOneFileSystemOption, &call.scan.one_file_system},
                           Flag{kListingsOption, &call.listings}, Flag{kProgressOption, &call.progress}}) {
    // A flag that fails ends the whole read, and call, with the flags already stored in it, is
    // discarded.
    Result<bool> value = read_bool(env, options, flag.name);
    if (!value.ok()) return value.take_error();
    *flag.into = value.value();
  }
  // Both enums are set on either value of their flag, so the defaults in CallOptions never decide
  // them.
  call.scan.hard_links = once ? scan::HardLinks::Once : scan::HardLinks::Each;
  call.scan.errors = collect ? scan::ErrorMode::Collect : scan::ErrorMode::Throw;

  Result<std::vector<std::string>> patterns = read_patterns(env, options);
  if (!patterns.ok()) return patterns.take_error();
  call.scan.exclude = std::move(patterns.value());
  return call;
}

}  // namespace dirtally::scan_binding
