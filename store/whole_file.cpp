#include "store/whole_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "os/file_system.h"
#include "os/interrupt.h"

namespace {

namespace fs = std::filesystem;

// A temporary name is tried this many times; only a folder filled with
// planted names on purpose would use them all.
constexpr int temporary_name_tries = 16;

struct file_closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

std::string shown(const fs::path& path) {
  const std::u8string name = path.u8string();
  return std::string(name.begin(), name.end());
}

std::runtime_error file_failure(const fs::path& path, const std::string& why) {
  return std::runtime_error("file " + shown(path) + ": " + why);
}

// Writes in pieces, so an interrupt stops a long write between two of them.
// `failure` makes the error for the system's reason.
template <typename make_failure>
void write_and_close(file_ptr file, std::string_view bytes, make_failure failure) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    throw_if_interrupted();
    const std::size_t piece = std::min<std::size_t>(bytes.size() - done, 1 << 20);
    if (std::fwrite(bytes.data() + done, 1, piece, file.get()) != piece)
      throw failure(std::strerror(errno));
    done += piece;
  }
  if (std::fclose(file.release()) != 0) throw failure(std::strerror(errno));
  throw_if_interrupted();
}

void write_in_place(const fs::path& target, std::string_view bytes) {
  opened_file opened = open_existing_file(target);
  if (!opened.file) throw file_failure(target, opened.reason);
  write_and_close(file_ptr(opened.file), bytes,
                  [&](const char* why) { return file_failure(target, why); });
}

}  // namespace

std::string temporary_file_name() {
  constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyz234567";  // 5 bits each
  std::string name = ".download-";
  for (const char byte : random_bytes(16)) name += letters[static_cast<unsigned char>(byte) % 32];
  return name + ".part";
}

void write_whole_file(const fs::path& target, std::string_view bytes) {
  write_whole_file(target, bytes, temporary_file_name);
}

void write_whole_file(const fs::path& target, std::string_view bytes,
                      const std::function<std::string()>& next_name) {
  // A rename would replace a file whatever its protection; opening it for
  // writing is the test of whether this user may change it. A link or a folder
  // at the target is left to the rename, which replaces the one and fails on
  // the other.
  const file_kind kind = kind_of(target);
  if (kind == file_kind::regular) {
    const std::string refusal = write_refusal(target);
    if (!refusal.empty()) throw file_failure(target, refusal);
  }

  fs::path temporary;
  opened_file opened;
  for (int tries = 0; tries < temporary_name_tries; ++tries) {
    temporary = target.parent_path() / fs::path(next_name());
    opened = create_new_file(temporary);
    if (opened.failure != open_failure::name_taken) break;
  }
  if (opened.failure == open_failure::folder_refuses) {
    if (kind == file_kind::regular) return write_in_place(target, bytes);
    throw std::runtime_error("folder " + shown(target.parent_path()) +
                             ": cannot create a file in it: " + opened.reason);
  }
  if (!opened.file)
    throw file_failure(
        target, "cannot create its temporary file " + shown(temporary) + ": " + opened.reason);

  try {
    write_and_close(file_ptr(opened.file), bytes, [&](const char* why) {
      return file_failure(target,
                          "cannot write its temporary file " + shown(temporary) + ": " + why);
    });
    const std::string failure = replace_file(temporary, target);
    if (!failure.empty()) throw file_failure(target, failure);
  } catch (...) {
    remove_file(temporary);
    throw;
  }
}
