#include "binding/module_entry.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "binding/binding_text.h"
#include "binding/fatal.h"
#include "binding/js_error.h"
#include "binding/runtime_slot.h"

namespace dirtally::binding {
namespace {

struct ExportEntry {
  const char* name;
  ExportCreator creator;
};

struct ExportTable {
  std::shared_mutex lock;
  std::vector<ExportEntry> entries;  // [lock]
};

// Never destroyed: a Worker may still register while the main thread exits.
ExportTable& export_table() {
  static ExportTable* table = new ExportTable;
  return *table;
}

std::atomic<std::uint64_t> registration_count{0};

// Lets later registrations wait until the first has done the one-time work. A
// lock and a condition rather than std::atomic<bool>::wait, which GCC 10 lacks.
struct FirstRegistration {
  std::mutex lock;
  std::condition_variable finished;
  bool done = false;  // [lock]
};

// Never destroyed, like the export table.
FirstRegistration& first_registration() {
  static FirstRegistration* state = new FirstRegistration;
  return *state;
}

void await_first_registration() {
  FirstRegistration& first = first_registration();
  std::unique_lock<std::mutex> hold(first.lock);
  first.finished.wait(hold, [&first] { return first.done; });
}

void finish_first_registration() {
  FirstRegistration& first = first_registration();
  {
    std::lock_guard<std::mutex> hold(first.lock);
    first.done = true;
  }
  first.finished.notify_all();
}
// The runtime taken out of the slot at exit, still referenced so that leak checkers
// see memory that is kept on purpose, not lost.
std::atomic<runtime::TaskRuntime*> retired_runtime{nullptr};
void export_all(napi_env env, napi_value exports) {
  ExportTable& table = export_table();
  std::unique_lock<std::shared_mutex> hold(table.lock);
  for (const ExportEntry& entry : table.entries) {
    Result<napi_value> value = entry.creator(env);
    if (!value.ok()) {
      throw_error(env, value.take_error());
      continue;
    }
    const napi_status status = napi_set_named_property(env, exports, entry.name, value.value());
    if (status != napi_ok) {
      throw_error(env, status_error(status, std::string(kRegisterExportFailed) + entry.name + "`"));
    }
  }
}

// Shuts the runtime down without waiting for running walks, but only when exactly
// one environment registered: with Workers about, the process is not done with it.
void on_process_exit() {
  if (registration_count.fetch_sub(1) != 1) return;
  runtime::TaskRuntime* runtime = runtime_slot().take_out();
  if (runtime == nullptr) return;
  // Workers may still be running: the runtime is never freed, only kept reachable.
  retired_runtime.store(runtime);
  runtime->shutdown_nowait();
}

const bool exit_handler_armed = std::atexit(on_process_exit) == 0;

}  // namespace

void record_export(const char* name, ExportCreator creator) {
  ExportTable& table = export_table();
  std::unique_lock<std::shared_mutex> hold(table.lock);
  table.entries.push_back(ExportEntry{name, creator});
}

}  // namespace dirtally::binding

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  using namespace dirtally::binding;
  (void)exit_handler_armed;
  try {
    // The first registration does the one-time work alone; later ones wait for it.
    if (registration_count.fetch_add(1) != 0) await_first_registration();
    export_all(env, exports);
    if (std::optional<dirtally::ErrorValue> failed = runtime_slot().ensure_runtime()) {
      throw_error(env, std::move(*failed));
    }
    finish_first_registration();
  } catch (...) {
    fatal(kUnexpectedInRegistration);
  }
  return exports;
}
