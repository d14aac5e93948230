// A test-only driver that times the scan engine against one getFolderSize walk and
// GNU du on one tree, interleaved, warm cache, and prints the medians.
//
//   dirtally_scan_perf [--threads N] [--runs R] [--depth D] [--mode default|once|disk|exclude]
//                      [--du] [--scan-only] PATH
//
// The scan's participants are threads started before the clock starts (as a pool's
// workers are); the time runs from the start signal to the `finished` hook.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "folder_size/folder_size.h"
#include "scan/breakdown_sink.h"
#include "scan/scan.h"

// Times a folder-size walk, the scan engine and optionally du on the same path, round after round,
// and prints the median of each. Participants owns the long-lived threads: run publishes a new
// scan under the mutex, each thread works on it once, and run returns only when they have all left
// it. The breakdown settings must be in place before run, since the scan and its finished hook
// read them. A walk or scan that fails leaves the last good total in place but still adds its
// time.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sorts its own copy. With 7 runs it picks index 3, the middle; with 4 it picks index 2, the upper
// of the two middle values. No samples give 0, which is what the walk shows under --scan-only.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Worker threads that each run one participant per round.
class Participants {
 public:
  explicit Participants(unsigned n) {
    // Started in the body, not the initializer list, because loop uses the mutex and condition
    // variables declared after threads_.
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { loop(); });
  }
  ~Participants() {
    {
      std::lock_guard lock(mu_);
      // Set under the mutex so that a thread between testing its wait condition and going to sleep
      // cannot miss the wake-up.
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  // The breakdown each scan makes, and the size its totals count.
  void set_breakdown(std::uint32_t depth, dirtally::scan::SizeMode mode) {
    depth_ = depth;
    mode_ = mode;
  }
  // Runs the scan on every thread; returns the milliseconds to its `finished`.
  double run(dirtally::scan::ScanOptions options, dirtally::TotalSize* total) {
    std::mutex done_mu;
    std::condition_variable done_cv;
    bool done = false;
    Clock::time_point end;
    dirtally::scan::ScanHooks hooks;
    hooks.finished = [&](dirtally::scan::ScanResult result) {
      // Taken first, so waking the thread blocked in run is not part of the time.
      end = Clock::now();
      if (result.ok()) *total = result.value().totals.size(mode_);
      std::lock_guard lock(done_mu);
      done = true;
      // Notified with done_mu held: run cannot return and destroy done_cv, a local, while this
      // call is using it.
      done_cv.notify_all();
    };
    // Creating the scan and its sink counts towards the time; starting the threads does not.
    const Clock::time_point start = Clock::now();
    auto scan = dirtally::scan::Scan::create(std::move(options), std::move(hooks),
                                             std::make_shared<dirtally::scan::BreakdownSink>(depth_, false));
    {
      std::lock_guard lock(mu_);
      scan_ = scan;
      joined_ = 0;
      ++round_;
    }
    cv_.notify_all();
    std::unique_lock lock(done_mu);
    done_cv.wait(lock, [&] { return done; });
    lock.unlock();
    // Wait until every thread has left the scan before the next round.
    std::unique_lock l(mu_);
    // busy_ alone is not enough: if three of four threads finish before the fourth wakes, busy_ is
    // 0 but joined_ is 3. Going on then would clear scan_ before the fourth had copied it.
    idle_cv_.wait(l, [&] { return joined_ == threads_.size() && busy_ == 0; });
    scan_.reset();
    return std::chrono::duration<double, std::milli>(end - start).count();
  }

 private:
  void loop() {
    std::uint64_t seen = 0;
    for (;;) {
      std::shared_ptr<dirtally::scan::Scan> scan;
      {
        std::unique_lock lock(mu_);
        // Comparing round numbers lets a late thread still join: if round_ is already 1 when it
        // first gets here, seen is 0 and it does not sleep.
        cv_.wait(lock, [&] { return stop_ || round_ != seen; });
        if (stop_) return;
        seen = round_;
        scan = scan_;
        ++busy_;
        ++joined_;
      }
      scan->work();
      // Dropped before the thread counts as idle, so it holds no reference to an old scan once run
      // moves on.
      scan.reset();
      std::lock_guard lock(mu_);
      if (--busy_ == 0) idle_cv_.notify_all();
    }
  }

  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::shared_ptr<dirtally::scan::Scan> scan_;
  std::uint64_t round_ = 0;
  unsigned busy_ = 0;
  std::size_t joined_ = 0;
  bool stop_ = false;
  std::uint32_t depth_ = 0;
  dirtally::scan::SizeMode mode_ = dirtally::scan::SizeMode::Apparent;
};

double run_du(const std::string& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // GNU du's -b sums apparent sizes in bytes and -l counts a hard-linked file at every link. The
  // list must end in a null pointer.
  std::vector<char*> argv = {const_cast<char*>("du"), const_cast<char*>("-sb"), const_cast<char*>("-l"),
                             const_cast<char*>(path.c_str()), nullptr};
  const Clock::time_point start = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "du", &actions, nullptr, argv.data(), environ) != 0) return -1;
  int status;
  // Waits for du to exit, so the time covers process start-up as well as its walk.
  waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return ms_since(start);
}

