#include "store/skin_images.h"

#include <stdexcept>

#include "os/console.h"
#include "site/request.h"
#include "site/urls.h"
#include "store/whole_file.h"

// ".\img" on Windows, "./img" elsewhere.
const std::filesystem::path output_folder = std::filesystem::path(".") / "img";

std::string safe_file_name(std::string_view label) {
#ifdef _WIN32
  constexpr std::string_view separators = "/\\:";
#else
  constexpr std::string_view separators = "/\\";
#endif
  std::string name(label);
  for (char& c : name)
    if (separators.find(c) != std::string_view::npos) c = '_';
  return name;
}

std::filesystem::path image_path(std::string_view label) {
  if (label.find('\0') != std::string_view::npos)
    throw std::runtime_error("cannot save an image whose name holds U+0000");
  const std::string name = safe_file_name(label) + ".jpg";
  return output_folder / std::u8string(name.begin(), name.end());
}

void save_hero_skins(std::string_view ename, std::string_view cname,
                     const std::vector<std::string>& data_imgname_list) {
  for (std::size_t n = 1; n <= data_imgname_list.size(); ++n) {
    const std::string img_url = skin_img_url(ename, n);
    const std::string name = std::string(cname) + "-" + data_imgname_list[n - 1];
    write_text(out_stream::standard_output, "正在下载： " + name + line_end);
    const std::string image = fetch(img_url);
    write_whole_file(image_path(name), image);
  }
}
