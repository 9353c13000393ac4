// Marker scanning and the placeholder form of statement text.
#include "db/markers.h"

#include <cctype>

namespace db {

namespace {

// Turns statement text with named markers into text with a '?' for each. The scanner makes one
// pass from left to right, jumping over quoted text and comments whole, and returns the markers as
// offsets; the builder then copies the stretches between them and records where each '?' lands.
// Each append scans only its own piece, starting outside quotes.
bool isMarkerChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

}  // namespace

std::vector<Marker> scanMarkers(std::string_view s, std::size_t from, bool* open) {
  std::vector<Marker> out;
  const std::size_t n = s.size();
  std::size_t i = from;
  *open = false;
  while (i < n) {
    const char c = s[i];
    if (c == '\'' || c == '"' || c == '`') {
      ++i;
      bool closed = false;
      while (i < n && !closed) {
        // Within backticks a backslash is an ordinary character. One that ends the text is too, so
        // i never passes n.
        if (s[i] == '\\' && c != '`' && i + 1 < n) {
          i += 2;
        } else if (s[i] == c && i + 1 < n && s[i + 1] == c) {
          i += 2;  // doubled quote
        } else {
          closed = s[i] == c;
          ++i;
        }
      }
      if (!closed) *open = true;
    } else if (c == '#' || (c == '-' && i + 1 < n && s[i + 1] == '-' &&
                            (i + 2 == n || std::isspace(static_cast<unsigned char>(s[i + 2]))))) {
      while (i < n && s[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      const std::size_t end = s.find("*/", i + 2);
      if (end == std::string_view::npos) *open = true;
      i = end == std::string_view::npos ? n : end + 2;
    } else if (c == ':') {
      if (i + 1 < n && (s[i + 1] == ':' || s[i + 1] == '=')) {
        // Both characters are skipped, or the second ':' of a::int would start a marker.
        i += 2;
      } else if (i + 1 < n && isMarkerChar(s[i + 1])) {
        std::size_t j = i + 1;
        while (j < n && isMarkerChar(s[j])) ++j;
        out.push_back({i, j});
        i = j;
      } else {
        ++i;
      }
    } else {
      ++i;
    }
  }
  return out;
}

std::vector<std::string_view> ServerText::assign(std::string_view text) {
  text_.clear();
  placeholders_.clear();
  open_ = false;
  return append(text);
}

std::vector<std::string_view> ServerText::append(std::string_view text) {
  std::vector<std::string_view> names;
  const std::vector<Marker> markers = scanMarkers(text, 0, &open_);
  std::size_t last = 0;
  for (const Marker& m : markers) {
    // The names are views into the caller's text, valid only as long as it is.
    names.push_back(text.substr(m.begin + 1, m.end - m.begin - 1));
    text_.append(text, last, m.begin - last);
    // Taken before the '?' is added, so it is that character's own offset.
    placeholders_.push_back(text_.size());
    text_ += '?';
    last = m.end;
  }
  text_.append(text.substr(last));
  return names;
}

}  // namespace db
