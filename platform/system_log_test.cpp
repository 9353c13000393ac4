// Windows only: what a failed run leaves in the Event Log, and that the log
// takes it.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"

namespace platform::windows {
std::wstring eventText(const std::string& text);  // windows.cpp
}

namespace {

using platform::windows::eventText;

bool wholeSurrogatePairs(const std::wstring& w) {
  for (std::size_t i = 0; i < w.size(); ++i) {
    const bool high = w[i] >= 0xD800 && w[i] <= 0xDBFF, low = w[i] >= 0xDC00 && w[i] <= 0xDFFF;
    if (low) return false;
    if (high && (i + 1 == w.size() || w[i + 1] < 0xDC00 || w[i + 1] > 0xDFFF)) return false;
    if (high) ++i;
  }
  return true;
}

TEST(SystemLog, LinesBreakWithCrLfAndPortugueseStaysReadable) {
  EXPECT_EQ(eventText("Central: não abriu\nJuazeiro: não tentada\n\n"),
            L"Central: n\u00e3o abriu\r\nJuazeiro: n\u00e3o tentada");
  EXPECT_EQ(eventText("já\r\nquebrada"), L"j\u00e1\r\nquebrada");
  EXPECT_EQ(eventText(""), L"");
}

TEST(SystemLog, TooLongKeepsWhatFailedFirstAndTheSummary) {
  std::string text = "Central: não abriu\n";
  for (int i = 0; i < 20000; ++i) text += "produto " + std::to_string(i) + " alterado na filial\n";
  text += "Resumo: 0 de 3.000 produtos gravados\n";
  const std::wstring w = eventText(text);
  EXPECT_LE(w.size(), 31839u);
  EXPECT_EQ(w.rfind(L"Central: n\u00e3o abriu\r\n", 0), 0u);
  EXPECT_NE(w.find(L"\r\n\u2026\r\n"), std::wstring::npos);
  const std::wstring summary = L"\r\nResumo: 0 de 3.000 produtos gravados";
  ASSERT_GE(w.size(), summary.size());
  EXPECT_EQ(w.substr(w.size() - summary.size()), summary);
}

TEST(SystemLog, ACutNeverSplitsACharacterOutsideTheBasicPlane) {
  // U+1F4E6, two UTF-16 units: shifted by one, each cut falls on either half.
  for (const std::string lead : {"", "a"}) {
    std::string text = lead;
    for (int i = 0; i < 40000; ++i) text += "\xF0\x9F\x93\xA6";
    const std::wstring w = eventText(text);
    EXPECT_LE(w.size(), 31839u);
    EXPECT_TRUE(wholeSurrogatePairs(w)) << "lead \"" << lead << "\"";
  }
}

TEST(SystemLog, TheLogTakesAnErrorAWarningAndALongText) {
  EXPECT_TRUE(platform::reportToSystemLog(true, "platform_test, pode ignorar: Central não abriu"));
  EXPECT_TRUE(platform::reportToSystemLog(false, "platform_test, pode ignorar: produtos alterados na filial"));
  EXPECT_TRUE(platform::reportToSystemLog(true, std::string(100000, 'x')));
}

}  // namespace
