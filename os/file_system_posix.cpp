#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "os/file_system.h"

namespace os {

namespace fs = std::filesystem;

const std::string_view file_name_separators = "/\\";

const bool open_file_can_be_replaced = true;

namespace {

[[noreturn]] void refuse(int error, refusal_kind why = refusal_kind::other) {
  throw file_refused(why, std::strerror(error));
}

// The descriptor as a stdio stream; the descriptor is closed if that fails.
std::FILE* as_stream(int fd) {
  std::FILE* file = fdopen(fd, "wb");
  if (file) return file;
  const int error = errno;
  close(fd);
  refuse(error);
}

}  // namespace

file_kind file_kind_of(const fs::path& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0)
    return errno == ENOENT || errno == ENOTDIR ? file_kind::missing : file_kind::other;
  if (S_ISREG(info.st_mode)) return file_kind::regular;
  if (S_ISDIR(info.st_mode)) return file_kind::folder;
  if (S_ISLNK(info.st_mode)) return file_kind::link;
  return file_kind::other;
}

std::FILE* create_new_file(const fs::path& path) {
  // O_EXCL with O_CREAT refuses any name that exists, a dangling link included;
  // O_NOFOLLOW says the same for systems that would look through a last link.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd >= 0) {
    try {
      return as_stream(fd);
    } catch (...) {
      unlink(path.c_str());
      throw;
    }
  }
  const int error = errno;
  if (error == EEXIST) refuse(error, refusal_kind::name_taken);
  // No right to add a file, or no room for one more: no free inode (ENOSPC on
  // creating, where the disk may still hold bytes), the user's quota of files.
  if (error == EACCES || error == EPERM || error == EROFS || error == ENOSPC || error == EDQUOT)
    refuse(error, refusal_kind::folder_refuses);
  refuse(error);
}

namespace {

// The file system keeps no locks: an NFS mount whose lock service does not
// answer (ENOLCK), a FUSE or network file system without them (EOPNOTSUPP,
// ENOSYS, EINVAL for an operation that is valid). EWOULDBLOCK is not among
// them: it says another holder has the lock.
bool no_locks_here(int error) {
  return error == ENOLCK || error == EOPNOTSUPP || error == ENOTSUP || error == ENOSYS ||
         error == EINVAL;
}

}  // namespace

opened_file create_temporary_file(const fs::path& path) {
  opened_file opened{create_new_file(path)};
  const int fd = fileno(opened.file);
  // The lock lives on the open file, shared by its duplicate, which keeps it
  // once the stream is closed and until the file is renamed.
  int claim = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  int error = claim < 0 ? errno : 0;
  while (error == 0 && flock(claim, LOCK_EX) != 0)
    if (errno != EINTR) error = errno;
  // Where the file system keeps no locks the file is written unclaimed: no
  // sweep can lock it either, and remove_unclaimed_file leaves what it cannot
  // lock alone.
  if (error != 0 && no_locks_here(error)) {
    close(claim);
    claim = -1;
    error = 0;
  }
  // Another run may have found the file in the moment between its creation
  // and the lock, and removed it: the name is then taken afresh. What is at the
  // name tells, as the sweep itself checks it; the link count does not, as
  // some file systems (FUSE servers) leave it 0.
  struct stat opened_info;
  struct stat named_info;
  if (error == 0 && fstat(fd, &opened_info) == 0 &&
      (lstat(path.c_str(), &named_info) != 0 || named_info.st_dev != opened_info.st_dev ||
       named_info.st_ino != opened_info.st_ino)) {
    std::fclose(opened.file);
    if (claim >= 0) close(claim);
    refuse(EEXIST, refusal_kind::name_taken);
  }
  if (error != 0) {
    std::fclose(opened.file);
    if (claim >= 0) close(claim);
    unlink(path.c_str());
    refuse(error);
  }
  opened.claim = claim;
  return opened;
}

