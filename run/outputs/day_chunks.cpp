#include "run/outputs/day_chunks.hpp"

#include <hdf5.h>
#include <zlib.h>

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace roedp {

std::string shuffled_deflated(const std::string& raw, std::size_t element_size) {
  // Shuffle: the first byte of every element, then the second, ... (as the library's filter,
  // which leaves one-byte elements and trailing bytes as they are).
  std::string shuffled;
  const std::string* in = &raw;
  if (element_size > 1 && raw.size() > element_size) {
    const std::size_t n = raw.size() / element_size;
    shuffled = raw;
    for (std::size_t b = 0; b < element_size; ++b)
      for (std::size_t i = 0; i < n; ++i) shuffled[b * n + i] = raw[i * element_size + b];
    in = &shuffled;
  }
  uLongf size = compressBound(static_cast<uLong>(in->size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()),
                &size,
                reinterpret_cast<const Bytef*>(in->data()),
                static_cast<uLong>(in->size()),
                1) != Z_OK)
    throw std::runtime_error("cannot compress a chunk");
  return std::string(out.data(), size);  // kept until the file is written: no spare room
}

DayChunks::DayChunks(unsigned threads) {
  for (unsigned i = 0; i < std::max(threads, 1U); ++i) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (...) {
      if (threads_.empty()) throw;  // not one thread: the caller's failure
      break;                        // the threads started do the work
    }
  }
}

DayChunks::~DayChunks() {
  {
    const std::lock_guard<std::mutex> l(m_);
    closing_ = true;
  }
  more_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void DayChunks::add(const std::string& var,
                    std::uint64_t first_row,
                    std::string raw,
                    std::size_t element_size) {
  std::unique_lock<std::mutex> l(m_);
  sizes_[var] = element_size;
  // A few chunks waiting per thread: memory stays that of a few blocks of events.
  room_.wait(l, [&] { return jobs_.size() < 2 * threads_.size(); });
  jobs_.push_back({var, first_row, std::move(raw), element_size});
  more_.notify_one();
}

void DayChunks::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> l(m_);
      more_.wait(l, [&] { return closing_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      ++running_;
    }
    room_.notify_one();
    // Nothing may leave a thread: a failure, out of memory included, is kept for write().
    std::string bytes;
    std::exception_ptr failure;
    try {
      try {
        bytes = shuffled_deflated(job.raw, job.element_size);
      } catch (const std::bad_alloc&) {
        throw;
      } catch (const std::exception& e) {
        throw std::runtime_error(job.var + ": " + e.what());
      }
    } catch (...) {
      failure = std::current_exception();
    }
    {
      const std::lock_guard<std::mutex> l(m_);
      --running_;
      try {
        if (!failure) done_[job.var][job.first_row] = std::move(bytes);
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure && !failure_) failure_ = failure;
    }
    room_.notify_all();
  }
}

namespace {

/// An HDF5 identifier closed by its own function.
class H5Id {
 public:
  H5Id(hid_t id, herr_t (*closer)(hid_t)) : id_(id), close_(closer) {}
  H5Id(const H5Id&) = delete;
  H5Id& operator=(const H5Id&) = delete;
  ~H5Id() {
    if (id_ >= 0) close_(id_);
  }
  hid_t get() const { return id_; }
  bool ok() const { return id_ >= 0; }
  /// Closes it now: false when that fails.
  bool close() {
    const hid_t id = id_;
    id_ = -1;
    return id < 0 || close_(id) >= 0;
  }

 private:
  hid_t id_;
  herr_t (*close_)(hid_t);
};

/// The dataset's elements are of element_size bytes as this machine stores them.
bool native_elements(hid_t dataset, std::size_t element_size) {
  const H5Id type(H5Dget_type(dataset), H5Tclose);
  if (!type.ok() || H5Tget_size(type.get()) != element_size) return false;
  const H5Id native(H5Tcopy(element_size == 8 ? H5T_NATIVE_DOUBLE : H5T_NATIVE_SCHAR), H5Tclose);
  return native.ok() && H5Tequal(type.get(), native.get()) > 0;
}

/// The dataset's filters are shuffle and deflate at level 1, in that order.
bool shuffle_then_deflate(hid_t dataset) {
  const H5Id plist(H5Dget_create_plist(dataset), H5Pclose);
  if (!plist.ok() || H5Pget_nfilters(plist.get()) != 2) return false;
  unsigned flags = 0, values[8] = {};
  std::size_t n = 8;
  char name[64];
  unsigned config = 0;
  if (H5Pget_filter2(plist.get(), 0, &flags, &n, values, sizeof name, name, &config) !=
      H5Z_FILTER_SHUFFLE)
    return false;
  n = 8;
  return H5Pget_filter2(plist.get(), 1, &flags, &n, values, sizeof name, name, &config) ==
             H5Z_FILTER_DEFLATE &&
         n >= 1 && values[0] == 1;
}

}  // namespace

void DayChunks::write(const std::filesystem::path& path) {
  {
    std::unique_lock<std::mutex> l(m_);
    room_.wait(l, [&] { return jobs_.empty() && running_ == 0; });
    if (failure_) std::rethrow_exception(failure_);
  }
  if (done_.empty()) return;
  H5Id file(H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT), H5Fclose);
  if (!file.ok()) throw std::runtime_error("cannot open it again to write its arrays");
  for (const auto& [var, chunks] : done_) {
    H5Id d(H5Dopen2(file.get(), var.c_str(), H5P_DEFAULT), H5Dclose);
    if (!d.ok() || !shuffle_then_deflate(d.get()) || !native_elements(d.get(), sizes_.at(var)))
      throw std::runtime_error(var + ": not a variable chunked with shuffle and deflate");
    for (const auto& [row, bytes] : chunks) {
      const hsize_t offset[2] = {row, 0};
      if (H5Dwrite_chunk(d.get(), H5P_DEFAULT, 0, offset, bytes.size(), bytes.data()) < 0)
        throw std::runtime_error(var + ": cannot write a chunk");
    }
    if (!d.close()) throw std::runtime_error(var + ": cannot write it");
  }
  if (!file.close()) throw std::runtime_error("cannot write its arrays");
}

}  // namespace roedp
