#include "scan_binding/scan_call.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "binding/binding_text.h"
#include "binding/call_channel.h"
#include "binding/fatal.h"
#include "binding/js_error.h"
#include "binding/runtime_slot.h"
#include "scan/breakdown_sink.h"
#include "scan/scan.h"
#include "scan_binding/breakdown_pack.h"
#include "scan_binding/scan_options.h"
#include "scan_binding/scan_text.h"
#include "scan_binding/scan_value.h"

namespace dirtally::scan_binding {
namespace {

using binding::CallChannel;
using binding::status_error;

// Least time between two progress reports: often enough to look live, rare enough
// that the JavaScript thread spends next to nothing on them.
constexpr std::chrono::nanoseconds kProgressInterval = std::chrono::milliseconds(15);

std::int64_t now_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What the participants, the scan's hooks, the teardown hook, the abort function
// and the completion of one scan share.
class ScanCall final : public CallChannel {
 public:
  // Set before any participant starts, never after. Weak: the scan holds its hooks,
  // which hold this.
  std::weak_ptr<scan::Scan> scan;
  // The breakdown, drained on the JavaScript thread. Set before any participant starts.
  std::shared_ptr<scan::BreakdownSink> breakdown;
  bool collect = false;  // errors are values of the outcome rather than a rejection
  // The report channel: progress, and the breakdown's nodes as they are done. Posted
  // to only while the completion channel is open, so never after the call settled or
  // the environment went.
  napi_threadsafe_function reports = nullptr;
  std::atomic<unsigned> participants_left{0};  // participants that may still be started
  std::atomic<bool> outcome_posted{false};     // only the first outcome posted settles the call
  std::atomic<bool> report_pending{false};     // a report is queued and has not run yet
  std::atomic<std::int64_t> last_report{0};    // when the last report was queued (steady clock, ns)
  // The ArrayBuffer that lib/ gave for the nodes of each report, reused by every one
  // of them, and the environment it belongs to. JavaScript thread only; deleted when
  // the call settles, or when the environment goes first (a Worker terminated).
  napi_ref report_buffer = nullptr;
  napi_env report_env = nullptr;

  void drop_report_buffer() noexcept {
    if (report_buffer == nullptr) return;
    (void)napi_delete_reference(report_env, std::exchange(report_buffer, nullptr));  // status not examined
  }

  void abandon_scan() noexcept {
    if (std::shared_ptr<scan::Scan> running = scan.lock()) running->abandon();
  }

