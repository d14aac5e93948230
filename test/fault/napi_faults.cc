// Test-only: Node-API calls that fail on demand. Linked into build/dirtally_fault.node
// alone, with -Wl,--wrap=<name> for each call below, so the addon's calls reach
// __wrap_<name> here and the real function is __real_<name>.
//
// The environment variable DIRTALLY_FAIL chooses the failure, read once:
//
//   DIRTALLY_FAIL=<name>[@<text>][:<status>[:<nth>]]
//
//   name    one of the wrapped calls, e.g. napi_create_promise
//   text    only calls whose string argument equals it count: the name given to
//           napi_create_function, the property name of napi_set_named_property, the
//           string of napi_create_string_utf8 (other calls take no string)
//   status  the napi_status returned instead of calling the real function, a
//           nonzero number (default 9, napi_generic_failure; 23 is no known status)
//   nth     only the nth counted call fails (from 1); without it every one does
//
// Unset or empty, every call goes to the real function. A rule that does not parse,
// or names a call that is not wrapped, aborts the process on its first use, so a
// typo cannot pass for a call that did not fail.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "binding/napi.h"

namespace {

constexpr std::string_view kWrapped[] = {
    "napi_create_function",           "napi_set_named_property",
    "napi_create_promise",            "napi_create_string_utf8",
    "napi_create_threadsafe_function", "napi_create_bigint_uint64",
    "napi_release_threadsafe_function", "napi_resolve_deferred",
};

struct Rule {
  bool active = false;
  std::string name;
  bool has_text = false;
  std::string text;
  napi_status status = napi_generic_failure;
  unsigned long nth = 0;  // 0: every counted call
  std::atomic<unsigned long> counted{0};
};

[[noreturn]] void bad_rule(const char* rule, const char* why) {
  std::fprintf(stderr, "dirtally_fault: DIRTALLY_FAIL=\"%s\": %s\n", rule, why);
  std::abort();
}

bool parse_number(std::string_view digits, unsigned long& out) {
  if (digits.empty() || digits.size() > 9) return false;
  out = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned long>(c - '0');
  }
  return true;
}

void parse(const char* raw, Rule& rule) {
  std::string_view rest(raw);
  const std::size_t colon = rest.find(':');
  std::string_view head = rest.substr(0, colon);
  rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);

  const std::size_t at = head.find('@');
  rule.name = std::string(head.substr(0, at));
  if (at != std::string_view::npos) {
    rule.has_text = true;
    rule.text = std::string(head.substr(at + 1));
  }
  bool known = false;
  for (std::string_view wrapped : kWrapped) known = known || wrapped == rule.name;
  if (!known) bad_rule(raw, "names no wrapped Node-API call");

  if (colon != std::string_view::npos) {
    const std::size_t next = rest.find(':');
    unsigned long status = 0;
    if (!parse_number(rest.substr(0, next), status) || status == 0) {
      bad_rule(raw, "the status must be a nonzero number");
    }
    rule.status = static_cast<napi_status>(status);
    if (next != std::string_view::npos) {
      if (!parse_number(rest.substr(next + 1), rule.nth) || rule.nth == 0) {
        bad_rule(raw, "nth must be a number from 1");
      }
    }
  }
  rule.active = true;
}

Rule& rule() {
  static Rule* parsed = [] {
    auto* r = new Rule;
    const char* raw = std::getenv("DIRTALLY_FAIL");
    if (raw != nullptr && *raw != '\0') parse(raw, *r);
    return r;
  }();
  return *parsed;
}

// The status to return instead of the real call, or napi_ok to make the real call.
napi_status injected(std::string_view name, const char* text = nullptr, std::size_t length = NAPI_AUTO_LENGTH) {
  Rule& r = rule();
  if (!r.active || r.name != name) return napi_ok;
  if (r.has_text) {
    if (text == nullptr) return napi_ok;
    const std::string_view given(text, length == NAPI_AUTO_LENGTH ? std::strlen(text) : length);
    if (given != r.text) return napi_ok;
  }
  const unsigned long count = r.counted.fetch_add(1) + 1;
  if (r.nth != 0 && count != r.nth) return napi_ok;
  return r.status;
}

}  // namespace

