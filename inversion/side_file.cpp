#include "inversion/side_file.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace roedp::side_file {

void TextBuffer::grow(std::size_t need) {
  const std::size_t cap = std::max(need, 2 * cap_);
  auto data = std::make_unique_for_overwrite<char[]>(cap);
  if (size_ > 0) std::memcpy(data.get(), data_.get(), size_);
  data_ = std::move(data);
  cap_ = cap;
}

namespace {

// The shared state of one ordered_blocks call. Block k lives in slot k % depth; a worker may
// start block k only once block k - depth has been consumed, which bounds the memory held.
struct Pipeline {
  struct Slot {
    Block block;
    bool ready = false;
  };

  explicit Pipeline(int depth) : slots(static_cast<std::size_t>(depth)) {}

  std::vector<Slot> slots;
  std::mutex m;
  std::condition_variable produced, freed;
  int next = 0;      // the next block to hand out
  int consumed = 0;  // blocks taken by the consumer
  bool cancel = false;
  std::exception_ptr error;

  Slot& slot(int k) { return slots[static_cast<std::size_t>(k) % slots.size()]; }
  int depth() const { return static_cast<int>(slots.size()); }
};

// Joins the workers on every way out of ordered_blocks, after telling them to stop.
class Workers {
 public:
  explicit Workers(Pipeline& p) : p_(p) {}
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() {
    {
      const std::lock_guard lock(p_.m);
      p_.cancel = true;
    }
    p_.freed.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  template <class F>
  void start(F&& f) {
    threads_.emplace_back(std::forward<F>(f));
  }

 private:
  Pipeline& p_;
  std::vector<std::thread> threads_;
};

}  // namespace

void ordered_blocks(int count,
                    int workers,
                    int depth,
                    const std::function<void(int worker, int k, Block& block)>& produce,
                    const std::function<bool(int k, const Block& block)>& consume) {
  workers = std::min(workers, count);
  if (workers <= 1) {
    Block block;
    for (int k = 0; k < count; ++k) {
      produce(0, k, block);
      if (!consume(k, block)) return;
    }
    return;
  }

  Pipeline p(std::max(depth, workers));
  const int n = count;
  const auto work = [&p, &produce, n](int w) {
    for (;;) {
      int k = 0;
      {
        std::unique_lock lock(p.m);
        p.freed.wait(lock,
                     [&] { return p.cancel || p.next >= n || p.next < p.consumed + p.depth(); });
        if (p.cancel || p.next >= n) return;
        k = p.next++;
      }
      Pipeline::Slot& s = p.slot(k);
      try {
        produce(w, k, s.block);
      } catch (...) {  // nothing leaves a worker: the consumer rethrows it
        {
          const std::lock_guard lock(p.m);
          if (!p.error) p.error = std::current_exception();
          p.cancel = true;
        }
        p.produced.notify_all();
        p.freed.notify_all();
        return;
      }
      {
        const std::lock_guard lock(p.m);
        s.ready = true;
      }
      p.produced.notify_all();
    }
  };

  std::exception_ptr error;
  {
    Workers threads(p);
    for (int w = 0; w < workers; ++w) threads.start([&work, w] { work(w); });
    for (int k = 0; k < count; ++k) {
      Pipeline::Slot& s = p.slot(k);
      {
        std::unique_lock lock(p.m);
        p.produced.wait(lock, [&] { return s.ready || p.error; });
        if (p.error) {
          error = p.error;
          break;
        }
      }
      const bool more = consume(k, s.block);
      {
        const std::lock_guard lock(p.m);
        s.ready = false;
        ++p.consumed;
      }
      p.freed.notify_all();
      if (!more) break;
    }
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace roedp::side_file
