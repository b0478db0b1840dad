#pragma once

// What every NetCDF reader and writer of the system shares: the handle of an open dataset
// and the fill rule.

#include <netcdf.h>
#include <netcdf_mem.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace roedp {

/// The fill value of the reals the system writes (products, day file) and of a real
/// attribute without a value.
inline constexpr double real_fill = -999.0;

/// The library's default fill value of a numeric type: what an unwritten value reads as.
double library_fill(nc_type t);

/// The fill value of an output variable of type t: real_fill for doubles and 64-bit integers,
/// the library's default for the other numeric types.
double output_fill(nc_type t);

/// An open NetCDF dataset. At the end it is closed (read) or aborted (being written), unless
/// a call failed: the library may have freed the handle then (a failed nc_enddef or nc_close
/// does) and touching it again crashed, so it is left alone. check() turns a failed status
/// into the error its owner raises (raise must throw).
class NcHandle {
 public:
  /// Gets what failed and the library's status; throws the owner's error.
  using Raise = std::function<void(const std::string& what, int status)>;

  /// A dataset read from bytes in memory (kept alive by the caller while it is open); a
  /// failure is raised as `what`.
  static NcHandle open_memory(const std::string& name,
                              std::string_view bytes,
                              Raise raise,
                              const std::string& what = "cannot open");
  /// A new dataset in memory: NetCDF-4 where the library has it, else 64-bit offset.
  static NcHandle create_memory(const std::string& name, Raise raise);
  /// A new NetCDF-4 file at path (replacing one there).
  static NcHandle create_file(const std::filesystem::path& path, Raise raise);

  NcHandle(const NcHandle&) = delete;
  NcHandle& operator=(const NcHandle&) = delete;
  NcHandle(NcHandle&& o) noexcept;
  NcHandle& operator=(NcHandle&&) = delete;
  ~NcHandle();

  int id() const { return id_; }
  void check(int status, const std::string& what) const;
  /// Closes the dataset; its failure is raised.
  void close();
  /// Closes a dataset made in memory and hands over its image (free image.memory).
  NC_memio close_memory();

 private:
  NcHandle(int id, bool writing, Raise raise)
      : id_(id), writing_(writing), raise_(std::move(raise)) {}
  mutable int id_ = -1;  // -1 once closed or after a failed call
  bool writing_ = false;
  Raise raise_;
};

}  // namespace roedp
