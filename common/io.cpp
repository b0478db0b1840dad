#include "common/io.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "common/stop_run.hpp"

namespace roedp {

namespace {

bool write_all(int fd, const char* p, std::size_t n, int& err) {
  while (n > 0) {
    const ssize_t k = ::write(fd, p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

// The permission bits a newly created file gets (0666 less the umask), read once.
mode_t new_file_mode() {
  static const mode_t mode = [] {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

}  // namespace

int open_output(const char* path, std::string& why) {
  // O_NONBLOCK: opening a FIFO must not wait for a reader; it is refused below anyway.
  constexpr int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK;
  int fd = ::open(path, flags | O_NOFOLLOW, 0666);
  if (fd < 0 && errno == ELOOP) {
    // A symbolic link: followed only when it is the user's own (or the system's), so that
    // another user's link in a shared directory cannot aim a run at a file of its choosing.
    struct stat link {};
    if (::lstat(path, &link) == 0 && S_ISLNK(link.st_mode)) {
      if (link.st_uid != ::geteuid() && link.st_uid != 0) {
        why = "a symbolic link of another user (not followed)";
        return -1;
      }
      fd = ::open(path, flags, 0666);
    } else {
      errno = ELOOP;
    }
  }
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    if (err == ENXIO && ::stat(path, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
      why = "a FIFO or socket, not a file (refused)";
    } else {
      why = std::strerror(err);
    }
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    why = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
    why = "a FIFO or socket, not a file (refused)";
    ::close(fd);
    return -1;
  }
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    why = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

Unit::~Unit() {
  // Best effort only: run control flushes explicitly and reports failures before this.
  if (fd_ >= 0) {
    int err = 0;
    write_all(fd_, buf_.data(), buf_.size(), err);
    ::close(fd_);
  }
}

void Unit::failed(std::string_view what, int err) { failed(what, std::string(std::strerror(err))); }

void Unit::failed(std::string_view what, const std::string& why) {
  buf_.clear();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  opened_ = false;
  const std::string p = path().string();
  name_.clear();
  std::string msg = "ERROR: cannot ";
  msg.append(what).append(" file ").append(p).append(": ").append(why);
  fail(std::move(msg));
}

void Unit::connect(std::string_view name) {
  if (name == name_) return;  // the same file: carry on at its end
  close();                    // another file: close the first
  name_ = name;
  // A connected file exists even if never written; its old content goes at the first write.
  std::string why;
  const int fd = open_output(path().c_str(), why);
  if (fd < 0) failed("create", why);
  ::close(fd);
  opened_ = false;
}

void Unit::open_for_writing() {
  std::string why;
  fd_ = open_output(path().c_str(), why);
  if (fd_ < 0) failed("open", why);
  // An old content is written over and cut to the new length at each flush, not truncated
  // first: truncating a file to empty makes ext4 write the new content back to the disk when
  // the file is closed, and the logs are written anew on every iteration.
  struct stat st {};
  if (::fstat(fd_, &st) != 0) failed("open", errno);
  written_ = 0;
  stale_ = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  opened_ = true;
  buf_.reserve(kBlock + 4096);
}

void Unit::write_out() {
  int err = 0;
  if (!write_all(fd_, buf_.data(), buf_.size(), err)) failed("write", err);
  written_ += buf_.size();
  buf_.clear();
}

void Unit::block(std::string_view lines) {
  if (lines.empty()) return;  // no line: the file is not even opened
  if (!opened_) open_for_writing();
  if (lines.size() < kDirect) {
    buf_.append(lines);
    if (buf_.size() >= kBlock) write_out();
    return;
  }
  if (!buf_.empty()) write_out();
  int err = 0;
  if (!write_all(fd_, lines.data(), lines.size(), err)) failed("write", err);
  written_ += lines.size();
}

void Unit::flush() {
  if (fd_ < 0) return;
  if (!buf_.empty()) write_out();
  if (stale_ > written_) {
    if (::ftruncate(fd_, static_cast<off_t>(written_)) != 0) failed("write", errno);
    stale_ = written_;
  }
}

void Unit::close() {
  if (fd_ >= 0) {
    flush();
    if (::close(fd_) != 0) {
      const int err = errno;
      fd_ = -1;
      failed("close", err);
    }
  }
  fd_ = -1;
  opened_ = false;
  name_.clear();
}

std::optional<std::string> Io::read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string content;
  if (S_ISREG(st.st_mode)) content.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t k = ::read(fd, buf, sizeof buf);
    if (k < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (k == 0) break;
    content.append(buf, static_cast<std::size_t>(k));
  }
  ::close(fd);
  return content;
}

std::optional<std::string> Io::read_work_file(std::string_view name) const {
  return read_file((dir / name).string());
}

void Io::write_file_atomically(std::string_view name, std::string_view content) {
  replace_file_atomically(dir, name, content);
}

FileBeside::FileBeside(const std::filesystem::path& target) : target_(target) {
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  // A name of its own (mkstemp creates it exclusively, never through a link), so that two
  // runs, or another user's file of a fixed name, cannot get in the way.
  std::string name = ".";
  name.append(target.filename().string()).append(".XXXXXX");
  std::string tmp = (dir / name).string();
  fd_ = ::mkstemp(tmp.data());
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), tmp);
  tmp_ = tmp;
  if (::fchmod(fd_, new_file_mode()) != 0) {
    const int e = errno;
    close_fd();
    ::unlink(tmp_.c_str());
    throw std::system_error(e, std::generic_category(), tmp_.string());
  }
}

FileBeside::~FileBeside() {
  close_fd();
  if (!committed_ && !tmp_.empty()) ::unlink(tmp_.c_str());
}

void FileBeside::close_fd() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void FileBeside::write(std::string_view content) {
  int e = EBADF;
  if (fd_ < 0 || !write_all(fd_, content.data(), content.size(), e))
    throw std::system_error(e, std::generic_category(), tmp_.string());
}

void FileBeside::commit() {
  if (fd_ >= 0) {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), tmp_.string());
  }
  if (std::rename(tmp_.c_str(), target_.c_str()) != 0)
    throw std::system_error(errno, std::generic_category(), target_.string());
  committed_ = true;
}

void replace_file_atomically(const std::filesystem::path& dir,
                             std::string_view name,
                             std::string_view content) {
  const std::filesystem::path target = dir / name;
  try {
    FileBeside f(target);
    f.write(content);
    f.commit();
  } catch (const std::system_error& e) {
    fail("ERROR: cannot write file " + target.string() + ": " + std::strerror(e.code().value()));
  }
}

void Io::finish() {
  log.flush();
  side.flush();
  if (!out.flush()) fail("ERROR: cannot write standard output");
}

namespace {

[[noreturn]] void cannot(const char* what, const std::filesystem::path& p, const std::string& why) {
  std::string msg = "ERROR: cannot ";
  msg.append(what).append(" file ").append(p.string()).append(": ").append(why);
  fail(std::move(msg));
}

bool trusted_owner(uid_t uid) { return uid == ::geteuid() || uid == 0; }

}  // namespace

void write_named_file(const std::filesystem::path& path, std::string_view content) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) {
    const std::filesystem::path dir = path.parent_path();
    replace_file_atomically(dir.empty() ? "." : dir, path.filename().string(), content);
    return;
  }
  if ((S_ISLNK(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) &&
      !trusted_owner(st.st_uid)) {
    cannot("write",
           path,
           S_ISLNK(st.st_mode) ? "a symbolic link of another user (not followed)"
                               : "a FIFO or socket of another user (refused)");
  }
  // A FIFO the user named is written as a pipe would be: the open waits for its reader.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) cannot("write", path, std::strerror(errno));
  int e = 0;
  struct stat target {};
  bool ok = ::fstat(fd, &target) == 0 || (e = errno, false);
  // /dev/stdout or /dev/stderr on a file: the process's own stream goes on at its end, where
  // a new open would start at the beginning, over what the run wrote there.
  int to = fd;
  for (const int own : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat st_own {};
    if (ok && S_ISREG(target.st_mode) && ::fstat(own, &st_own) == 0 &&
        st_own.st_dev == target.st_dev && st_own.st_ino == target.st_ino) {
      to = own;
    }
  }
  ok =
      ok && (to != fd || !S_ISREG(target.st_mode) || ::ftruncate(fd, 0) == 0 || (e = errno, false));
  ok = ok && write_all(to, content.data(), content.size(), e);
  if (::close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (!ok) cannot("write", path, std::strerror(e));
}

bool same_output_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa {
  }, sb{};
  const bool ea = ::stat(a.c_str(), &sa) == 0, eb = ::stat(b.c_str(), &sb) == 0;
  if (ea && eb) return S_ISREG(sa.st_mode) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  // A path that names no file cannot resolve to one that exists.
  if (ea != eb) return false;
  std::error_code eca, ecb;
  const std::filesystem::path ca = std::filesystem::weakly_canonical(a, eca);
  const std::filesystem::path cb = std::filesystem::weakly_canonical(b, ecb);
  return !eca && !ecb && ca == cb;
}

void remove_earlier_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    cannot("remove the earlier", path, std::strerror(errno));
}

DirectoryLock::DirectoryLock(const std::filesystem::path& dir) {
  fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) {
    fail("ERROR: cannot open the output directory " + dir.string() + ": " + std::strerror(errno));
  }
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    ::close(fd_);
    fd_ = -1;
    std::filesystem::path shown = std::filesystem::absolute(dir).lexically_normal();
    if (shown.filename().empty() && shown.has_relative_path()) shown = shown.parent_path();
    fail("ERROR: another run is writing into the directory " + shown.string() +
         " (one run at a time per directory)");
  }
}

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace roedp
