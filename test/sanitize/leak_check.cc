// Test-only addon for JavaScript runs under ASan (scripts/sanitize.js preloads it
// into every main thread): runs the leak check at exit only when the main
// environment was torn down, that is when the process ended naturally. A process
// ended by process.exit() or a fatal error skips the teardown and keeps V8's heap,
// whose bookkeeping would all look leaked. The runs set leak_check_at_exit=0.
#include <node_api.h>
#include <sanitizer/lsan_interface.h>

#include <atomic>
#include <cstdlib>

namespace {

std::atomic<bool> torn_down{false};

void on_teardown(void*) { torn_down.store(true); }

void check_at_exit() {
  if (torn_down.load()) __lsan_do_leak_check();
}

}  // namespace

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  // Loaded before dirtally.node, so that addon's exit handler (the runtime's
  // shutdown) runs first, as it would before ASan's own check: atexit handlers
  // run last in, first out.
  static const bool armed = std::atexit(check_at_exit) == 0;
  if (!armed || napi_add_env_cleanup_hook(env, on_teardown, nullptr) != napi_ok) {
    (void)napi_throw_error(env, nullptr, "dirtally: could not arm the leak check");  // status not examined
  }
  return exports;
}
