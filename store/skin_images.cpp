#include "store/skin_images.h"

#include <stdexcept>

#include "os/file_system.h"
#include "store/whole_file.h"

// ".\img" on Windows, "./img" elsewhere.
const std::filesystem::path output_folder = std::filesystem::path(".") / "img";

void prepare_output_folder() noexcept {
  try {
    create_folder(output_folder);
  } catch (const std::exception&) {  // file_refused, no current folder, no memory
  }
  remove_stale_temporary_files(output_folder);
}

std::string safe_file_name(std::string_view label) {
  std::string name(label);
  for (char& c : name)
    if (file_name_separators.find(c) != std::string_view::npos) c = '_';
  return name;
}

std::filesystem::path image_path(std::string_view label) {
  if (label.find('\0') != std::string_view::npos)
    throw std::runtime_error("cannot save an image whose name holds U+0000");
  const std::string name = safe_file_name(label) + ".jpg";
  return output_folder / std::u8string(name.begin(), name.end());
}

void save_image(std::string_view label, std::string_view image) {
  write_whole_file(image_path(label), image);
}
