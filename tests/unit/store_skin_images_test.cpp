#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "store/skin_images.h"
#include "store/whole_file.h"
#include "tests/unit/file_contents.h"

namespace fs = std::filesystem;

namespace {

// A fresh, empty folder for one test, removed afterwards.
struct scratch_folder {
  fs::path path = fs::temp_directory_path() /
                  ("skin_images_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                   "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  scratch_folder() {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~scratch_folder() { fs::remove_all(path); }
};

}  // namespace

TEST(SafeFileName, ReplacesPathSeparators) {
  struct row { const char* label; const char* want; };
  const row rows[] = {
      {"plain", "plain"}, {"a/b", "a_b"}, {"a\\b", "a_b"}, {"/..\\", "_.._"},
      {"孙尚香-末日机甲", "孙尚香-末日机甲"}, {" a*b?\"<>| ", " a*b?\"<>| "},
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
  EXPECT_THROW(image_path(std::string("a\0b", 3)), std::runtime_error);
}

TEST(WriteWholeFile, ReplacesTheFileAndLeavesNothingElse) {
  scratch_folder folder;
  const fs::path target = folder.path / fs::path(u8"孙-皮肤.jpg");
  write_whole_file(target, "first");
  write_whole_file(target, std::string("second\0with nul", 15));
  EXPECT_EQ(content_of(target), std::string("second\0with nul", 15));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path), fs::directory_iterator()), 1);
}

TEST(WriteWholeFile, FailureKeepsTheEarlierFile) {
  scratch_folder folder;
  const fs::path target = folder.path / "kept.jpg";
  write_whole_file(target, "earlier");
  // A target that is a folder cannot be replaced by a file.
  const fs::path blocked = folder.path / "blocked.jpg";
  fs::create_directory(blocked);
  EXPECT_THROW(write_whole_file(blocked, "x"), std::runtime_error);
  // A name too long for the file system.
  EXPECT_THROW(write_whole_file(folder.path / (std::string(300, 'n') + ".jpg"), "x"), std::runtime_error);
  // A missing folder.
  EXPECT_THROW(write_whole_file(folder.path / "missing" / "a.jpg", "x"), std::runtime_error);
  EXPECT_EQ(content_of(target), "earlier");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path), fs::directory_iterator()), 2);
}
