#include "run/run.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "os/console.h"
#include "os/interrupt.h"
#include "site/hero_list.h"
#include "site/skin_list.h"
#include "store/skin_images.h"

namespace {

constexpr const char* closing_prompt = "全部下载完成，任意键退出";

// An existing folder, a refused access or a plain file of that name are all
// passed over: the first image that cannot be saved reports the trouble.
void create_output_folder() {
  std::error_code ignored;
  std::filesystem::create_directory(output_folder, ignored);
}

void show_closing_prompt() {
  // Both ends on a console: the prompt goes where a redirected standard output
  // cannot swallow it.
  const bool console = input_is_console() && output_is_console(out_stream::standard_output);
  write_text(console ? out_stream::standard_error : out_stream::standard_output, closing_prompt);
}

}  // namespace

int run_all() {
  init_page_reader();
  create_output_folder();
  const json_document data_list = read_hero_list();
  std::size_t position = 0;
  for (const json_value element : items_of(root_of(data_list))) {
    const hero_entry hero = take_hero(element, ++position);
    const std::vector<std::string> data_imgname_list = read_skin_list(hero.ename);
    save_hero_skins(hero.ename, hero.cname, data_imgname_list);
  }
  // An interrupt that came after the last request (while a long list was
  // parsed, say) ends the run here: no prompt for a run that was cut short.
  throw_if_interrupted();
  show_closing_prompt();
  read_line();
  return 0;
}

void report_failure(const char* what) noexcept {
  try {
    write_report(std::string("skin_downloader: ") + what + line_end);
  } catch (...) {
    // No memory for the line: the exit status still tells.
  }
}
