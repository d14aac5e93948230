#include "runtime/task_runtime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace dirtally::runtime {
namespace {

using namespace std::chrono_literals;

// Only guards against a hang; nothing here depends on how fast anything runs.
constexpr auto kTimeout = 60s;

template <typename T>
bool ready_within_timeout(const std::future<T>& future) {
  return future.wait_for(kTimeout) == std::future_status::ready;
}

template <typename T>
bool ready_now(const std::future<T>& future) {
  return future.wait_for(0s) == std::future_status::ready;
}

// Holds tasks back until the test lets them go. Opened by the test thread only.
class Gate {
 public:
  void open() {
    if (!open_) promise_.set_value();
    open_ = true;
  }
  bool wait() const { return opened_.wait_for(kTimeout) == std::future_status::ready; }

 private:
  std::promise<void> promise_;
  std::shared_future<void> opened_ = promise_.get_future().share();
  bool open_ = false;
};

// Declared after the runtime, so that a test leaving early on a failed assertion
// opens the gate before the runtime's destructor waits for the tasks behind it.
class OpenOnExit {
 public:
  explicit OpenOnExit(Gate& gate) : gate_(gate) {}
  OpenOnExit(const OpenOnExit&) = delete;
  OpenOnExit& operator=(const OpenOnExit&) = delete;
  ~OpenOnExit() { gate_.open(); }

