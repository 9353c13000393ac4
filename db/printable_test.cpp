// db::printable: what a value from a file or the server looks like in a message.
#include "db/printable.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

TEST(PrintableTest, EscapesControlsAndKeepsText) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"3306", "3306"},
      {"", ""},
      {"Filial Juazeiro: conexão", "Filial Juazeiro: conexão"},
      {"a\x1b[2Jb", "a\\x1b[2Jb"},
      {"line\nnext\r\t", "line\\x0anext\\x0d\\x09"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xc2\x9b"
       "31m",
       "c1 \\u009b31m"},
      {"nbsp\xc2\xa0kept", "nbsp\xc2\xa0kept"},
      {std::string_view("nul\0x", 5), "nul\\x00x"},
      {"trailing \xc2", "trailing \xc2"},
  };
  for (const auto& c : cases) EXPECT_EQ(db::printable(c.in), c.want) << c.in;
}

}  // namespace
