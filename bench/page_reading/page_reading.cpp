// The page reading of a run alone, for the benchmark's instruction counts:
// each hero page named on the command line is read from disk and goes through
// what the program does with a fetched page (charset detection, conversion to
// UTF-8, the HTML parse and the skin list), with the program's own functions.
// Prints the number of pages and of skin names read, so that a run can be
// checked against the site it was made for.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "site/decode.h"
#include "site/skin_list.h"

namespace {

// The file whole, in one read: a copy byte by byte would count against the
// page reading what the program's fetch does not do.
std::string file_bytes(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  std::string bytes(error ? 0 : static_cast<std::size_t>(size), '\0');
  if (!in || error || !in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())))
    throw std::runtime_error(std::string("cannot read ") + path);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    site::init_page_reader();
    std::size_t names = 0;
    for (int i = 1; i < argc; ++i) {
      const std::string page = site::decode_detected(file_bytes(argv[i]));
      names += site::skin_names_from(page).size();
    }
    std::cout << argc - 1 << " pages, " << names << " skin names\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "page_reading: " << e.what() << '\n';
    return 1;
  }
}
