#include "store/whole_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "os/interrupt.h"
#include "os/file_system.h"

namespace {

namespace fs = std::filesystem;

struct file_closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

std::runtime_error file_failure(const fs::path& path, const std::string& why) {
  const std::u8string name = path.u8string();
  return std::runtime_error("file " + std::string(name.begin(), name.end()) + ": " + why);
}

// A name no image can have (they end in ".jpg"), unique to this process.
fs::path temporary_beside(const fs::path& target) {
  return target.parent_path() / (".download-" + std::to_string(process_id()) + ".part");
}

void write_and_close(file_ptr file, const fs::path& path, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    throw_if_interrupted();
    const std::size_t piece = std::min<std::size_t>(bytes.size() - done, 1 << 20);
    if (std::fwrite(bytes.data() + done, 1, piece, file.get()) != piece)
      throw file_failure(path, std::strerror(errno));
    done += piece;
  }
  if (std::fclose(file.release()) != 0) throw file_failure(path, std::strerror(errno));
  throw_if_interrupted();
}

}  // namespace

void write_whole_file(const fs::path& target, std::string_view bytes) {
  const fs::path temporary = temporary_beside(target);
  file_ptr file(open_for_writing(temporary));
  if (!file) throw file_failure(target, std::strerror(errno));
  try {
    write_and_close(std::move(file), target, bytes);
    const std::string failure = replace_file(temporary, target);
    if (!failure.empty()) throw file_failure(target, failure);
  } catch (...) {
    remove_file(temporary);
    throw;
  }
}