 protected:
  void on_teardown() noexcept override {
    abandon_scan();
    drop_report_buffer();
  }
};

// The one message that settles a scan. Owned by the poster until the post succeeds,
// then by the completion, which frees it also when env is null.
struct ScanRecord {
  scan::ScanResult result;
  std::shared_ptr<ScanCall> call;
};

// Worker thread: the scan's end, or a participant's panic; whichever comes first.
void post_outcome(const std::shared_ptr<ScanCall>& call, scan::ScanResult result) {
  if (call->outcome_posted.exchange(true, std::memory_order_acq_rel)) return;
  auto record = std::make_unique<ScanRecord>(ScanRecord{std::move(result), call});
  if (call->post(record.get())) (void)record.release();
}

// Worker thread: at most one report queued at a time; for progress alone, none
// sooner than kProgressInterval after the last, while a batch of nodes goes at once.
void queue_report(ScanCall& call, bool nodes_ready) noexcept {
  const std::int64_t now = now_ns();
  if (!nodes_ready && now - call.last_report.load(std::memory_order_relaxed) < kProgressInterval.count()) return;
  if (call.report_pending.exchange(true, std::memory_order_acq_rel)) return;
  call.last_report.store(now, std::memory_order_relaxed);
  const bool queued = call.while_open([&call] {
    return napi_call_threadsafe_function(call.reports, nullptr, napi_tsfn_nonblocking) == napi_ok;
  });
  if (!queued) call.report_pending.store(false, std::memory_order_release);
}

// JavaScript thread: the breakdown's nodes done since the last report, a call of
// `report_fn` with `args` for each piece that fits the report buffer, the piece in
// `args[4]` and its bytes' count in `args[5]` (a node that fits no buffer gets one of
// its own).
void hand_over_nodes(napi_env env, ScanCall& call, napi_value report_fn, napi_value undefined, napi_value (&args)[6]) {
  std::vector<scan::BreakdownNode> nodes = call.breakdown->drain_nodes();
  napi_value buffer = nullptr;
  void* data = nullptr;
  std::size_t capacity = 0;
  if (napi_get_reference_value(env, call.report_buffer, &buffer) != napi_ok || buffer == nullptr ||
      napi_get_arraybuffer_info(env, buffer, &data, &capacity) != napi_ok) {
    capacity = 0;
  }
  for (std::size_t next = 0; next < nodes.size();) {
    std::size_t used = pack_nodes_into(static_cast<char*>(data), capacity, nodes, next);
    napi_value chunk = buffer;
    if (used == 0) {
      Result<napi_value> own = pack_nodes(env, {nodes[next]});
      // A node that cannot be handed over is left out of the breakdown: nothing better is left to do.
      if (!own.ok()) return;
      chunk = own.value();
      ++next;
      // Status not examined: the buffer was just made, of the node's length.
      (void)napi_get_arraybuffer_info(env, chunk, nullptr, &used);
    }
    args[4] = chunk;
    if (napi_create_double(env, static_cast<double>(used), &args[5]) != napi_ok) return;
    // Status not examined: what the callback throws stays pending, and Node.js reports
    // it as uncaught, as for any callback.
    (void)napi_call_function(env, undefined, report_fn, 6, args, nullptr);
  }
}

// JavaScript thread: report(bytes, diskBytes, directoriesDone, directoriesFound,
// nodes, nodesLength), `nodes` the report buffer holding the breakdown's nodes done
// since the last report, packed, in its first `nodesLength` bytes (undefined and 0
// when there are none; several calls when they do not fit at once).
void report(napi_env env, napi_value report_fn, void* context, void* /*data*/) {
  if (env == nullptr) return;
  ScanCall& call = *static_cast<ScanCall*>(context);
  call.report_pending.store(false, std::memory_order_release);
  std::shared_ptr<scan::Scan> running = call.scan.lock();
  if (!running) return;
  const scan::ScanProgress& progress = running->progress();
  // Found is read last, so it is never below what was done.
  const std::uint64_t bytes = progress.bytes.load(std::memory_order_relaxed);
  const std::uint64_t disk_bytes = progress.disk_bytes.load(std::memory_order_relaxed);
  const std::uint64_t done = progress.directories.load(std::memory_order_relaxed);
  const std::uint64_t found = std::max(done, progress.found.load(std::memory_order_relaxed));
  napi_value args[6];
  napi_value undefined;
  // A report that cannot be made is left out: the next one, or the end, says the same.
  if (napi_get_undefined(env, &undefined) != napi_ok || napi_create_bigint_uint64(env, bytes, &args[0]) != napi_ok ||
      napi_create_bigint_uint64(env, disk_bytes, &args[1]) != napi_ok ||
      napi_create_double(env, static_cast<double>(done), &args[2]) != napi_ok ||
      napi_create_double(env, static_cast<double>(found), &args[3]) != napi_ok ||
      napi_create_double(env, 0, &args[5]) != napi_ok) {
    return;
  }
  args[4] = undefined;
  if (call.breakdown->any_nodes()) {
    hand_over_nodes(env, call, report_fn, undefined, args);
    return;
  }
  // Status not examined: what the callback throws stays pending, and Node.js reports
  // it as uncaught, as for any callback.
  (void)napi_call_function(env, undefined, report_fn, 6, args, nullptr);
}

void free_reports_owner(napi_env /*env*/, void* data, void* /*hint*/) {
  delete static_cast<std::shared_ptr<ScanCall>*>(data);
}

Result<napi_value> settlement(napi_env env, const ScanCall& call, ScanRecord& record) {
  if (!record.result.ok()) return record.result.take_error();
  const scan::ScanOutcome& outcome = record.result.value();
  if (!call.collect && !outcome.errors.empty()) return traverse_error(outcome.errors.front());
  return outcome_value(env, outcome, call.breakdown->drain_nodes(), call.breakdown->drain_credits());
}

// Closes both channels before anything else can go wrong, so that the event loop is
// never kept alive by a scan that has completed; then settles the promise.
void settle(napi_env env, napi_deferred deferred, ScanRecord& record) {
  ScanCall& call = *record.call;
  call.drop_report_buffer();
  napi_status released = CallChannel::close(env, call);
  if (call.reports != nullptr) {
    const napi_status reports_released = napi_release_threadsafe_function(call.reports, napi_tsfn_release);
    if (released == napi_ok) released = reports_released;
  }
  Result<napi_value> value =
      released == napi_ok ? settlement(env, call, record) : status_error(released, binding::kReleaseChannelFailed);
  if (value.ok()) {
    const napi_status resolved = napi_resolve_deferred(env, deferred, value.value());
    if (resolved == napi_ok) return;
    value = status_error(resolved, binding::kResolveFailed);
  }
  (void)napi_reject_deferred(env, deferred, binding::to_js(env, value.take_error()));  // status not examined
}

void complete_scan(napi_env env, napi_value /*js_callback*/, void* context, void* data) {
  std::unique_ptr<ScanRecord> record(static_cast<ScanRecord*>(data));
  // No environment: the channel is being torn down; only the record is ours to free.
  if (env == nullptr) return;
  try {
    settle(env, static_cast<napi_deferred>(context), *record);
  } catch (...) {
    binding::fatal(kUnexpectedInScanSettling);
  }
}

// The abort function's data: the call, until the function is collected.
void free_abort_owner(napi_env /*env*/, void* data, void* /*hint*/) {
  delete static_cast<std::shared_ptr<ScanCall>*>(data);
}

napi_value abort_callback(napi_env env, napi_callback_info info) {
  void* data = nullptr;
  if (napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data) == napi_ok && data != nullptr) {
    (*static_cast<std::shared_ptr<ScanCall>*>(data))->abandon_scan();
  }
  return nullptr;
}

Result<napi_value> abort_function(napi_env env, const std::shared_ptr<ScanCall>& call) {
  auto owner = std::make_unique<std::shared_ptr<ScanCall>>(call);
  napi_value function;
  DIRTALLY_NAPI_TRY(napi_create_function(env, kAbortName, NAPI_AUTO_LENGTH, abort_callback, owner.get(), &function),
                    kCreateAbortFailed);
  DIRTALLY_NAPI_TRY(napi_add_finalizer(env, function, owner.get(), free_abort_owner, nullptr, nullptr),
                    kCreateAbortFailed);
  (void)owner.release();
  return function;
}

// The report channel, calling `report_fn`; it keeps the call until Node.js frees it,
// and does not keep the event loop alive by itself.
std::optional<ErrorValue> open_reports(napi_env env, const std::shared_ptr<ScanCall>& call, napi_value report_fn) {
  napi_value name;
  DIRTALLY_NAPI_TRY(napi_create_string_utf8(env, kReportsResourceName, NAPI_AUTO_LENGTH, &name),
                    binding::kCreateResourceNameFailed);
  auto owner = std::make_unique<std::shared_ptr<ScanCall>>(call);
  DIRTALLY_NAPI_TRY(napi_create_threadsafe_function(env, report_fn, nullptr, name, 1, 1, owner.get(),
                                                    free_reports_owner, call.get(), report, &call->reports),
                    kCreateReportsFailed);
  (void)owner.release();
  if (napi_status s = napi_unref_threadsafe_function(env, call->reports); s != napi_ok) {
    (void)napi_release_threadsafe_function(std::exchange(call->reports, nullptr), napi_tsfn_abort);
    return status_error(s, kUnrefReportsFailed);
  }
  return std::nullopt;
}

// Turns a participant's panic into the call's outcome, and stops the others.
auto panic_watcher(const std::shared_ptr<ScanCall>& call) {
  return [call](runtime::TaskEnd end) {
    if (end.kind != runtime::TaskEnd::Kind::Panicked) return;
    call->abandon_scan();
    const char* text = end.payload.static_text();
    post_outcome(call, ErrorValue(Status::GenericFailure, text != nullptr ? text : binding::kPanicReason));
  };
}

// One more participant, with its panic watcher, while the call has one to give:
// called by the scan when it shares work out and nobody sleeps waiting for some, so
// a small tree is done by one or two threads, and a big one soon has them all.
void add_participant(const std::shared_ptr<ScanCall>& call) noexcept {
  unsigned left = call->participants_left.load(std::memory_order_relaxed);
  do {
    if (left == 0) return;
  } while (!call->participants_left.compare_exchange_weak(left, left - 1, std::memory_order_relaxed));
  std::shared_ptr<scan::Scan> scan = call->scan.lock();
  if (!scan) return;
  try {
    // Past the exit handler's emptying of the slot, the process is ending anyway.
    (void)binding::runtime_slot().spawn_watched_if_running([scan] { scan->work(); }, panic_watcher(call));
  } catch (const std::bad_alloc&) {
    // No memory for the task: the participants that run carry the scan on.
  }
}

// The first participant, with its panic watcher; up to min(concurrency, workers) in
// all, the others started as the scan asks for them (add_participant). Not more than
// the runtime's own workers, though it may grow: more threads than CPUs leave the
// one that lists a big folder a small share of them, and the scan slower.
void spawn_first_participant(const std::shared_ptr<ScanCall>& call, const std::shared_ptr<scan::Scan>& scan,
                             std::uint32_t concurrency) {
  binding::RuntimeSlot& slot = binding::runtime_slot();
  call->participants_left.store(std::max(1u, std::min<unsigned>(concurrency, slot.worker_count())) - 1,
                                std::memory_order_relaxed);
  runtime::JoinHandle first = slot.spawn([scan] { scan->work(); });
  // The watcher's own handle is dropped at once: nothing waits for it.
  (void)slot.spawn_after(std::move(first), panic_watcher(call));
}

Result<napi_value> begin_scan(napi_env env, napi_callback_info info) {
  std::size_t argc = 4;
  napi_value argv[4];
  DIRTALLY_NAPI_TRY(napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr), binding::kGetCallbackInfoFailed);
  Result<CallOptions> options = read_call_options(env, argv[0], argv[1]);
  if (!options.ok()) return options.take_error();
  if (std::optional<ErrorValue> failed = binding::runtime_slot().ensure_runtime_made_once()) {
    return std::move(*failed);
  }

