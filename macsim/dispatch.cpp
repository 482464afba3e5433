// The main dispatch queue: a serial queue whose work the main run loop runs in
// its common modes. Submissions wake the main run loop.
#include <condition_variable>
#include <deque>
#include <mutex>

#include "macsim/internal.hpp"
#include "macsim/run_loop.hpp"

struct dispatch_queue_s {
  int tag = 0;
};

// The exported main queue object; the bridge takes its address.
extern "C" {
dispatch_queue_s _dispatch_main_q;
}

namespace macsim::mainqueue {

namespace {

struct Work {
  void* context = nullptr;
  dispatch_function_t fn = nullptr;
  // Set for a waiting submission: the submitter blocks until done.
  std::mutex* done_lock = nullptr;
  std::condition_variable* done_cv = nullptr;
  bool* done = nullptr;
};

std::mutex g_lock;
std::deque<Work> g_queue;

void finish(const Work& w) {
  if (w.done == nullptr) return;
  std::lock_guard lock(*w.done_lock);
  *w.done = true;
  w.done_cv->notify_all();
}

void submit(Work w) {
  {
    std::lock_guard lock(g_lock);
    g_queue.push_back(w);
  }
  runloop::rearm(runloop::main_loop());
}

}  // namespace

bool pending() {
  std::lock_guard lock(g_lock);
  return !g_queue.empty();
}

std::size_t size() {
  std::lock_guard lock(g_lock);
  return g_queue.size();
}

void drain() {
  std::deque<Work> batch;
  {
    std::lock_guard lock(g_lock);
    batch.swap(g_queue);
  }
  while (!batch.empty()) {
    Work w = batch.front();
    batch.pop_front();
    struct Finisher {
      const Work& w;
      ~Finisher() { finish(w); }
    } finisher{w};
    if (w.fn != nullptr) {
      try {
        w.fn(w.context);
      } catch (...) {
        // Work that did not run yet goes back to the front of the queue, in order.
        std::lock_guard lock(g_lock);
        g_queue.insert(g_queue.begin(), batch.begin(), batch.end());
        throw;
      }
    }
  }
}

}  // namespace macsim::mainqueue

namespace macsim {

void reset_dispatch() {
  std::deque<mainqueue::Work> dropped;
  {
    std::lock_guard lock(mainqueue::g_lock);
    dropped.swap(mainqueue::g_queue);
  }
  for (const auto& w : dropped) mainqueue::finish(w);
}

}  // namespace macsim

using namespace macsim;

extern "C" {

void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work) {
  if (queue != &_dispatch_main_q) fatal("dispatch_async_f: only the main queue is served");
  mainqueue::submit({context, work, nullptr, nullptr, nullptr});
}

void dispatch_sync_f(dispatch_queue_t queue, void* context, dispatch_function_t work) {
  if (queue != &_dispatch_main_q) fatal("dispatch_sync_f: only the main queue is served");
  if (on_main_thread()) fatal("dispatch_sync_f onto the main queue from the main thread would wait for ever");
  std::mutex done_lock;
  std::condition_variable done_cv;
  bool done = false;
  mainqueue::submit({context, work, &done_lock, &done_cv, &done});
  std::unique_lock lock(done_lock);
  done_cv.wait(lock, [&] { return done; });
}

int pthread_main_np(void) { return on_main_thread() ? 1 : 0; }

}  // extern "C"
