#pragma once

#include <string>
#include <string_view>

namespace site {

// A host name as it goes out: its ASCII form, or why it has none.
struct ascii_host {
  std::string name;     // empty when `problem` is set
  std::string problem;  // why it did not convert; empty when it did
};

// The ASCII form of a host name (IDNA 2008 by UTS #46, nontransitional, as
// browsers convert names): each label outside ASCII becomes its A-label, the
// name mapped first (case folded, "ß" kept). "Bücher.game.example" gives
// "xn--bcher-kva.game.example", "faß.example" gives "xn--fa-hia.example". A
// name all in ASCII comes back as it is. The bidi and joiner rules are
// checked; hyphens and lengths are not, as browsers do not check them.
ascii_host ascii_host_name(std::string_view host);

}  // namespace site
