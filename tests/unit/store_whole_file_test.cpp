#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "os/file_system.h"
#include "store/whole_file.h"
#include "tests/unit/test_support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

namespace store {

namespace fs = std::filesystem;

namespace {

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  return names;
}

}  // namespace

TEST(TemporaryFileName, NewEachTimeAndNotGuessable) {
  const std::string_view prefix = ".download-", suffix = ".part";
  const std::string_view letters = "abcdefghijklmnopqrstuvwxyz234567";
  std::set<std::string> seen;
  for (int n = 0; n < 1000; ++n) {
    const std::string name = temporary_file_name();
    ASSERT_EQ(name.size(), prefix.size() + 16 + suffix.size()) << name;
    ASSERT_TRUE(name.starts_with(prefix) && name.ends_with(suffix)) << name;
    const std::string_view middle = std::string_view(name).substr(prefix.size(), 16);
    ASSERT_EQ(middle.find_first_not_of(letters), std::string_view::npos) << name;
    seen.insert(name);
  }
  // 80 random bits each: a repeat would mean the names are not drawn afresh.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(WriteWholeFile, ReplacesTheFileAndLeavesNothingElse) {
  scratch_folder folder;
  const fs::path target = folder.img / fs::path(u8"孙-皮肤.jpg");
  write_whole_file(target, "first");
  write_whole_file(target, std::string("second\0with nul", 15));
  EXPECT_EQ(content_of(target), std::string("second\0with nul", 15));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.img), fs::directory_iterator()), 1);
}

TEST(WriteWholeFile, FailureKeepsTheEarlierFile) {
  scratch_folder folder;
  const fs::path target = folder.img / "kept.jpg";
  write_whole_file(target, "earlier");
  // A target that is a folder cannot be replaced by a file.
  const fs::path blocked = folder.img / "blocked.jpg";
  fs::create_directory(blocked);
  EXPECT_THROW(write_whole_file(blocked, "x"), std::runtime_error);
  // A name too long for the file system.
  EXPECT_THROW(write_whole_file(folder.img / (std::string(300, 'n') + ".jpg"), "x"),
               std::runtime_error);
  // A missing folder.
  EXPECT_THROW(write_whole_file(folder.img / "missing" / "a.jpg", "x"), std::runtime_error);
  EXPECT_EQ(content_of(target), "earlier");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.img), fs::directory_iterator()), 2);
}

TEST(WriteWholeFile, TakenTemporaryNamesAreSkippedNotOpened) {
  scratch_folder folder;
  const fs::path target = folder.img / "a.jpg";
  put(folder.img / ".download-taken.part", "planted file");
  std::vector<std::string> names = {".download-taken.part"};
#ifndef _WIN32
  put(folder.outside / "victim", "outside");
  fs::create_symlink(folder.outside / "victim", folder.img / ".download-link.part");
  fs::create_symlink(folder.outside / "nothing", folder.img / ".download-dangling.part");
  names.insert(names.end(), {".download-link.part", ".download-dangling.part"});
#endif
  names.push_back(".download-free.part");
  std::size_t asked = 0;
  write_whole_file(target, "image", [&] { return names.at(asked++); });

  EXPECT_EQ(asked, names.size());
  EXPECT_EQ(content_of(target), "image");
  EXPECT_EQ(content_of(folder.img / ".download-taken.part"), "planted file");
  std::set<std::string> want = {"a.jpg", ".download-taken.part"};
#ifndef _WIN32
  EXPECT_EQ(content_of(folder.outside / "victim"), "outside");
  EXPECT_FALSE(fs::exists(folder.outside / "nothing"));
  EXPECT_TRUE(fs::is_symlink(folder.img / ".download-link.part"));
  want.insert({".download-link.part", ".download-dangling.part"});
#endif
  EXPECT_EQ(names_in(folder.img), want);

  // With every name taken the writer gives up, saying which file it could not make.
  put(target, "earlier");
  asked = 0;
  const std::string failure = what_thrown([&] {
    write_whole_file(target, "image", [&] { return (++asked, ".download-taken.part"); });
  });
  EXPECT_NE(failure.find("cannot create its temporary file"), std::string::npos) << failure;
  EXPECT_GT(asked, 1u);
  EXPECT_EQ(content_of(target), "earlier");
  EXPECT_EQ(content_of(folder.img / ".download-taken.part"), "planted file");
}

#ifdef _WIN32

