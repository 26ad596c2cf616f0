#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "os/file_system.h"

namespace fs = std::filesystem;

const std::string_view file_name_separators = "/\\";

namespace {

opened_file failed(open_failure why, const char* reason) { return {nullptr, why, reason}; }

// The descriptor as a stdio stream; the descriptor is closed if that fails.
opened_file as_stream(int fd) {
  std::FILE* file = fdopen(fd, "wb");
  if (file) return {file, open_failure::none, {}};
  const int error = errno;
  close(fd);
  return failed(open_failure::other, std::strerror(error));
}

}  // namespace

file_kind kind_of(const fs::path& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0)
    return errno == ENOENT || errno == ENOTDIR ? file_kind::missing : file_kind::other;
  if (S_ISREG(info.st_mode)) return file_kind::regular;
  if (S_ISDIR(info.st_mode)) return file_kind::folder;
  if (S_ISLNK(info.st_mode)) return file_kind::link;
  return file_kind::other;
}

opened_file create_new_file(const fs::path& path) {
  // O_EXCL with O_CREAT refuses any name that exists, a dangling link included;
  // O_NOFOLLOW says the same for systems that would look through a last link.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd >= 0) {
    opened_file opened = as_stream(fd);
    if (!opened.file) unlink(path.c_str());
    return opened;
  }
  const int error = errno;
  if (error == EEXIST) return failed(open_failure::name_taken, std::strerror(error));
  if (error == EACCES || error == EPERM || error == EROFS)
    return failed(open_failure::folder_refuses, std::strerror(error));
  return failed(open_failure::other, std::strerror(error));
}

opened_file open_existing_file(const fs::path& path) {
  // O_NONBLOCK: a FIFO put in the file's place must not hold the open up; it
  // is refused below, and a plain file takes no notice of the flag.
  const int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return failed(open_failure::other, std::strerror(errno));
  struct stat info;
  const char* refusal = nullptr;
  if (fstat(fd, &info) != 0)
    refusal = std::strerror(errno);
  else if (!S_ISREG(info.st_mode))
    refusal = "not a plain file";
  else if (ftruncate(fd, 0) != 0)
    refusal = std::strerror(errno);
  if (refusal) {
    close(fd);
    return failed(open_failure::other, refusal);
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return as_stream(fd);
}

std::string write_refusal(const fs::path& path) {
  // Opening is the test: it weighs the mode bits, root's rights, access lists,
  // a read-only mount and an immutable file as writing would.
  const int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  close(fd);
  return {};
}

std::string replace_file(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::rename(from, to, error);
  return error ? error.message() : std::string();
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
