/*
 * Tests the appending of text lines to log files and the debug mode built on it. AppendTextLine is
 * called directly, also from several threads at once, and the resulting bytes are compared. The
 * debug tests place Debug.txt in a scratch config folder or leave it out, then ask the TDebug
 * singleton for its mode and look at what the log calls wrote. That file is both the switch and
 * the log.
 */
#include "core/debug.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/config.h"
#include "core/str_utils.h"
#include "platform/paths.h"
#include "support/temp_dir.h"

namespace tw {
namespace {

TEST(AppendTextLineTest, NewFileGetsBomAndEveryLineStartsWithCrLf) {
  test::TempDir dir;
  const std::string file = dir.file("out.txt");
  AppendTextLine("first", file);
  AppendTextLine("zweite Zeile ü 中", file);
  const std::string bytes = test::ReadAll(file);
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  EXPECT_EQ(bytes.find("\xFF\xFE", 2), std::string::npos);
  // The line break comes before each text, so the file does not end in one.
  EXPECT_EQ(bytes.substr(2), EncodeUtf16Le("\r\nfirst\r\nzweite Zeile ü 中"));
}

TEST(AppendTextLineTest, FailureIsSwallowed) {
  test::TempDir dir;
  const std::string file = dir.file("missing/folder/out.txt");
  // The folder does not exist and is not created; the call simply returns.
  AppendTextLine("x", file);
  EXPECT_FALSE(FileExists(file));
}

TEST(AppendTextLineTest, LinesFromManyThreadsStayWhole) {
  test::TempDir dir;
  const std::string file = dir.file("threads.txt");
  constexpr int kThreads = 8, kLines = 200;
  const std::string payload(100, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // t is captured by value, as the loop goes on changing it while the threads run.
      for (int i = 0; i < kLines; ++i) AppendTextLine(IntToStr(t) + ":" + payload, file);
    });
  for (auto& th : threads) th.join();

  const std::string text = DecodeTextFile(test::ReadAll(file));
  TStringList lines = SplitString(text, "\n");
  // 8 threads with 200 lines make 1600, plus the piece before the first line break.
  ASSERT_EQ(lines.size(), size_t{kThreads * kLines} + 1);
  EXPECT_EQ(lines[0], "\r");
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string line = lines[i];
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // One digit for the thread, a colon and 100 letters. The order of lines between threads is
    // left open.
    ASSERT_EQ(line.size(), 2 + payload.size()) << "line " << i;
    ASSERT_EQ(line.substr(2), payload);
  }
}

class DebugTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  // Both singletons go, so each test looks at its own scratch folder afresh.
  static void Reset() {
    TDebug::DeleteInstance();
    TConfig::DeleteInstance();
  }
  std::string DebugFolder() const { return config_.path() + "Debug/"; }

  test::ScopedConfigDir config_;
};

TEST_F(DebugTest, OffWithoutDebugFileAndWritesNothing) {
  TDebug* debug = TDebug::GetInstance();
  EXPECT_FALSE(debug->DebugMode());
  EXPECT_EQ(debug->DebugFile(), DebugFolder() + "Debug.txt");
  DebugLog("hidden");
  CheckingLog("hidden");
  EXPECT_FALSE(FileExists(DebugFolder() + "Debug.txt"));
  EXPECT_FALSE(FileExists(DebugFolder() + "Checking_FTPS.txt"));
}

TEST_F(DebugTest, DebugFileSwitchesModeOnAndSwitchingOffDeletesIt) {
  ASSERT_TRUE(ForceDirectories(DebugFolder()));
  // Has to exist before the first GetInstance, since the mode is taken from its presence.
  test::WriteAll(DebugFolder() + "Debug.txt", "");
  TDebug* debug = TDebug::GetInstance();
  ASSERT_TRUE(debug->DebugMode());

  DebugLog("hello");
  CheckingLog("220 ready");
  // The empty file made to switch debug mode on still gets the byte-order
  // mark; the line is time, tab, message after the leading line break.
  const std::string bytes = test::ReadAll(DebugFolder() + "Debug.txt");
  ASSERT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  const std::string text = DecodeTextFile(bytes);
  ASSERT_EQ(text.substr(0, 2), "\r\n");
  const size_t tab = text.find('\t');
  ASSERT_NE(tab, std::string::npos);
  EXPECT_GE(tab, 7u);  // at least "h:nn:ss"
  EXPECT_EQ(text.substr(tab + 1), "hello");
  EXPECT_EQ(DecodeTextFile(test::ReadAll(DebugFolder() + "Checking_FTPS.txt")), "\r\n220 ready");

  debug->SetDebugMode(false);
  EXPECT_FALSE(FileExists(DebugFolder() + "Debug.txt"));
  // A new instance has to work out the mode again and finds the file gone.
  TDebug::DeleteInstance();
  EXPECT_FALSE(TDebug::GetInstance()->DebugMode());
}

}  // namespace
}  // namespace tw