std::string digits(dirtally::TotalSize v) {
  std::string s;
  // Prepends the lowest digit each time: 120 grows as 0, 20, 120. Testing at the end makes zero
  // print as "0".
  do {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = std::thread::hardware_concurrency();
  int runs = 7;
  std::string mode = "default";
  bool du = false;
  std::uint32_t depth = 0;
  bool scan_only = false;  // for profiling the scan alone
  std::string path;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option that takes a value matches only when another argument follows it. Whatever matches
    // no option becomes the path, and the last one wins.
    if (a == "--threads" && i + 1 < argc) threads = static_cast<unsigned>(std::atoi(argv[++i]));
    else if (a == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
    else if (a == "--mode" && i + 1 < argc) mode = argv[++i];
    else if (a == "--du") du = true;
    else if (a == "--depth" && i + 1 < argc) depth = static_cast<std::uint32_t>(std::atoi(argv[++i]));
    else if (a == "--scan-only") scan_only = true;
    else path = a;
  }
  if (path.empty()) {
    std::fprintf(stderr, "usage: dirtally_scan_perf [--threads N] [--runs R] [--mode M] [--du] PATH\n");
    return 2;
  }
  dirtally::scan::ScanOptions options;
  options.root = path;
  if (mode == "once") options.hard_links = dirtally::scan::HardLinks::Once;
  if (mode == "exclude") options.exclude = {"*.nothing", "no-such-dir"};
  Participants pool(threads);
  pool.set_breakdown(depth, mode == "disk" ? dirtally::scan::SizeMode::Disk : dirtally::scan::SizeMode::Apparent);
  std::vector<double> walk, scanned, dus;
  dirtally::TotalSize walk_total = 0, scan_total = 0;
  for (int r = 0; r < runs; ++r) {
    if (!scan_only) {
      Clock::time_point start = Clock::now();
      dirtally::SizeResult result = dirtally::get_folder_size(path);
      walk.push_back(ms_since(start));
      if (result.ok()) walk_total = result.value();
    }
    // options is copied on each call, since run moves from its parameter and the next round needs
    // the same settings.
    scanned.push_back(pool.run(options, &scan_total));
    if (du) dus.push_back(run_du(path));
  }
  std::printf("%s mode=%s threads=%u runs=%d\n", path.c_str(), mode.c_str(), threads, runs);
  std::printf("  getFolderSize %.3f ms (total %s)\n", median(walk), digits(walk_total).c_str());
  std::printf("  scan          %.3f ms (total %s)  speed-up %.2fx\n", median(scanned), digits(scan_total).c_str(),
              median(walk) / median(scanned));
  if (du) std::printf("  du -sb -l     %.3f ms  scan/du %.2f\n", median(dus), median(scanned) / median(dus));
  return 0;
}
