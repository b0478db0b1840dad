#pragma once

// Every side effect of the system: standard output and error, the fixed-name files of the
// working directory, and the input files. Library code writes through an Io it is handed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace roedp {

/// Opens path for writing, created when missing (0666 less the umask), without truncating it.
/// A symbolic link is followed only when it belongs to the user running or to root; a FIFO or
/// socket is refused (never waited on). Returns the descriptor, or -1 with the reason in why.
int open_output(const char* path, std::string& why);

/// A Fortran-style output unit. Connecting a file creates it when missing; a new connection
/// rewrites the file from its first write; connecting the file already connected continues
/// at its end; connecting another file closes the first. Lines are buffered in large blocks
/// and every write is checked: a failure stops the run with a message naming the file. Files
/// are opened with open_output.
class Unit {
 public:
  explicit Unit(std::filesystem::path dir) : dir_(std::move(dir)) {}
  Unit(const Unit&) = delete;
  Unit& operator=(const Unit&) = delete;
  ~Unit();

  void connect(std::string_view name);
  void line(std::string_view text) {
    if (!opened_) open_for_writing();
    buf_.append(text);
    buf_.push_back('\n');
    if (buf_.size() >= kBlock) write_out();
  }
  /// Appends whole lines at once, each already ending in '\n', exactly as line() would one
  /// by one; a block of kDirect characters or more goes to the file without a copy.
  void block(std::string_view lines);
  /// Writes what is buffered; stops the run when the file cannot take it.
  void flush();
  /// Flushes and closes; the unit is then connected to nothing.
  void close();
  const std::string& name() const { return name_; }

 private:
  static constexpr std::size_t kBlock = 1 << 20;
  static constexpr std::size_t kDirect = 1 << 16;
  void open_for_writing();
  void write_out();
  [[noreturn]] void failed(std::string_view what, int err);
  [[noreturn]] void failed(std::string_view what, const std::string& why);
  std::filesystem::path path() const { return dir_ / name_; }

  std::filesystem::path dir_;
  std::string name_;
  int fd_ = -1;
  bool opened_ = false;
  std::string buf_;
  std::uint64_t written_ = 0;  // bytes written since the file was opened for writing
  std::uint64_t stale_ = 0;    // its old length, to be cut to what was written
};

/// The fixed names of the files of a run, in its working directory.
namespace run_files {
inline constexpr std::string_view inversion_log = "ti2abel_iter_v3.log";
inline constexpr std::string_view fit_log = "x_y_sigmay_2_linear_fit.log";
inline constexpr std::string_view side_file = "ti4vtecs.tmp";
inline constexpr std::string_view joint_log = "joint_retrieval.log";  // of the joint method
inline constexpr std::string_view profile = "neprof_iter9.test";
inline constexpr std::string_view separability_tables = "v4s.tmp";  // read, never written
}  // namespace run_files

/// The side effects of one run: standard output and error and the fixed-name files of its
/// working directory.
struct Io {
  Io(std::ostream& out_stream, std::ostream& err_stream, std::filesystem::path work_dir)
      : out(out_stream), err(err_stream), dir(std::move(work_dir)), log(dir), side(dir) {}

  std::ostream& out;          // standard output
  std::ostream& err;          // standard error
  std::filesystem::path dir;  // where every fixed-name file lives
  /// The two logs share one unit, so a log restarts when the other one was written in
  /// between and goes on at its end when it was not (the inversion's log of consecutive
  /// inversion calls).
  Unit log;
  Unit side;  // the side file

  /// The shared log unit connected to the inversion's log, or to the fit's.
  Unit& inversion_log() {
    log.connect(run_files::inversion_log);
    return log;
  }
  Unit& fit_log() {
    log.connect(run_files::fit_log);
    return log;
  }
  /// The shared log unit connected to the joint method's log.
  Unit& joint_log() {
    log.connect(run_files::joint_log);
    return log;
  }
  /// The side-file unit, connected (a call that writes no side file does not touch it).
  Unit& side_file() {
    side.connect(run_files::side_file);
    return side;
  }

