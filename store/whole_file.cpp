#include "store/whole_file.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "os/file_system.h"
#include "os/interrupt.h"
#include "text/report.h"

namespace store {

namespace {

namespace fs = std::filesystem;

// A temporary name is tried this many times; only a folder filled with
// planted names on purpose would use them all.
constexpr int temporary_name_tries = 16;

struct file_closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// A path as a report quotes it: its names come from the hero list and the
// pages, so they are outside text (text/report.h).
std::string shown_name(const fs::path& path) {
  const std::u8string name = path.u8string();
  return text::shown_text(std::string(name.begin(), name.end()));
}

std::runtime_error file_failure(const fs::path& path, const std::string& why) {
  return std::runtime_error("file " + shown_name(path) + ": " + why);
}

// A temporary file of this run, removed again unless it was put in place;
// either way it is this run's no more.
struct temporary_file {
  fs::path path;
  int claim = -1;
  bool in_place = false;
  ~temporary_file() {
    if (!in_place) os::remove_file(path);
    os::note_temporary_file_gone();
    os::release_claim(claim);
  }
};

// Writes in pieces, so an interrupt stops a long write between two of them.
// A refusal is reported after `context` ("file ...: ").
void write_and_close(file_ptr file, std::string_view bytes, const std::string& context) {
  try {
    std::size_t done = 0;
    while (done < bytes.size()) {
      os::throw_if_interrupted();
      const std::size_t piece = std::min<std::size_t>(bytes.size() - done, 1 << 20);
      os::write_file_bytes(file.get(), bytes.substr(done, piece));
      done += piece;
    }
    os::close_file(file.release());
  } catch (const os::file_refused& refused) {
    throw std::runtime_error(context + refused.what());
  }
  os::throw_if_interrupted();
}

// Opened by `open`, then written whole; a refusal names the target.
template <typename opener>
void write_directly(const fs::path& target, std::string_view bytes, opener open) {
  file_ptr file;
  try {
    file.reset(open(target));
  } catch (const os::file_refused& refused) {
    throw file_failure(target, refused.what());
  }
  write_and_close(std::move(file), bytes, "file " + shown_name(target) + ": ");
}

// Empties and writes the earlier file, opened by open_file_to_replace (or,
// without one, the existing file at `target`): it keeps its owner, mode and
// links.
void write_in_place(const fs::path& target, std::string_view bytes, file_ptr earlier) {
  try {
    if (!earlier) earlier.reset(os::open_file_to_replace(target));
    os::empty_file(earlier.get());
  } catch (const os::file_refused& refused) {
    throw file_failure(target, refused.what());
  }
  write_and_close(std::move(earlier), bytes, "file " + shown_name(target) + ": ");
}

// In a folder that lets no file be renamed or removed, a temporary file could
// neither be put in place nor taken away: the image is written under its own
// name, a new file where there is none.
void write_in_append_only_folder(const fs::path& target, std::string_view bytes, os::file_kind kind,
                                 file_ptr earlier) {
  if (kind != os::file_kind::missing) return write_in_place(target, bytes, std::move(earlier));
  write_directly(target, bytes, os::create_new_file);
}

// Whose name a temporary file has: ".download-" ... ".part".
bool is_temporary_name(const std::string& name) {
  return name.size() > std::string_view(".download-.part").size() &&
         name.starts_with(".download-") && name.ends_with(".part");
}

}  // namespace

std::string temporary_file_name() {
  constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyz234567";  // 5 bits each
  std::string name = ".download-";
  for (const char byte : os::random_bytes(16))
    name += letters[static_cast<unsigned char>(byte) % 32];
  return name + ".part";
}

void remove_stale_temporary_files(const fs::path& folder) noexcept {
  try {
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
      const std::u8string name = entry->path().filename().u8string();
      if (is_temporary_name(std::string(name.begin(), name.end())))
        os::remove_unclaimed_file(entry->path());
    }
  } catch (...) {  // no memory for a name: the sweep is only a courtesy
  }
}

void write_whole_file(const fs::path& target, std::string_view bytes) {
  write_whole_file(target, bytes, temporary_file_name);
}

void write_whole_file(const fs::path& target, std::string_view bytes,
                      const std::function<std::string()>& next_name) {
  // A rename would replace a file whatever its protection; opening it for
  // writing is the test of whether this user may change it. That open file is
  // the one whose owner and mode the image keeps, or that is written in place:
  // the file that was tested. A link or a folder at the target is left to the
  // rename, which replaces the one and fails on the other.
  const os::file_kind kind = os::file_kind_of(target);
  file_ptr earlier;
  if (kind == os::file_kind::regular) {
    try {
      earlier.reset(os::open_file_to_replace(target));
    } catch (const os::file_refused& refused) {
      throw file_failure(target, refused.what());
    }
  }

  if (os::folder_is_append_only(target.parent_path()))
    return write_in_append_only_folder(target, bytes, kind, std::move(earlier));

  // The path is noted before the file exists, so that an interrupt that must
  // end the process at once finds it from the moment there is one.
  os::opened_file opened;
  fs::path temporary;
  for (int tries = 1;; ++tries) {
    temporary = target.parent_path() / fs::path(next_name());
    os::note_temporary_file(temporary);
    try {
      opened = os::create_temporary_file(temporary);
      break;
    } catch (const os::file_refused& refused) {
      os::note_temporary_file_gone();
      if (refused.kind == os::refusal_kind::name_taken && tries < temporary_name_tries) continue;
      if (refused.kind == os::refusal_kind::folder_refuses) {
        if (earlier) return write_in_place(target, bytes, std::move(earlier));
        throw std::runtime_error("folder " + shown_name(target.parent_path()) +
                                 ": cannot create a file in it: " + refused.what());
      }
      throw file_failure(target, "cannot create its temporary file " + shown_name(temporary) +
                                     ": " + refused.what());
    }
  }

  temporary_file written{temporary, opened.claim};
  file_ptr file(opened.file);
  // The image keeps the earlier file's owner and mode. Where they cannot be
  // given to a new file (only root gives a file to another user), the earlier
  // file is written in place, which keeps them.
  if (earlier) {
    try {
      os::carry_owner_and_mode(earlier.get(), file.get());
    } catch (const os::file_refused&) {
      file.reset();
      return write_in_place(target, bytes, std::move(earlier));
    }
  }
  write_and_close(std::move(file), bytes,
                  "file " + shown_name(target) + ": cannot write its temporary file " +
                      shown_name(temporary) + ": ");
  if (!os::open_file_can_be_replaced) earlier.reset();
  try {
    os::replace_file(temporary, target);
  } catch (const os::file_refused& refused) {
    // A file that may be written but not renamed over (another user's in a
    // sticky folder, an SFTP mount that renames onto no existing name) is
    // written in place.
    if (earlier) return write_in_place(target, bytes, std::move(earlier));
    throw file_failure(target, refused.what());
  }
  written.in_place = true;
}

}  // namespace store
