/*
 * Owns the id of an open NetCDF dataset and picks the fill values of its variables. An id of -1
 * marks a handle with nothing left to release: moving, closing and a failed check all set it, and
 * the destructor then does nothing. Failures go to the owner's raise callback, which has to throw,
 * since the code after a raise counts on success.
 */
#include "common/netcdf.hpp"

namespace roedp {

double library_fill(nc_type t) {
  switch (t) {
    case NC_BYTE:
      return NC_FILL_BYTE;
    case NC_SHORT:
      return NC_FILL_SHORT;
    case NC_INT:
      return NC_FILL_INT;
    case NC_FLOAT:
      return static_cast<double>(NC_FILL_FLOAT);
    case NC_UBYTE:
      return NC_FILL_UBYTE;
    case NC_USHORT:
      return NC_FILL_USHORT;
    case NC_UINT:
      return NC_FILL_UINT;
    case NC_INT64:
      // A double has 53 bits of precision, so the 64-bit fills round: -9223372036854775806 becomes
      // -9223372036854775808.
      return static_cast<double>(NC_FILL_INT64);
    case NC_UINT64:
      return static_cast<double>(NC_FILL_UINT64);
    default:
      return NC_FILL_DOUBLE;
  }
}

double output_fill(nc_type t) {
  return t == NC_DOUBLE || t == NC_INT64 || t == NC_UINT64 ? real_fill : library_fill(t);
}

NcHandle NcHandle::open_memory(const std::string& name,
                               std::string_view bytes,
                               Raise raise,
                               const std::string& what) {
  int id = -1;
  // The library only reads the image (NC_NOWRITE); the argument is not const in its API.
  const int status =
      nc_open_mem(name.c_str(), NC_NOWRITE, bytes.size(), const_cast<char*>(bytes.data()), &id);
  if (status != NC_NOERR) raise(what, status);
  return NcHandle(id, false, std::move(raise));
}

NcHandle NcHandle::create_memory(const std::string& name, Raise raise) {
  int id = -1;
  int status = nc_create_mem(name.c_str(), NC_NETCDF4, 0, &id);
  // NC_ENOTBUILT is the status of a library built without NetCDF-4; other failures go straight to
  // raise.
  if (status == NC_ENOTBUILT) status = nc_create_mem(name.c_str(), NC_64BIT_OFFSET, 0, &id);
  if (status != NC_NOERR) raise("cannot create", status);
  return NcHandle(id, true, std::move(raise));
}

NcHandle NcHandle::create_file(const std::filesystem::path& path, Raise raise) {
  int id = -1;
  const int status = nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &id);
  if (status != NC_NOERR) raise("cannot create", status);
  return NcHandle(id, true, std::move(raise));
}

NcHandle::NcHandle(NcHandle&& o) noexcept
    : id_(o.id_), writing_(o.writing_), raise_(std::move(o.raise_)) {
  o.id_ = -1;
}

NcHandle::~NcHandle() {
  if (id_ < 0) return;
  // Reaching this point while writing means close was never called, so the unfinished dataset is
  // dropped.
  if (writing_)
    nc_abort(id_);
  else
    nc_close(id_);
}

void NcHandle::check(int status, const std::string& what) const {
  if (status == NC_NOERR) return;
  // Cleared before raise_ throws, so that the destructor run by the unwinding leaves the handle
  // alone; this is why id_ is mutable.
  id_ = -1;
  raise_(what, status);
}

void NcHandle::close() {
  const int id = id_;
  id_ = -1;
  if (const int status = nc_close(id); status != NC_NOERR) raise_("cannot close", status);
}

NC_memio NcHandle::close_memory() {
  NC_memio image{};
  const int id = id_;
  // Given up before the call, so a failed close is not followed by an abort in the destructor.
  id_ = -1;
  if (const int status = nc_close_memio(id, &image); status != NC_NOERR)
    raise_("cannot close", status);
  return image;
}

}  // namespace roedp
