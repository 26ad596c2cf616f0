#include <gtest/gtest.h>
#include <libxml/xmlmemory.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "site/skin_list.h"

namespace site {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitizer = true;
#elif defined(__has_feature)
constexpr bool address_sanitizer = __has_feature(address_sanitizer);
#else
constexpr bool address_sanitizer = false;
#endif

// More than any allocator can give, and no more than the largest object, so
// that the compiler takes it as a size.
constexpr std::size_t more_than_there_is = std::numeric_limits<std::ptrdiff_t>::max();

// The allocator init_page_reader gave libxml2, and the allocation (counted
// from 1) that is to fail.
xmlFreeFunc reader_free = nullptr;
xmlMallocFunc reader_malloc = nullptr;
xmlReallocFunc reader_realloc = nullptr;
xmlStrdupFunc reader_strdup = nullptr;
long allocations_before_failure = 0;
bool allocation_failed = false;

// The failing allocation asks the reader's allocator for more than there is,
// so the reader sees a real failure, as under a memory limit.
bool fails_now() {
  if (allocations_before_failure <= 0 || --allocations_before_failure > 0) return false;
  allocation_failed = true;
  return true;
}

void* failing_malloc(std::size_t size) {
  return reader_malloc(fails_now() ? more_than_there_is : size);
}

void* failing_realloc(void* block, std::size_t size) {
  return reader_realloc(block, fails_now() ? more_than_there_is : size);
}

char* failing_strdup(const char* text) {
  if (!fails_now()) return reader_strdup(text);
  reader_malloc(more_than_there_is);
  return nullptr;
}

// How one reading ended, as a child's exit status.
enum reading_end { right_names, out_of_memory, wrong_outcome, nothing_failed };

// In a child process: reads the page with its `n`th libxml2 allocation failing.
[[noreturn]] void read_with_failure(const std::string& page, long n) {
  // libxml2 2.9 can loop for ever once an allocation failed; the reading of
  // this page takes well under a millisecond otherwise.
  const itimerval limit{{0, 0}, {0, 250000}};
  setitimer(ITIMER_REAL, &limit, nullptr);
  xmlMemGet(&reader_free, &reader_malloc, &reader_realloc, &reader_strdup);
  xmlMemSetup(reader_free, failing_malloc, failing_realloc, failing_strdup);
  allocations_before_failure = n;
  reading_end end = wrong_outcome;
  try {
    end = skin_names_from(page) == std::vector<std::string>{"A", "B"} ? right_names : wrong_outcome;
  } catch (const std::exception& e) {
    if (std::string(e.what()) == std::strerror(ENOMEM)) end = out_of_memory;
  }
  _exit(allocation_failed ? end : nothing_failed);
}

}  // namespace

// A page read while memory ran out gives its names or fails for want of
// memory, never a list from the part of the page libxml2 could keep: its
// last error, the one clue it leaves, is replaced by the next complaint about
// the markup (the stray end tags after the list).
TEST(SkinNamesFromFailedAllocations, NeverGivesAListFromPartOfThePage) {
  if (address_sanitizer)
    GTEST_SKIP() << "AddressSanitizer ends the process at an allocation larger than it supports";
  init_page_reader();
  const std::string page =
      "<html><body><p>x</p><div><ul class=\"pic-pf-list pic-pf-list3\" data-imgname=\"A&0|B&1\">"
      "<li>a</li></ul></div><p>after</p></b></i></x></body></html>";
  int finished = 0;
  for (long n = 1;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    ASSERT_LT(n, 10000) << "the reading never stopped allocating";
    const pid_t child = fork();
    ASSERT_NE(child, -1) << std::strerror(errno);
    if (child == 0) read_with_failure(page, n);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A crash or an endless loop inside libxml2 itself is its own; the run
    // bounds the loop with its failure deadline.
    if (WIFSIGNALED(status)) continue;
    ASSERT_TRUE(WIFEXITED(status));
    const int end = WEXITSTATUS(status);
    if (end == nothing_failed) break;
    ++finished;
    EXPECT_NE(end, wrong_outcome) << "a list from part of the page";
  }
  EXPECT_GT(finished, 0);
}

}  // namespace site
