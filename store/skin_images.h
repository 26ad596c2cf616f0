#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// The folder the images are saved in: "img" in the current working directory,
// named ".\img" on Windows and "./img" elsewhere.
extern const std::filesystem::path output_folder;

// The label is changed only where a path would read more than a name into it:
// each slash and backslash (and, on Windows, colon) becomes "_".
// "A/B\\C" gives "A_B_C".
std::string safe_file_name(std::string_view label);

// The path of the image saved under `label`: output_folder / (safe name + ".jpg").
// Throws std::runtime_error for a label that holds U+0000.
std::filesystem::path image_path(std::string_view label);

// For each name, in order and numbered from 1: prints the progress line, fetches
// the skin's image and saves it under "<cname>-<name>.jpg" in the output folder.
// Throws std::runtime_error on the first request or file that fails.
void save_hero_skins(std::string_view ename, std::string_view cname,
                     const std::vector<std::string>& data_imgname_list);
