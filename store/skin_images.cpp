#include "store/skin_images.h"

#include <stdexcept>
#include <string>

#include "os/file_system.h"
#include "store/whole_file.h"
#include "text/report.h"

namespace store {

// ".\img" on Windows, "./img" elsewhere.
const std::filesystem::path output_folder = std::filesystem::path(".") / "img";

namespace {

// Why the output folder could not be made at the start of the run, where
// nothing had its name; empty when it was made or something was there.
std::string folder_not_made;

}  // namespace

void prepare_output_folder() noexcept {
  try {
    os::create_folder(output_folder);
  } catch (const os::file_refused& refused) {
    try {
      if (refused.kind != os::refusal_kind::name_taken) folder_not_made = refused.what();
    } catch (...) {  // no memory for the reason: the image's own failure is reported
    }
  } catch (const std::exception&) {  // no current folder, no memory
  }
  remove_stale_temporary_files(output_folder);
}

std::string safe_file_name(std::string_view label) {
  std::string name(label);
  for (char& c : name)
    if (os::file_name_separators.find(c) != std::string_view::npos) c = '_';
  return name;
}

std::filesystem::path image_path(std::string_view label) {
  if (label.find('\0') != std::string_view::npos)
    throw std::runtime_error("cannot save an image whose name holds U+0000");
  const std::string name = safe_file_name(label) + ".jpg";
  return output_folder / std::u8string(name.begin(), name.end());
}

void save_image(std::string_view label, std::string_view image) {
  // Writing into a missing folder would name only the temporary file and "No
  // such file or directory"; the cause is the folder's failure.
  if (!folder_not_made.empty() && os::file_kind_of(output_folder) == os::file_kind::missing) {
    const std::u8string name = output_folder.u8string();
    throw std::runtime_error("folder " + text::shown_text(std::string(name.begin(), name.end())) +
                             ": missing, and it could not be made: " + folder_not_made);
  }
  write_whole_file(image_path(label), image);
}

}  // namespace store
