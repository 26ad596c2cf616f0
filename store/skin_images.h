#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace store {

// The folder the images are saved in: "img" in the current working directory,
// named ".\img" on Windows and "./img" elsewhere.
extern const std::filesystem::path output_folder;

// Makes the output folder ready before the first image: creates it, and
// removes the temporary files in it that no run holds (those of a run that
// was killed). An existing folder, a refused access, a plain file of that
// name or a current folder that is gone are passed over: the first image that
// cannot be saved reports the trouble, and where the folder is missing because
// it could not be made, says so with the system's reason. Never throws.
void prepare_output_folder() noexcept;

// The label is changed only where a path would read more than a name into it:
// each slash and backslash (and, on Windows, colon) becomes "_".
// "A/B\\C" gives "A_B_C".
std::string safe_file_name(std::string_view label);

// The path of the image saved under `label`: output_folder / (safe name + ".jpg").
// Throws std::runtime_error for a label that holds U+0000.
std::filesystem::path image_path(std::string_view label);

// Saves `image` as the file of `label` in the output folder, replacing an
// earlier one. Throws std::runtime_error naming the file when it cannot be
// written; an earlier file of that name is then left as it was. Throws naming
// the folder when it is missing and prepare_output_folder could not make it.
void save_image(std::string_view label, std::string_view image);

}  // namespace store
