#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

// What several unit tests share: whole files, scratch folders, failures' texts.

inline std::string content_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

inline void put(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// What `action` threw, as its text; "" when it returned.
template <typename callable>
std::string what_thrown(callable action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

// One row of a table: SCOPED_ROW(name) is SCOPED_TRACE(name), and when an
// exception leaves the row, a failure that names the row too. GoogleTest
// reports an exception thrown out of a test body without its traces, which
// are gone by then, so a throwing row would otherwise go unnamed.
struct row_guard {
  std::string name;
  int exceptions = std::uncaught_exceptions();
  template <typename label>
  explicit row_guard(const label& row) {
    std::ostringstream text;
    text << row;
    name = text.str();
  }
  row_guard(const row_guard&) = delete;
  row_guard& operator=(const row_guard&) = delete;
  ~row_guard() {
    if (std::uncaught_exceptions() > exceptions) ADD_FAILURE() << "row \"" << name << "\" threw";
  }
};
#define SCOPED_ROW(label)              \
  const row_guard row_in_scope{label}; \
  SCOPED_TRACE(row_in_scope.name)

// A fresh folder for one test, holding "img" (the folder written to) and
// "outside" (files that links point at); removed afterwards, read-only
// entries included.
struct scratch_folder {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() /
      ("unit_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
       ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "_" +
       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::path img = path / "img";
  std::filesystem::path outside = path / "outside";
  scratch_folder() {
    remove();
    std::filesystem::create_directories(img);
    std::filesystem::create_directories(outside);
  }
  ~scratch_folder() { remove(); }
  void remove() {
    namespace fs = std::filesystem;
    std::error_code ignored;
    for (const fs::path& folder : {path, img, outside})  // write access back, so the folder can go
      fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ignored);
    if (fs::is_directory(img, ignored))  // and to read-only files, which Windows will not remove
      for (const auto& entry : fs::directory_iterator(img, ignored))
        if (!entry.is_symlink(ignored))
          fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add, ignored);
    fs::remove_all(path, ignored);
  }
};