  void out_line(std::string_view text) { out << text << '\n'; }

  /// The whole content of a file, or nothing when it cannot be opened (missing, a directory,
  /// no permission). Never creates a file. A relative path is taken as given (from the
  /// process's working directory), as a command-line path is.
  static std::optional<std::string> read_file(const std::string& path);
  /// A fixed-name file of the working directory, read whole; nothing when absent.
  std::optional<std::string> read_work_file(std::string_view name) const;
  /// Replaces the fixed-name file `name` by `content`: written to a new file of a unique
  /// temporary name in the same directory and renamed into place when complete, so an earlier
  /// file is never half-written; the temporary file is removed on a failure.
  void write_file_atomically(std::string_view name, std::string_view content);
  /// Flushes every unit and standard output; stops the run on a write failure.
  void finish();
  /// The profile of a complete run: every other file is complete first (a run whose logs or
  /// side file could not be written leaves no new profile), then the profile replaces an
  /// earlier one atomically.
  void write_profile(std::string_view content) {
    finish();
    write_file_atomically(run_files::profile, content);
  }
};

/// The one way a file is replaced atomically: a new file of a unique name beside the target
/// (".NAME.XXXXXX", made exclusively, never through a link, with the mode of a plain new file),
/// renamed over the target by commit() once it is complete; removed when not committed. A
/// writer that needs a path (the NetCDF library) writes to path(). Failures throw
/// std::system_error with the errno of the call that failed.
class FileBeside {
 public:
  explicit FileBeside(const std::filesystem::path& target);
  FileBeside(const FileBeside&) = delete;
  FileBeside& operator=(const FileBeside&) = delete;
  ~FileBeside();

  const std::filesystem::path& path() const { return tmp_; }
  /// Writes all of content to the new file (after what was written before).
  void write(std::string_view content);
  /// Closes the new file and renames it over the target.
  void commit();

 private:
  void close_fd();
  std::filesystem::path target_, tmp_;
  int fd_ = -1;
  bool committed_ = false;
};

/// Replaces the file dir/name by content: written to a new file of a unique temporary name in
/// dir and renamed into place when complete (the temporary file is removed on a failure).
/// Stops the run (fail) when it cannot be written.
void replace_file_atomically(const std::filesystem::path& dir,
                             std::string_view name,
                             std::string_view content);

/// Replaces the file at path by content atomically (replace_file_atomically) when
/// path is missing or a plain regular file. Anything else there is written into directly and
/// never renamed over: a device (/dev/null), a FIFO, a symbolic link (/dev/stdout, or a link
/// to a file elsewhere). A link, FIFO or socket that belongs to another user (not root) is
/// refused. For files a user names, such as the product and the summary. Stops the run (fail)
/// when the file cannot be written.
void write_named_file(const std::filesystem::path& path, std::string_view content);

/// Whether two output paths would write the same file: the same regular file (inode), or,
/// where neither exists yet, the same path once resolved. Devices are never the same file:
/// two outputs may both go to /dev/null.
bool same_output_file(const std::filesystem::path& a, const std::filesystem::path& b);

/// Removes the regular file at path, the output of an earlier run, so that a run that fails
/// leaves none it did not write. Nothing there is fine; a link, a device or a FIFO is left as it
/// is. Stops the run (fail) when the file cannot be removed.
void remove_earlier_file(const std::filesystem::path& path);

/// An exclusive lock (flock) on a directory, held while the object lives: one run at a time
/// writes into a directory. No file is created. Where the file system cannot lock (some
/// network file systems), the run goes on without the lock.
class DirectoryLock {
 public:
  /// Stops the run (fail) at once, naming the directory, when another process holds the lock.
  explicit DirectoryLock(const std::filesystem::path& dir);
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace roedp
