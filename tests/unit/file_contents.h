#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// Reading and writing whole files in the tests of what the program saves.

inline std::string content_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

inline void put(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}