 private:
  Gate& gate_;
};

// Counts arrivals; wait() returns true once `expected` have arrived.
class Rendezvous {
 public:
  explicit Rendezvous(int expected) : remaining_(expected) {}
  void arrive() {
    std::lock_guard<std::mutex> lock(mu_);
    if (--remaining_ == 0) all_arrived_.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> lock(mu_);
    return all_arrived_.wait_for(lock, kTimeout, [this] { return remaining_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable all_arrived_;
  int remaining_;
};

// What became of a callable handed to the runtime.
enum class Heard { Ran, Finished, Panicked, Cancelled, Dropped };

// A move-only callable, usable as a task or a continuation, that reports exactly
// once: that it ran (and, as a continuation, how the awaited task ended), or that
// it was destroyed without running.
class Probe {
 public:
  explicit Probe(std::promise<Heard> report) : report_(std::move(report)), armed_(true) {}
  Probe(Probe&& other) noexcept
      : report_(std::move(other.report_)), armed_(std::exchange(other.armed_, false)) {}
  Probe& operator=(Probe&&) = delete;
  ~Probe() {
    if (armed_) report_.set_value(Heard::Dropped);
  }

  void operator()() { tell(Heard::Ran); }
  void operator()(TaskEnd end) {
    switch (end.kind) {
      case TaskEnd::Kind::Finished: return tell(Heard::Finished);
      case TaskEnd::Kind::Panicked: return tell(Heard::Panicked);
      case TaskEnd::Kind::Cancelled: return tell(Heard::Cancelled);
    }
  }

 private:
  void tell(Heard heard) {
    armed_ = false;
    report_.set_value(heard);
  }

  std::promise<Heard> report_;
  bool armed_;
};

std::pair<Probe, std::future<Heard>> make_probe() {
  std::promise<Heard> report;
  std::future<Heard> heard = report.get_future();
  return {Probe(std::move(report)), std::move(heard)};
}

// Spawns `body` on a one-worker runtime and returns only once it has ended: the
// marker queued behind it cannot start before the worker is done with it.
JoinHandle spawn_and_let_end(TaskRuntime& one_worker, void (*body)()) {
  JoinHandle handle = one_worker.spawn(body);
  std::promise<void> marker;
  std::future<void> reached = marker.get_future();
  one_worker.spawn([&marker] { marker.set_value(); });
  EXPECT_TRUE(ready_within_timeout(reached));
  return handle;
}

TEST(TaskRuntime, RunsTasksOnEveryWorkerAtOnce) {
  std::unique_ptr<TaskRuntime> runtime = TaskRuntime::start_default();
  ASSERT_EQ(runtime->worker_count(), TaskRuntime::default_workers());
  const int workers = static_cast<int>(runtime->worker_count());

  // Each task waits for all the others to start, so this passes only if every
  // worker holds one at the same time.
  Rendezvous started(workers);
  Rendezvous done(workers);
  std::atomic<int> met{0};
  for (int i = 0; i < workers; ++i) {
    runtime->spawn([&] {
      started.arrive();
      if (started.wait()) met.fetch_add(1);
      done.arrive();
    });
  }
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(met.load(), workers);

  constexpr int kMany = 2000;
  Rendezvous all_ran(kMany);
  for (int i = 0; i < kMany; ++i) runtime->spawn([&] { all_ran.arrive(); });
  EXPECT_TRUE(all_ran.wait());
}

// With growth, tasks that wait while every worker is held get workers of their own,
// up to the bound; the added ones leave once idle, and the runtime still shuts down
// and waits for all of them.
TEST(TaskRuntime, GrowsPastHeldWorkersWithinItsBound) {
  Gate gate;
  auto runtime = std::make_unique<TaskRuntime>(2, Growth{4, 20ms});
  OpenOnExit open_on_exit(gate);
  ASSERT_EQ(runtime->worker_count(), 2u);
  EXPECT_EQ(runtime->most_workers(), 4u);
  for (int i = 0; i < 2; ++i) runtime->spawn([&] { (void)gate.wait(); });
  // Two more run while the first two are held; a fifth waits, past the bound.
  Rendezvous behind(2);
  std::atomic<bool> fifth_ran{false};
  for (int i = 0; i < 2; ++i) {
    runtime->spawn([&] {
      behind.arrive();
      (void)behind.wait();
      (void)gate.wait();
    });
  }
  ASSERT_TRUE(behind.wait());
  runtime->spawn([&] { fifth_ran = true; });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fifth_ran.load()) << "no more than 4 workers at once";
  gate.open();
  std::promise<void> later;
  runtime->spawn([&] { later.set_value(); });
  EXPECT_TRUE(ready_within_timeout(later.get_future()));
  EXPECT_TRUE(fifth_ran.load());
  runtime.reset();  // waits for every worker, the added ones and the watcher included
}

TEST(TaskRuntime, ContinuationHearsHowTheAwaitedTaskEnded) {
  static constexpr char kLiteral[] = "disk on fire";
  struct Case {
    const char* name;
    void (*body)();
    TaskEnd::Kind kind;
    const char* static_text;
  };
  const Case cases[] = {
      {"returns", [] {}, TaskEnd::Kind::Finished, nullptr},
      {"throws a literal", [] { throw kLiteral; }, TaskEnd::Kind::Panicked, kLiteral},
      // Its message is no C string thrown: the payload has no text.
      {"throws runtime_error", [] { throw std::runtime_error(kLiteral); }, TaskEnd::Kind::Panicked, nullptr},
      {"throws an int", [] { throw 7; }, TaskEnd::Kind::Panicked, nullptr},
  };
  // The outcome either reaches a continuation already waiting, or waits on the
  // task's state for a continuation that comes later.
  enum class When { AwaitedStillRunning, AwaitedAlreadyEnded };

  for (When when : {When::AwaitedStillRunning, When::AwaitedAlreadyEnded}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(when == When::AwaitedStillRunning ? "awaited still running" : "awaited already ended");
      Gate gate;
      TaskRuntime runtime(1);
      OpenOnExit open_on_exit(gate);
      JoinHandle awaited;
      if (when == When::AwaitedStillRunning) {
        awaited = runtime.spawn([&gate, body = c.body] {
          gate.wait();
          body();
        });
      } else {
        awaited = spawn_and_let_end(runtime, c.body);
      }

      std::promise<TaskEnd> delivered;
      std::future<TaskEnd> end_future = delivered.get_future();
      runtime.spawn_after(std::move(awaited),
                          [delivered = std::move(delivered)](TaskEnd end) mutable {
                            delivered.set_value(std::move(end));
                          });
      EXPECT_FALSE(awaited);
      if (when == When::AwaitedStillRunning) gate.open();

      ASSERT_TRUE(ready_within_timeout(end_future));
      TaskEnd end = end_future.get();
      EXPECT_EQ(end.kind, c.kind);
      // The very pointer that was thrown, not a copy of the text.
      EXPECT_EQ(static_cast<const void*>(end.payload.static_text()),
                static_cast<const void*>(c.static_text));
    }
  }
}

TEST(TaskRuntime, AwaitingHoldsNoWorker) {
  // One worker: every continuation below waits while the worker is busy with the
  // task that set them up, so any of them holding a worker would deadlock.
  constexpr int kChain = 50;
  TaskRuntime runtime(1);
  std::vector<int> order;  // touched only by tasks, one at a time
  std::promise<void> chain_done;
  std::future<void> done = chain_done.get_future();
  runtime.spawn([&] {
    JoinHandle link = runtime.spawn([&] { order.push_back(1); });
    for (int i = 2; i <= kChain; ++i) {
      link = runtime.spawn_after(std::move(link), [&order, i](TaskEnd) { order.push_back(i); });
    }
    runtime.spawn_after(std::move(link), [&](TaskEnd) { chain_done.set_value(); });
    order.push_back(0);
  });
  ASSERT_TRUE(ready_within_timeout(done));
  std::vector<int> expected;
  for (int i = 0; i <= kChain; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
}

TEST(TaskRuntime, ContinuationRunsNextOnTheWorkerThatEndedTheAwaitedTask) {
  // One worker: a task queued before the awaited one ends still waits for the
  // continuation, which a queue would have put behind it.
  {
    Gate gate;
    TaskRuntime runtime(1);
    OpenOnExit open_on_exit(gate);
    std::vector<const char*> order;  // touched only by tasks, one at a time
    std::promise<void> all_ran;
    std::future<void> done = all_ran.get_future();
    JoinHandle awaited = runtime.spawn([&] {
      gate.wait();
      order.push_back("awaited");
    });
    runtime.spawn_after(std::move(awaited), [&](TaskEnd) { order.push_back("continuation"); });
    runtime.spawn([&] {
      order.push_back("queued");
      all_ran.set_value();
    });
    gate.open();
    ASSERT_TRUE(ready_within_timeout(done));
    EXPECT_EQ(order, (std::vector<const char*>{"awaited", "continuation", "queued"}));
  }
  // Several workers, the others idle: still the same thread, each time. (A task
  // that ended before spawn_after is another case: its continuation is queued.)
  TaskRuntime runtime(4);
  for (int i = 0; i < 50; ++i) {
    Gate attached;
    OpenOnExit open_on_exit(attached);
    std::promise<std::thread::id> ran_on;
    std::promise<std::thread::id> continued_on;
    std::future<std::thread::id> task_thread = ran_on.get_future();
    std::future<std::thread::id> continuation_thread = continued_on.get_future();
    JoinHandle awaited = runtime.spawn([&] {
      attached.wait();
      ran_on.set_value(std::this_thread::get_id());
    });
    runtime.spawn_after(std::move(awaited),
                        [&continued_on](TaskEnd) { continued_on.set_value(std::this_thread::get_id()); });
    attached.open();
    ASSERT_TRUE(ready_within_timeout(continuation_thread));
    ASSERT_EQ(task_thread.get(), continuation_thread.get()) << "call " << i;
  }
}

TEST(TaskRuntime, DroppedHandleDetaches) {
  Gate gate;
  TaskRuntime runtime(1);
  OpenOnExit open_on_exit(gate);
  auto [probe, heard] = make_probe();
  runtime.spawn([&gate, probe = std::move(probe)]() mutable {
    gate.wait();
    probe();
  });
  // A panic nobody awaits is dropped with its handle and leaves the worker serving.
  runtime.spawn([] { throw std::runtime_error("nobody listens"); });
  auto [after_panic, heard_after_panic] = make_probe();
  runtime.spawn(std::move(after_panic));

  gate.open();
  ASSERT_TRUE(ready_within_timeout(heard));
  EXPECT_EQ(heard.get(), Heard::Ran);
  ASSERT_TRUE(ready_within_timeout(heard_after_panic));
  EXPECT_EQ(heard_after_panic.get(), Heard::Ran);
}

TEST(TaskRuntime, ShutdownCancelsQueuedTasksAndDoesNotWaitForRunningOnes) {
  Gate gate;
  TaskRuntime runtime(1);
  OpenOnExit open_on_exit(gate);
  std::promise<void> started;
  std::future<void> running = started.get_future();
  JoinHandle blocker = runtime.spawn([&] {
    started.set_value();
    gate.wait();
  });
  ASSERT_TRUE(ready_within_timeout(running));
  auto [after_blocker, heard_after_blocker] = make_probe();
  runtime.spawn_after(std::move(blocker), std::move(after_blocker));

  // Queued behind the blocker, with a chain of two continuations behind it.
  auto [queued, heard_queued] = make_probe();
  auto [first, heard_first] = make_probe();
  auto [second, heard_second] = make_probe();
  runtime.spawn_after(runtime.spawn_after(runtime.spawn(std::move(queued)), std::move(first)),
                      std::move(second));

  auto shutdown = std::async(std::launch::async, [&] { runtime.shutdown_nowait(); });
  const bool returned = ready_within_timeout(shutdown);
  if (!returned) gate.open();  // let the destructor finish before failing
  ASSERT_TRUE(returned) << "shutdown_nowait waited for the running task";

  // Cancelled on the thread that shut down, before shutdown_nowait returned.
  for (auto* heard : {&heard_queued, &heard_first, &heard_second}) {
    ASSERT_TRUE(ready_now(*heard));
    EXPECT_EQ(heard->get(), Heard::Dropped);
  }
  EXPECT_FALSE(ready_now(heard_after_blocker));

  // The running task ends after shutdown, so its continuation never starts.
  gate.open();
  ASSERT_TRUE(ready_within_timeout(heard_after_blocker));
  EXPECT_EQ(heard_after_blocker.get(), Heard::Dropped);
}

TEST(TaskRuntime, NothingStartsAfterShutdown) {
  TaskRuntime runtime(1);
  JoinHandle ended_before = spawn_and_let_end(runtime, [] {});
  runtime.shutdown_nowait();
  runtime.shutdown_nowait();  // a second call is harmless

  auto [late, heard_late] = make_probe();
  auto [after_late, heard_after_late] = make_probe();
  auto [after_ended, heard_after_ended] = make_probe();
  runtime.spawn_after(runtime.spawn(std::move(late)), std::move(after_late));
  runtime.spawn_after(std::move(ended_before), std::move(after_ended));

  for (auto* heard : {&heard_late, &heard_after_late, &heard_after_ended}) {
    ASSERT_TRUE(ready_now(*heard));
    EXPECT_EQ(heard->get(), Heard::Dropped);
  }
}

TEST(TaskRuntime, ShutdownRacingSpawnersLosesNoCallable) {
  constexpr int kSpawners = 4;
  constexpr int kPairsEach = 300;
  struct Pair {
    std::future<Heard> task;
    std::future<Heard> continuation;
  };
  std::vector<std::vector<Pair>> pairs(kSpawners);
  {
    TaskRuntime runtime(3);
    Rendezvous under_way(kSpawners + 1);
    std::vector<std::thread> spawners;
    for (int s = 0; s < kSpawners; ++s) {
      spawners.emplace_back([&, s] {
        for (int i = 0; i < kPairsEach; ++i) {
          if (i == kPairsEach / 4) under_way.arrive();
          auto [task, heard_task] = make_probe();
          auto [continuation, heard_continuation] = make_probe();
          runtime.spawn_after(runtime.spawn(std::move(task)), std::move(continuation));
          pairs[s].push_back({std::move(heard_task), std::move(heard_continuation)});
        }
      });
    }
    under_way.arrive();
    under_way.wait();
    runtime.shutdown_nowait();
    for (std::thread& spawner : spawners) spawner.join();
  }  // waits for the workers: every callable has now run or been destroyed

  for (auto& of_spawner : pairs) {
    for (Pair& pair : of_spawner) {
      ASSERT_TRUE(ready_now(pair.task));
      ASSERT_TRUE(ready_now(pair.continuation));
      const Heard task = pair.task.get();
      const Heard continuation = pair.continuation.get();
      ASSERT_TRUE(task == Heard::Ran || task == Heard::Dropped);
      if (task == Heard::Dropped) {
        ASSERT_EQ(continuation, Heard::Dropped);
      } else {
        ASSERT_TRUE(continuation == Heard::Finished || continuation == Heard::Dropped);
      }
    }
  }
}

// Pointers, so trivially destructible, like production's leaked runtime.
TaskRuntime* leaked_at_exit = nullptr;
std::promise<void>* never_kept = nullptr;

TEST(TaskRuntimeDeathTest, ShutdownFromAtexitWithATaskStillRunning) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(60);  // a hang at exit fails the test by SIGALRM
        leaked_at_exit = new TaskRuntime(2);
        never_kept = new std::promise<void>();
        std::atexit([] { leaked_at_exit->shutdown_nowait(); });
        std::promise<void> started;
        std::future<void> running = started.get_future();
        leaked_at_exit->spawn([&started] {
          started.set_value();
          never_kept->get_future().wait();  // never returns
        });
        running.wait();
        for (int i = 0; i < 10; ++i) leaked_at_exit->spawn([] {});
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// Exhausted memory is no panic, in a task or in a continuation: the process ends.
TEST(TaskRuntimeDeathTest, BadAllocEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* const kLine = "dirtally: fatal error: out of memory on a task runtime worker";
  EXPECT_EXIT(
      {
        alarm(60);
        auto* runtime = new TaskRuntime(2);
        runtime->spawn([] { throw std::bad_alloc(); });
        pause();
      },
      testing::KilledBySignal(SIGABRT), kLine);
  EXPECT_EXIT(
      {
        alarm(60);
        auto* runtime = new TaskRuntime(2);
        runtime->spawn_after(runtime->spawn([] { throw 7; }), [](TaskEnd) { throw std::bad_alloc(); });
        pause();
      },
      testing::KilledBySignal(SIGABRT), kLine);
}

}  // namespace
}  // namespace dirtally::runtime