TEST(WriteWholeFile, ReadOnlyTargetIsKept) {
  scratch_folder folder;
  const fs::path target = folder.img / "a.jpg";
  put(target, "protected");
  fs::permissions(target, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);  // the read-only attribute
  const std::string failure = what_thrown([&] { write_whole_file(target, "image"); });
  EXPECT_EQ(failure.rfind("file " + target.string() + ": ", 0), 0u) << failure;
  EXPECT_EQ(content_of(target), "protected");
  EXPECT_EQ(names_in(folder.img), std::set<std::string>{"a.jpg"});
}

// The sweep takes a temporary file left by a killed run; a run's file stays
// while the run has it open (its sharing mode refuses the removal), and so
// does every file that is not a plain, writable file under a temporary name.
TEST(StaleTemporaryFiles, RemovedUnlessOpenInARun) {
  enum class made { plain, read_only, folder, open_in_a_run };
  struct row {
    const char* what;
    const char* name;
    made how;
    bool removed;
  };
  const row rows[] = {
      {"left by a killed run", ".download-aaaaaaaaaaaaaaaa.part", made::plain, true},
      {"being written by a live run", ".download-bbbbbbbbbbbbbbbb.part", made::open_in_a_run,
       false},
      {"an image", "甲-a.jpg", made::plain, false},
      {"not a temporary name", ".download-cccccccccccccccc", made::plain, false},
      {"read-only, under a temporary name", ".download-dddddddddddddddd.part", made::read_only,
       false},
      {"a folder under a temporary name", ".download-eeeeeeeeeeeeeeee.part", made::folder, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    scratch_folder folder;
    const fs::path file =
        folder.img / fs::path(std::u8string(r.name, r.name + std::strlen(r.name)));
    os::opened_file opened;
    if (r.how == made::open_in_a_run) {
      opened = os::create_temporary_file(file);
      ASSERT_NE(opened.file, nullptr);
      ASSERT_NO_THROW(os::write_file_bytes(opened.file, "half an image"));
    } else if (r.how == made::folder) {
      fs::create_directory(file);
    } else {
      put(file, "half an image");
      if (r.how == made::read_only)
        fs::permissions(file,
                        fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
    }
    remove_stale_temporary_files(folder.img);
    EXPECT_EQ(fs::exists(file), !r.removed);
    if (opened.file) {
      EXPECT_NO_THROW(os::close_file(opened.file));
    }
  }
}

// A run that must end at once, stuck while it writes its temporary file,
// removes the file though it is still open: it goes as the process's handles close.
TEST(StaleTemporaryFiles, OpenFileRemovedByItsOwnRun) {
  scratch_folder folder;
  const fs::path file = folder.img / ".download-ffffffffffffffff.part";
  os::opened_file opened = os::create_temporary_file(file);
  ASSERT_NE(opened.file, nullptr);
  ASSERT_NO_THROW(os::write_file_bytes(opened.file, "half an image"));
  os::remove_file(file);
  EXPECT_NO_THROW(os::close_file(opened.file));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(names_in(folder.img).empty());
}

#else

namespace {

constexpr uid_t nobody = 65534;

// Runs `write` as an ordinary user (nobody, when the test runs as root) in a
// child process, with writes past `size_limit` bytes failing; gives what
// what_thrown gives.
std::string failure_as_ordinary_user(const std::function<void()>& write,
                                     rlim_t size_limit = RLIM_INFINITY) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return "no pipe";
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_ends[0]);
    const rlimit limit = {size_limit, size_limit};
    std::signal(SIGXFSZ, SIG_IGN);
    bool ready = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    if (ready && geteuid() == 0)
      ready = setgroups(0, nullptr) == 0 && setgid(nobody) == 0 && setuid(nobody) == 0;
    const std::string text = ready ? what_thrown(write) : "cannot become an ordinary user";
    const bool sent =
        ::write(pipe_ends[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    _exit(sent ? 0 : 1);
  }
  close(pipe_ends[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  close(pipe_ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "the child failed";
}

// Gives the ordinary user the file (when the test runs as root) and the mode.
void hand_over(const fs::path& path, fs::perms mode) {
  if (geteuid() == 0) {
    ASSERT_EQ(lchown(path.c_str(), nobody, nobody), 0);
  }
  fs::permissions(path, mode);
}

}  // namespace

// What stands at the target before the write, and who writes: a link is
// replaced, never followed; a write-protected file is kept for an ordinary
// user, and replaced by root, who may open it for writing.
TEST(WriteWholeFile, TargetStates) {
  enum class at { link_outside, write_protected };
  enum class writer { this_user, ordinary_user, root };
  struct row {
    const char* what;
    at target;
    writer by;
    const char* failure;  // after "file <target>"; "" for none
    const char* kept;     // the target's bytes afterwards
  };
  const row rows[] = {
      {"a link to a file outside", at::link_outside, writer::this_user, "", "image"},
      {"write-protected, an ordinary user", at::write_protected, writer::ordinary_user,
       ": Permission denied", "protected"},
      {"write-protected, root", at::write_protected, writer::root, "", "image"},
  };
  bool needed_root = false;
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.by == writer::root && geteuid() != 0) {
      needed_root = true;
      continue;
    }
    scratch_folder folder;
    const fs::path target = folder.img / "a.jpg";
    put(folder.outside / "victim", "outside");
    if (r.target == at::link_outside) {
      fs::create_symlink(folder.outside / "victim", target);
    } else {
      put(target, "protected");
      if (r.by == writer::ordinary_user) hand_over(folder.img, fs::perms(0755));
      hand_over(target, fs::perms(0444));
    }
    const auto write = [&] { write_whole_file(target, "image"); };
    const std::string failure =
        r.by == writer::ordinary_user ? failure_as_ordinary_user(write) : what_thrown(write);
    EXPECT_EQ(failure, *r.failure == '\0' ? "" : "file " + target.string() + r.failure);
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(content_of(target), r.kept);
    EXPECT_EQ(content_of(folder.outside / "victim"), "outside");
    EXPECT_EQ(names_in(folder.img), std::set<std::string>{"a.jpg"});
  }
  if (needed_root) GTEST_SKIP() << "the row for root needs root: only root may open a 0444 file";
}

TEST(WriteWholeFile, ReadOnlyFolderWritesAWritableTargetInPlace) {
  struct row {
    const char* what;
    fs::perms target_mode;  // none: no target; the mode of a plain file otherwise
    bool link;              // the target is a link to a file outside
    rlim_t size_limit;
    const char* failure;  // after the path named in it
    const char* kept;     // the target's bytes afterwards
  };
  const row rows[] = {
      {"writable target", fs::perms(0644), false, RLIM_INFINITY, "", "image bytes"},
      {"write fails midway", fs::perms(0644), false, 4, ": File too large", "imag"},
      {"read-only target", fs::perms(0444), false, RLIM_INFINITY, ": Permission denied", "earlier"},
      {"no target", fs::perms::none, false, RLIM_INFINITY,
       ": cannot create a file in it: Permission denied", ""},
      {"link at target", fs::perms::none, true, RLIM_INFINITY,
       ": cannot create a file in it: Permission denied", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    scratch_folder folder;
    const fs::path target = folder.img / "a.jpg";
    put(folder.outside / "victim", "outside");
    if (r.link) fs::create_symlink(folder.outside / "victim", target);
    if (r.target_mode != fs::perms::none) {
      put(target, "earlier");
      hand_over(target, r.target_mode);
    }
    hand_over(folder.img, fs::perms(0555));
    const std::string failure =
        failure_as_ordinary_user([&] { write_whole_file(target, "image bytes"); }, r.size_limit);
    if (*r.failure == '\0') {
      EXPECT_EQ(failure, "");
    } else {
      const bool names_folder = r.target_mode == fs::perms::none;
      EXPECT_EQ(
          failure,
          (names_folder ? "folder " + folder.img.string() : "file " + target.string()) + r.failure);
    }
    if (*r.kept != '\0') {
      EXPECT_EQ(content_of(target), r.kept);
    }
    EXPECT_EQ(content_of(folder.outside / "victim"), "outside");
    EXPECT_EQ(names_in(folder.img).size(), r.target_mode == fs::perms::none && !r.link ? 0u : 1u);
  }
}

// A rewritten image keeps the mode and owner the earlier file had: a private
// image stays private, and one of another user's stays theirs when root
// rewrites it. Where the owner cannot be given to a new file (an ordinary user
// writing another user's group-writable image), the image is written in
// place, which keeps both. A hard-linked image gets a file of its own: the
// other name keeps the earlier bytes.
TEST(WriteWholeFile, KeepsModeAndOwner) {
  enum class writer { this_user, ordinary_user };
  struct row {
    const char* what;
    mode_t mode;
    uid_t owner;  // 0: the writer's own file
    writer by;
    bool hard_linked;
  };
  constexpr uid_t another_user = 4242;
  const row rows[] = {
      {"private", 0600, 0, writer::this_user, false},
      {"shared with its group", 0660, 0, writer::this_user, false},
      {"readable by all", 0644, 0, writer::this_user, false},
      {"another user's, rewritten by root", 0640, another_user, writer::this_user, false},
      {"another user's, group-writable, by an ordinary user", 0660, another_user,
       writer::ordinary_user, false},
      {"private, hard-linked outside", 0600, 0, writer::this_user, true},
  };
  if (geteuid() != 0) GTEST_SKIP() << "files of other users are made by root";
  for (const row& r : rows) {
    SCOPED_ROW(r.what);
    scratch_folder folder;
    const fs::path target = folder.img / "a.jpg";
    const fs::path other_name = folder.outside / "other name";
    put(target, "earlier");
    if (r.hard_linked) fs::create_hard_link(target, other_name);
    const uid_t writer_uid = r.by == writer::ordinary_user ? nobody : 0;
    const uid_t owner = r.owner != 0 ? r.owner : writer_uid;
    const gid_t group = r.by == writer::ordinary_user || r.owner != 0 ? nobody : getegid();
    ASSERT_EQ(lchown(target.c_str(), owner, group), 0);
    ASSERT_EQ(chmod(target.c_str(), r.mode), 0);
    if (r.by == writer::ordinary_user) hand_over(folder.img, fs::perms(0755));

    const auto write = [&] { write_whole_file(target, "image"); };
    EXPECT_EQ(r.by == writer::ordinary_user ? failure_as_ordinary_user(write) : what_thrown(write),
              "");
    struct stat info;
    ASSERT_EQ(lstat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, r.mode);
    EXPECT_EQ(info.st_uid, owner);
    EXPECT_EQ(info.st_gid, group);
    EXPECT_EQ(content_of(target), "image");
    EXPECT_EQ(names_in(folder.img), std::set<std::string>{"a.jpg"});
    if (r.hard_linked) {
      EXPECT_EQ(content_of(other_name), "earlier");
    }
  }
}

// A temporary file left by a killed run goes; one a running program holds,
// and every file that is not a temporary file, stays.
TEST(StaleTemporaryFiles, RemovedUnlessARunHoldsThem) {
  struct row {
    const char* what;
    const char* name;
    bool held;  // another open of the file holds its lock, as a live run does
    bool link;  // a link to a file outside, under the name
    bool removed;
  };
  const row rows[] = {
      {"left by a killed run", ".download-aaaaaaaaaaaaaaaa.part", false, false, true},
      {"being written by a live run", ".download-bbbbbbbbbbbbbbbb.part", true, false, false},
      {"an image", "甲-a.jpg", false, false, false},
      {"not a temporary name", ".download-cccccccccccccccc", false, false, false},
      {"a link under a temporary name", ".download-dddddddddddddddd.part", false, true, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    scratch_folder folder;
    const fs::path file =
        folder.img / fs::path(std::u8string(r.name, r.name + std::strlen(r.name)));
    put(folder.outside / "victim", "outside");
    if (r.link)
      fs::create_symlink(folder.outside / "victim", file);
    else
      put(file, "half an image");
    const int holder = r.held ? ::open(file.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (r.held) {
      ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    }
    remove_stale_temporary_files(folder.img);
    EXPECT_EQ(fs::exists(fs::symlink_status(file)), !r.removed);
    EXPECT_EQ(content_of(folder.outside / "victim"), "outside");
    if (holder >= 0) ::close(holder);
  }
}

// A run's claim on its temporary file lasts from its creation, through its
// closing, until the run gives it up (after the rename); another run's sweep
// in that time leaves it, and one after it takes it.
TEST(StaleTemporaryFiles, ClaimLastsUntilGivenUp) {
  scratch_folder folder;
  const fs::path file = folder.img / ".download-eeeeeeeeeeeeeeee.part";
  os::opened_file opened = os::create_temporary_file(file);
  ASSERT_NE(opened.file, nullptr);
  ASSERT_GE(opened.claim, 0);
  remove_stale_temporary_files(folder.img);
  EXPECT_TRUE(fs::exists(file)) << "removed while open";
  EXPECT_NO_THROW(os::write_file_bytes(opened.file, "image"));
  EXPECT_NO_THROW(os::close_file(opened.file));
  remove_stale_temporary_files(folder.img);
  EXPECT_TRUE(fs::exists(file)) << "removed once closed, before the rename";
  os::release_claim(opened.claim);
  remove_stale_temporary_files(folder.img);
  EXPECT_FALSE(fs::exists(file)) << "kept once given up";
}

#endif

}  // namespace store
