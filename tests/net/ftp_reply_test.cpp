/*
 * Drives the FTP reply reader and the passive-mode reply parsers with fixed text, without a
 * socket. Reader cases call Feed with raw bytes, then Next to take out finished replies or learn
 * that more input is needed or the stream has failed. The parser cases pass one complete reply
 * line straight to a function.
 */
#include "net/ftp_reply.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(FtpReplyReader, SingleAndMultiLineRepliesAcrossChunks) {
  TFtpReplyReader rd;
  TFtpReply r;
  std::string stream =
      "220 ready\r\n"
      "211-Features:\r\n MDTM\r\n 211 looks like an end but has a blank\r\n211-not the end\r\n211 "
      "End\r\n"
      "230 ok\n";
  // Fed one byte at a time, the replies must come out the same.
  std::vector<TFtpReply> got;
  for (char c : stream) {
    // The view covers one loop variable that changes on the next pass, so the reader has to keep
    // its own copy of unfinished input.
    rd.Feed(std::string_view(&c, 1));
    while (rd.Next(r) == TFtpReplyReader::rrReply) got.push_back(r);
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Code, 220);
  EXPECT_EQ(got[0].Message(), "ready");
  EXPECT_EQ(got[1].Code, 211);
  EXPECT_EQ(got[1].Lines.size(), 5u);
  // "211-Features:" is 13 characters, then a two-character line break and the leading blank put
  // MDTM at 16.
  EXPECT_EQ(got[1].Text().find("MDTM"), 16u);
  EXPECT_EQ(got[2].Code, 230);
  EXPECT_EQ(rd.Next(r), TFtpReplyReader::rrNeedMore);
}

TEST(FtpReplyReader, GarbageAndOversizeFailForGood) {
  {
    TFtpReplyReader rd;
    TFtpReply r;
    rd.Feed("HTTP/1.1 400 Bad Request\r\n");
    EXPECT_EQ(rd.Next(r), TFtpReplyReader::rrError);
    // A well-formed reply after the failure must not revive the reader.
    rd.Feed("220 ok\r\n");
    EXPECT_EQ(rd.Next(r), TFtpReplyReader::rrError);
  }
  {
    TFtpReplyReader rd;
    TFtpReply r;
    // No line end is ever fed, so the limit must trigger on an unfinished line.
    rd.Feed("220 " + std::string(TFtpReplyReader::kMaxLine + 10, 'x'));
    EXPECT_EQ(rd.Next(r), TFtpReplyReader::rrError);
    EXPECT_NE(rd.ErrorText().find("64 KiB"), std::string::npos);
  }
  {
    TFtpReplyReader rd;
    TFtpReply r;
    rd.Feed("211-start\r\n");
    // With the opening line this makes kMaxLines + 1 lines and no closing "211 " line.
    for (size_t i = 0; i < TFtpReplyReader::kMaxLines; ++i) rd.Feed(" x\r\n");
    EXPECT_EQ(rd.Next(r), TFtpReplyReader::rrError);
  }
}

TEST(FtpPassiveReplies, PasvForms) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
  } cases[] = {
      {"227 Entering Passive Mode (127,0,0,1,195,80)", true, "127.0.0.1", 50000},
      {"227 Entering Passive Mode 10,1,2,3,4,5", true, "10.1.2.3", 1029},
      {"227 =192,168,0,10,19,137", true, "192.168.0.10", 5001},
      {"227 Entering Passive Mode (127,0,0,1,256,1)", false, "", 0},
      {"227 Entering Passive Mode (127,0,0,1,0,0)", false, "", 0},
      {"227 Entering Passive Mode (1,2,3,4,5)", false, "", 0},
      {"227 nothing", false, "", 0},
  };
  // The port is the fifth number times 256 plus the sixth: 195 * 256 + 80 = 50000. A number above
  // 255, port 0 or fewer than six numbers is refused.
  for (const Case& c : cases) {
    std::string host;
    uint16_t port = 0;
    EXPECT_EQ(ParsePasvReply(c.text, host, port), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
}

TEST(FtpPassiveReplies, EpsvForms) {
  uint16_t port = 0;
  EXPECT_TRUE(ParseEpsvReply("229 Entering Extended Passive Mode (|||6446|)", port));
  EXPECT_EQ(port, 6446);
  EXPECT_TRUE(ParseEpsvReply("229 ok (!!!65535!)", port));
  EXPECT_EQ(port, 65535);
  // Refused in turn: port above 65535, a missing leading delimiter, a missing closing one, port 0,
  // no parentheses, mixed delimiters, and a digit as delimiter.
  for (const char* bad : {"229 (|||65536|)", "229 (||6446|)", "229 (|||6446)", "229 (|||0|)",
                          "229 |||1|", "229 (|!|5|)", "229 (111511)"})
    EXPECT_FALSE(ParseEpsvReply(bad, port)) << bad;
}

}  // namespace
}  // namespace tw
