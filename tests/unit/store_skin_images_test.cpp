/*
 * Checks how a label becomes an image file's path: safe_file_name turns separators into
 * underscores, and image_path puts the result directly in output_folder with a .jpg ending.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "store/skin_images.h"

namespace store {

namespace fs = std::filesystem;

TEST(SafeFileName, ReplacesPathSeparators) {
  struct row {
    const char* label;
    const char* want;
  };
  const row rows[] = {
      {"plain", "plain"},
      {"a/b", "a_b"},
      {"a\\b", "a_b"},
      {"/..\\", "_.._"},
      {"孙尚香-末日机甲", "孙尚香-末日机甲"},
      {" a*b?\"<>| ", " a*b?\"<>| "},
#ifdef _WIN32
      {"a:b", "a_b"},
#else
      {"a:b", "a:b"},
#endif
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(safe_file_name(r.label), r.want);
  }
}

TEST(ImagePath, StaysDirectlyInTheOutputFolder) {
  for (const char* label : {"a/../../b", "..", "\\x", "孙-"}) {
    SCOPED_TRACE(label);
    const fs::path path = image_path(label);
    EXPECT_EQ(path.parent_path(), output_folder);
    EXPECT_EQ(path.extension(), ".jpg");
  }
  const std::u8string name = image_path("孙-A/B").filename().u8string();
  EXPECT_EQ(std::string(name.begin(), name.end()), "孙-A_B.jpg");
  // The explicit length 3 keeps the NUL, since a string built from the bare literal would end at
  // "a"; such a label throws instead of getting an underscore.
  EXPECT_THROW(image_path(std::string("a\0b", 3)), std::runtime_error);
}

}  // namespace store