void release_claim(int claim) noexcept {
  if (claim >= 0) close(claim);
}

void remove_unclaimed_file(const fs::path& path) noexcept {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  // Held while the file is removed, so a run that locks it afterwards finds
  // it gone (create_temporary_file). A file that cannot be locked stays: on a
  // file system without locks nothing tells a killed run's file from one a
  // live run is writing, and removing a live one would fail that run.
  struct stat opened;
  struct stat named;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
      lstat(path.c_str(), &named) == 0 && named.st_dev == opened.st_dev &&
      named.st_ino == opened.st_ino)
    unlink(path.c_str());
  close(fd);
}

bool folder_is_append_only(const fs::path& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  const bool append_only = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0;
  close(fd);
  return append_only;
}

void write_file_bytes(std::FILE* file, std::string_view bytes) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) refuse(errno);
}

void close_file(std::FILE* file) {
  if (std::fclose(file) != 0) refuse(errno);
}

void check_open_file_room(int count) {
  std::vector<int> opened;
  int error = 0;
  while (static_cast<int>(opened.size()) < count) {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      error = errno;
      break;
    }
    opened.push_back(fd);
  }
  for (const int fd : opened) close(fd);
  if (error != EMFILE) return;  // another failure is left to the step that meets it
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  throw std::runtime_error("too few files may be open at once: the limit is " +
                           std::to_string(limit.rlim_cur) + " (ulimit -n), " +
                           std::to_string(opened.size()) + " more could be opened, the run needs " +
                           std::to_string(count) + ": " + std::strerror(EMFILE));
}

std::FILE* open_file_to_replace(const fs::path& path) {
  // Opening is the test: it weighs the mode bits, root's rights, access lists,
  // a read-only mount and an immutable file as writing would. O_NONBLOCK: a
  // FIFO put in the file's place must not hold the open up; it is refused
  // below, and a plain file takes no notice of the flag.
  const int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) refuse(errno);
  struct stat info;
  const char* refusal = nullptr;
  if (fstat(fd, &info) != 0)
    refusal = std::strerror(errno);
  else if (!S_ISREG(info.st_mode))
    refusal = "not a plain file";
  if (refusal) {
    close(fd);
    throw file_refused(refusal_kind::other, refusal);
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return as_stream(fd);
}

void empty_file(std::FILE* file) {
  if (ftruncate(fileno(file), 0) != 0) refuse(errno);
}

void carry_owner_and_mode(std::FILE* from, std::FILE* to) {
  struct stat earlier;
  struct stat fresh;
  if (fstat(fileno(from), &earlier) != 0 || fstat(fileno(to), &fresh) != 0) refuse(errno);
  // Asked only where they differ: a file system that keeps no owners (FAT)
  // refuses any fchown, and there both files have the mount's.
  if ((earlier.st_uid != fresh.st_uid || earlier.st_gid != fresh.st_gid) &&
      fchown(fileno(to), earlier.st_uid, earlier.st_gid) != 0)
    refuse(errno);
  // The permission bits alone: bytes from the site never run as the owner.
  const mode_t mode = earlier.st_mode & 0777;
  if ((fresh.st_mode & 07777) != mode && fchmod(fileno(to), mode) != 0) refuse(errno);
}

void create_folder(const fs::path& path) {
  if (mkdir(path.c_str(), 0777) != 0)
    refuse(errno, errno == EEXIST ? refusal_kind::name_taken : refusal_kind::other);
}

void replace_file(const fs::path& from, const fs::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) refuse(errno);
}

void remove_file(const fs::path& path) noexcept {
  std::error_code ignored;
  fs::remove(path, ignored);
}

std::string random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    const ssize_t got = getrandom(bytes.data() + done, count - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0)
      throw std::runtime_error(std::string("system random source: ") + std::strerror(errno));
    done += static_cast<std::size_t>(got);
  }
  return bytes;
}

}  // namespace os
