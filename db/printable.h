#pragma once

#include <string>
#include <string_view>

namespace db {

// `text` fit to be shown on a terminal or in a message box: control bytes
// (below 0x20, 0x7f) become \xHH and UTF-8 C1 controls (U+0080 to U+009F)
// become \u00HH, so that a crafted value cannot drive the terminal. Everything
// else, accented letters included, is kept as it is.
std::string printable(std::string_view text);

}  // namespace db
