#include <unistd.h>

#include <system_error>

#include "os/file_system.h"

namespace fs = std::filesystem;

std::FILE* open_for_writing(const fs::path& path) { return std::fopen(path.c_str(), "wb"); }

std::string replace_file(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::rename(from, to, error);
  return error ? error.message() : std::string();
}

void remove_file(const fs::path& path) noexcept {
  std::error_code ignored;
  fs::remove(path, ignored);
}

unsigned long process_id() { return static_cast<unsigned long>(getpid()); }
