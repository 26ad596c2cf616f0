#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace site {

// The loop that passes a body through its content codings, shared by
// content_coding.cpp and the unit tests: it is written for any kind of stage
// (a record with step, has_more, end_input and check_complete, as
// zlib_stage), so the tests can run it over stages that hold output back in
// ways zlib does only rarely.

// Runs `in` through the stages from `first` on, handing what the last one
// makes to `take` (a function of std::string_view). The last stage with input
// left or output held back always takes the next step, so a stage's output is
// taken by the stages after it before the stage makes more, and nothing a
// stage holds back is left behind.
template <typename stage, typename output>
void run_stages(std::vector<stage>& stages, std::size_t first, std::string_view in,
                const output& take) {
  const std::size_t count = stages.size();
  if (first == count) return take(in);
  std::vector<std::string_view> input(count);  // what each stage has still to take
  input[first] = in;
  std::size_t at = first;
  for (;;) {
    while (input[at].empty() && !stages[at].has_more()) {
      if (at == first) return;
      --at;
    }
    const std::string_view made = stages[at].step(input[at]);
    if (made.empty()) continue;
    if (at + 1 == count) {
      take(made);
    } else {
      input[at + 1] = made;
      ++at;
    }
  }
}

// Once the input is complete, each stage in turn learns that it is over and
// gives up what it held (one byte of deflate, say: too few to tell zlib from
// raw, but all there is), which the stages after it take before they are told
// the same. Throws what a stage's check_complete throws.
template <typename stage, typename output>
void finish_stages(std::vector<stage>& stages, const output& take) {
  for (std::size_t i = 0; i < stages.size(); ++i) {
    stages[i].end_input();
    run_stages(stages, i, {}, take);
    stages[i].check_complete();
  }
}

}  // namespace site
