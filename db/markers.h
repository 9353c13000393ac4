// Named markers (:name) of statement text, and the text in the server's form
// with a '?' where each marker stood.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace db {

// One marker: the ':' at `begin`, the name up to `end` (one past it).
struct Marker {
  std::size_t begin = 0, end = 0;
};

// Finds :name markers from `from` on, outside quoted text and comments; ':='
// and '::' are not markers. *open tells whether the text ends inside quoted
// text or a block comment.
std::vector<Marker> scanMarkers(std::string_view text, std::size_t from, bool* open);

// Statement text with its markers replaced by '?', built line by line, and
// where each of those '?' stands: a '?' of the text itself (in quotes or a
// comment) is no placeholder.
class ServerText {
 public:
  // Starts over with `text`; returns its marker names in order of appearance.
  std::vector<std::string_view> assign(std::string_view text);
  // Appends `text` after the current one; returns its marker names. Only valid
  // when the current text ends outside quotes and comments (see open()).
  std::vector<std::string_view> append(std::string_view text);

  const std::string& text() const { return text_; }
  const std::vector<std::size_t>& placeholders() const { return placeholders_; }
  bool open() const { return open_; }

 private:
  std::string text_;
  std::vector<std::size_t> placeholders_;  // offsets of the '?' in text_
  bool open_ = false;
};

}  // namespace db
