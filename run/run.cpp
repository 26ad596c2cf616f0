#include "run/run.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "os/console.h"
#include "os/file_system.h"
#include "os/interrupt.h"
#include "site/hero_list.h"
#include "site/request.h"
#include "site/skin_list.h"
#include "site/urls.h"
#include "store/skin_images.h"
#include "text/report.h"

namespace run {

namespace {

constexpr const char* closing_prompt = "全部下载完成，任意键退出";

// Files the run may hold open at once beyond the standard streams and its
// interrupt pipe: through a proxy, up to four, as every request goes over one
// connection to the proxy (its socket, the resolver's pair, the certificate
// store); without a proxy a connection to each host stays open; while a
// connection is opened, up to most_attempts_at_once (four) sockets race over
// the name's addresses; and a temporary file, its lock and the earlier image
// it replaces; with room to spare. Below it the run would fail part-way with a
// reason that hides the cause (an unreadable certificate store looks like an
// untrusted server).
constexpr int open_files_needed = 13;

// For each skin, in order and numbered from 1: the progress line, then the
// image's request, then its file. The line comes first so that a console
// shows which image a slow or failed request was for.
void save_hero_skins(const std::string& ename, const std::string& cname,
                     const std::vector<std::string>& data_imgname_list) {
  for (std::size_t n = 1; n <= data_imgname_list.size(); ++n) {
    const std::string name = cname + "-" + data_imgname_list[n - 1];
    os::write_text(os::out_stream::standard_output, "正在下载： " + name + os::line_end);
    store::save_image(name, site::fetch(site::skin_img_url(ename, n)));
  }
}

void show_closing_prompt() {
  // Both ends on a console: the prompt goes where a redirected standard output
  // cannot swallow it.
  const bool console =
      os::input_is_console() && os::output_is_console(os::out_stream::standard_output);
  os::write_text(console ? os::out_stream::standard_error : os::out_stream::standard_output,
                 closing_prompt);
}

}  // namespace

int run_all() {
  os::check_open_file_room(open_files_needed);
  site::init_page_reader();
  store::prepare_output_folder();
  const site::hero_list data_list = site::read_hero_list();
  for (const site::hero_entry& hero : heroes_of(data_list)) {
    const std::vector<std::string> data_imgname_list = site::read_skin_list(hero.ename);
    save_hero_skins(hero.ename, hero.cname, data_imgname_list);
  }
  // An interrupt that came after the last request (while a long list was
  // parsed, say) ends the run here: no prompt for a run that was cut short.
  os::throw_if_interrupted();
  show_closing_prompt();
  os::read_line();
  return 0;
}

void report_failure(const char* what) noexcept {
  try {
    os::write_report(text::report_line(what, os::line_end));
  } catch (...) {
    // No memory for the line: the exit status still tells.
  }
}

}  // namespace run