  auto call = std::make_shared<ScanCall>();
  call->collect = options.value().scan.errors == scan::ErrorMode::Collect;
  DIRTALLY_NAPI_TRY(napi_create_reference(env, argv[3], 1, &call->report_buffer), kCreateResultFailed);
  call->report_env = env;
  // Deleted again should the call not start; once it has, settling or the
  // environment's teardown deletes it.
  struct BufferGuard {
    ScanCall& call;
    bool started = false;
    ~BufferGuard() {
      if (!started) call.drop_report_buffer();
    }
  } buffer_guard{*call};
  napi_value handle, promise;
  DIRTALLY_NAPI_TRY(napi_create_object(env, &handle), kCreateResultFailed);
  Result<napi_value> abort = abort_function(env, call);
  if (!abort.ok()) return abort.take_error();
  DIRTALLY_NAPI_TRY(napi_set_named_property(env, handle, kAbortName, abort.value()), kCreateResultFailed);
  napi_deferred deferred;
  DIRTALLY_NAPI_TRY(napi_create_promise(env, &deferred, &promise), binding::kCreatePromiseFailed);
  DIRTALLY_NAPI_TRY(napi_set_named_property(env, handle, kPromiseProperty, promise), kCreateResultFailed);

  if (auto failed = CallChannel::open(env, *call, kScanResourceName, deferred, complete_scan)) {
    return std::move(*failed);
  }
  if (auto failed = open_reports(env, call, argv[2])) {
    CallChannel::discard(*call);
    return std::move(*failed);
  }
  if (auto failed = CallChannel::add_teardown_hook(env, call)) {
    (void)napi_release_threadsafe_function(call->reports, napi_tsfn_abort);
    return std::move(*failed);
  }

  scan::ScanHooks hooks;
  hooks.finished = [call](scan::ScanResult result) { post_outcome(call, std::move(result)); };
  if (options.value().progress) hooks.progressed = [call] { queue_report(*call, false); };
  hooks.wants_participant = [call] { add_participant(call); };
  // The sink lives in the scan, which the call outlives while participants run.
  ScanCall* reporting = call.get();
  call->breakdown = std::make_shared<scan::BreakdownSink>(options.value().depth, options.value().listings,
                                                          [reporting] { queue_report(*reporting, true); });
  std::shared_ptr<scan::Scan> scan =
      scan::Scan::create(std::move(options.value().scan), std::move(hooks), call->breakdown);
  call->scan = scan;
  buffer_guard.started = true;
  spawn_first_participant(call, scan, options.value().concurrency);
  return handle;
}

}  // namespace

napi_value scan_callback(napi_env env, napi_callback_info info) {
  try {
    Result<napi_value> handle = begin_scan(env, info);
    if (handle.ok()) return handle.value();
    binding::throw_error(env, handle.take_error());
  } catch (...) {
    binding::fatal(kUnexpectedInScan);
  }
  return nullptr;
}

}  // namespace dirtally::scan_binding