// Each wrapper has exactly the type of the function it stands for.
#define DIRTALLY_SAME_TYPE(name) \
  static_assert(std::is_same_v<decltype(__wrap_##name), decltype(name)>, #name)

extern "C" {

decltype(napi_create_function) __real_napi_create_function;
decltype(napi_set_named_property) __real_napi_set_named_property;
decltype(napi_create_promise) __real_napi_create_promise;
decltype(napi_create_string_utf8) __real_napi_create_string_utf8;
decltype(napi_create_threadsafe_function) __real_napi_create_threadsafe_function;
decltype(napi_create_bigint_uint64) __real_napi_create_bigint_uint64;
decltype(napi_release_threadsafe_function) __real_napi_release_threadsafe_function;
decltype(napi_resolve_deferred) __real_napi_resolve_deferred;

napi_status __wrap_napi_create_function(napi_env env, const char* utf8name, size_t length, napi_callback cb,
                                        void* data, napi_value* result) {
  if (napi_status s = injected("napi_create_function", utf8name, length); s != napi_ok) return s;
  return __real_napi_create_function(env, utf8name, length, cb, data, result);
}

napi_status __wrap_napi_set_named_property(napi_env env, napi_value object, const char* utf8name,
                                           napi_value value) {
  if (napi_status s = injected("napi_set_named_property", utf8name); s != napi_ok) return s;
  return __real_napi_set_named_property(env, object, utf8name, value);
}

napi_status __wrap_napi_create_promise(napi_env env, napi_deferred* deferred, napi_value* promise) {
  if (napi_status s = injected("napi_create_promise"); s != napi_ok) return s;
  return __real_napi_create_promise(env, deferred, promise);
}

napi_status __wrap_napi_create_string_utf8(napi_env env, const char* str, size_t length, napi_value* result) {
  if (napi_status s = injected("napi_create_string_utf8", str, length); s != napi_ok) return s;
  return __real_napi_create_string_utf8(env, str, length, result);
}

napi_status __wrap_napi_create_threadsafe_function(napi_env env, napi_value func, napi_value async_resource,
                                                   napi_value async_resource_name, size_t max_queue_size,
                                                   size_t initial_thread_count, void* thread_finalize_data,
                                                   napi_finalize thread_finalize_cb, void* context,
                                                   napi_threadsafe_function_call_js call_js_cb,
                                                   napi_threadsafe_function* result) {
  if (napi_status s = injected("napi_create_threadsafe_function"); s != napi_ok) return s;
  return __real_napi_create_threadsafe_function(env, func, async_resource, async_resource_name, max_queue_size,
                                                initial_thread_count, thread_finalize_data, thread_finalize_cb,
                                                context, call_js_cb, result);
}

napi_status __wrap_napi_create_bigint_uint64(napi_env env, uint64_t value, napi_value* result) {
  if (napi_status s = injected("napi_create_bigint_uint64"); s != napi_ok) return s;
  return __real_napi_create_bigint_uint64(env, value, result);
}

napi_status __wrap_napi_release_threadsafe_function(napi_threadsafe_function func,
                                                    napi_threadsafe_function_release_mode mode) {
  if (napi_status s = injected("napi_release_threadsafe_function"); s != napi_ok) return s;
  return __real_napi_release_threadsafe_function(func, mode);
}

napi_status __wrap_napi_resolve_deferred(napi_env env, napi_deferred deferred, napi_value resolution) {
  if (napi_status s = injected("napi_resolve_deferred"); s != napi_ok) return s;
  return __real_napi_resolve_deferred(env, deferred, resolution);
}

}  // extern "C"

DIRTALLY_SAME_TYPE(napi_create_function);
DIRTALLY_SAME_TYPE(napi_set_named_property);
DIRTALLY_SAME_TYPE(napi_create_promise);
DIRTALLY_SAME_TYPE(napi_create_string_utf8);
DIRTALLY_SAME_TYPE(napi_create_threadsafe_function);
DIRTALLY_SAME_TYPE(napi_create_bigint_uint64);
DIRTALLY_SAME_TYPE(napi_release_threadsafe_function);
DIRTALLY_SAME_TYPE(napi_resolve_deferred);
