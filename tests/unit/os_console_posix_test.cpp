#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "os/console.h"

namespace os {

namespace {

// Standard error as the write end of a pipe for as long as the object lives.
struct stderr_to_pipe {
  int read_end = -1;
  int saved = -1;
  stderr_to_pipe() {
    int ends[2];
    if (::pipe(ends) != 0) return;
    read_end = ends[0];
    saved = ::dup(STDERR_FILENO);
    ::dup2(ends[1], STDERR_FILENO);
    ::close(ends[1]);
  }
  // Standard error back; the pipe's reader then meets its end.
  void restore() {
    if (saved < 0) return;
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    saved = -1;
  }
  ~stderr_to_pipe() {
    restore();
    if (read_end >= 0) ::close(read_end);
  }
};

}  // namespace

TEST(WriteReport, GoesOnWhileStandardErrorTakesBytes) {
  struct row {
    const char* label;
    std::size_t size;
    std::size_t piece;                // bytes the reader takes at a time
    std::chrono::milliseconds pause;  // between two reads
  };
  const row rows[] = {
      {"1 MiB to a quick reader", std::size_t(1) << 20, 65536, std::chrono::milliseconds(0)},
      {"512 KiB to a slow reader", std::size_t(512) << 10, 4096, std::chrono::milliseconds(1)},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    stderr_to_pipe pipe;
    ASSERT_GE(pipe.read_end, 0);
    std::string got;
    std::thread reader([&] {
      std::string buffer(r.piece, '\0');
      for (;;) {
        const ssize_t n = ::read(pipe.read_end, buffer.data(), buffer.size());
        if (n <= 0) return;
        got.append(buffer.data(), static_cast<std::size_t>(n));
        std::this_thread::sleep_for(r.pause);
      }
    });
    const std::string report = std::string(r.size - 1, 'r') + "\n";
    write_report(report);
    pipe.restore();
    reader.join();
    EXPECT_EQ(got.size(), report.size());
    EXPECT_TRUE(got == report);
  }
}

TEST(WriteReport, GivesUpOnAPipeNobodyReads) {
  stderr_to_pipe pipe;
  ASSERT_GE(pipe.read_end, 0);
  const auto start = std::chrono::steady_clock::now();
  write_report(std::string(std::size_t(4) << 20, 'r'));  // more than any pipe holds
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(5));
}

}  // namespace os
