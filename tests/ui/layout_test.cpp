// The dialog's plain rules: resize map geometry, row collapsing, the case
// number, and the crash log read in pieces and given CR LF line ends.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ui/collapse.h"
#include "ui/crash_log_text.h"
#include "ui/dialog_resize.h"

namespace {
// RECT has no equality operator. This one is defined locally so rectangles can be compared inside
// EXPECT_TRUE.
bool operator==(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
}  // namespace

// The deltas are 30 across and 15 down. A size flag shifts only the far edge (right 110 to 140),
// while a move shifts both edges (left 10 to 40, right 110 to 140). With zero deltas, any flags
// give back the start rectangle.
TEST(ResizeControlRect, EachFlagMovesOrGrowsItsEdges) {
  const RECT start = {10, 20, 110, 70};
  const struct {
    DWORD flags;
    RECT expected;
  } cases[] = {
      {0, {10, 20, 110, 70}},
      {DLSZ_SIZE_X, {10, 20, 140, 70}},
      {DLSZ_SIZE_X | DLSZ_SIZE_Y, {10, 20, 140, 85}},
      {DLSZ_MOVE_X | DLSZ_MOVE_Y, {40, 35, 140, 85}},
      {DLSZ_MOVE_Y, {10, 35, 110, 85}},
      {DLSZ_MOVE_X | DLSZ_SIZE_X, {40, 20, 140, 70}},  // a move wins over a size on the same axis
  };
  for (const auto& c : cases) { EXPECT_TRUE(ResizeControlRect(start, c.flags, 30, 15) == c.expected) << c.flags; }
  // back to the start size: everything where it began
  EXPECT_TRUE(ResizeControlRect(start, DLSZ_MOVE_X | DLSZ_SIZE_Y, 0, 0) == start);
}

// The hint is 66 high with its bottom at 166. Only children whose top lies below 166 move up: the
// one whose top equals 166 stays, and the one beside it at 120 stays. The dialog's bottom shrinks
// from 600 to 534.
TEST(PlanCollapse, RowsBelowMoveUpByTheHeightAndTheDialogShrinks) {
  const RECT hint = {20, 100, 380, 166};  // 66 high
  const std::vector<RECT> children = {
      {20, 40, 380, 90},     // above
      {20, 100, 380, 166},   // the collapsed control itself
      {390, 120, 420, 140},  // beside it
      {20, 166, 380, 188},   // touching its bottom edge: stays
      {20, 167, 380, 188},   // just below: moves
      {20, 400, 380, 500},
  };
  const CollapsePlan plan = PlanCollapse(hint, children, RECT{0, 0, 400, 600});
  EXPECT_EQ(plan.height, 66);
  EXPECT_EQ(plan.movesUp, (std::vector<bool>{false, false, false, false, true, true}));
  EXPECT_TRUE(plan.dialog == (RECT{0, 0, 400, 534}));
}

// A device id shorter than 42 characters, or "[n/a]", gives empty text. Otherwise the text is the
// fixed prefix followed by characters 10 to 41, the 32 after the ten digits, and anything longer
// is dropped.
TEST(CaseNumberText, NeedsFortyTwoCharacters) {
  const std::wstring digits = L"0123456789";
  const std::wstring middle = L"abcdefghijklmnopqrstuvwxyzABCDEF";  // 32
  const struct {
    std::wstring deviceId;
    std::wstring expected;
  } cases[] = {
      {L"[n/a]", L""},
      {L"", L""},
      {(digits + middle).substr(0, 41), L""},
      {digits + middle, L"案例编号：" + middle},
      {digits + middle + L"X", L"案例编号：" + middle},
      {digits + middle + std::wstring(28, L'z'), L"案例编号：" + middle},
  };
  for (const auto& c : cases) EXPECT_EQ(CaseNumberText(c.deviceId), c.expected) << c.deviceId.size();
}

// Convert keeps state across pieces. A CR at the end of one piece is remembered, so a LF that
// starts the next piece completes it instead of getting a second CR. A lone CR followed by another
// character is left as it is.
TEST(EditLineEnds, BareLineFeedsBecomeCarriageReturnLineFeed) {
  const struct {
    std::vector<std::wstring> pieces;
    std::wstring expected;
  } cases[] = {
      {{L"a\nb\n"}, L"a\r\nb\r\n"},
      {{L"a\r\nb"}, L"a\r\nb"},
      {{L"a\r", L"\nb"}, L"a\r\nb"},  // a break split between two pieces stays one
      {{L"a", L"\n", L"\n"}, L"a\r\n\r\n"},
      {{L"\n"}, L"\r\n"},
      {{L"x\ry"}, L"x\ry"},
  };
  for (const auto& c : cases) {
    EditLineEnds ends;
    std::wstring text;
    for (const std::wstring& piece : c.pieces) text += ends.Convert(piece.c_str());
    EXPECT_EQ(text, c.expected);
  }
}

// GetTempFileNameW creates the empty file itself, so each test starts with an existing file, and
// TearDown removes it.
class CrashLogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t directory[MAX_PATH];
    ::GetTempPathW(MAX_PATH, directory);
    wchar_t name[MAX_PATH];
    ::GetTempFileNameW(directory, L"ui", 0, name);
    m_path = name;
  }
  void TearDown() override { ::DeleteFileW(m_path.c_str()); }
  void Write(const std::string& bytes) {
    FILE* f = _wfopen(m_path.c_str(), L"wb");
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
  // Prefixes the FF FE little-endian byte order mark, then copies the wchar_t bytes unchanged,
  // since wchar_t on Windows is UTF-16LE.
  static std::string Utf16(const std::wstring& text) {
    return std::string("\xff\xfe", 2) + std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2);
  }
  // Gathers every piece the reader passes to the callback, and also checks that the read reported
  // success.
  std::vector<std::wstring> Pieces() {
    std::vector<std::wstring> pieces;
    EXPECT_TRUE(ReadCrashLogPieces(m_path, [&](const wchar_t* piece) { pieces.push_back(piece); }));
    return pieces;
  }
  std::wstring m_path;
};

// Each CR LF in the file arrives as a single LF closing its piece. The final line has no line end,
// so its piece has none either.
TEST_F(CrashLogFile, Utf16WithByteOrderMarkReadAsLines) {
  Write(Utf16(L"第一行\r\nsecond\r\n\r\nlast"));
  EXPECT_EQ(Pieces(), (std::vector<std::wstring>{L"第一行\n", L"second\n", L"\n", L"last"}));
}

// 2500 letter-digit pairs make a 5000-character line. The reader hands over at most
// kCrashLogPieceSize - 1 characters at a time and splits the line across pieces in order, so
// joining the first two restores it with its LF.
TEST_F(CrashLogFile, LongLineArrivesInPiecesInOrder) {
  std::wstring line;
  for (int i = 0; i < 2500; ++i) line += static_cast<wchar_t>(L'A' + i % 26) + std::wstring(1, L'0' + i % 10);
  Write(Utf16(line + L"\r\nend"));  // 5000 characters, then a short line
  const std::vector<std::wstring> pieces = Pieces();
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].size(), kCrashLogPieceSize - 1);
  EXPECT_EQ(pieces[0] + pieces[1], line + L"\n");
  EXPECT_EQ(pieces[2], L"end");
}

// EF BB BF is the UTF-8 byte order mark, and C3 A9 is é, decoded to one wide character.
TEST_F(CrashLogFile, Utf8ByteOrderMarkIsHonoured) {
  Write(
      "\xef\xbb\xbf"
      "caf\xc3\xa9\r\nok");
  EXPECT_EQ(Pieces(), (std::vector<std::wstring>{L"café\n", L"ok"}));
}

// A missing file makes the reader return false without ever calling the callback.
TEST_F(CrashLogFile, MissingFileGivesNothing) {
  ::DeleteFileW(m_path.c_str());
  int calls = 0;
  EXPECT_FALSE(ReadCrashLogPieces(m_path, [&](const wchar_t*) { ++calls; }));
  EXPECT_EQ(calls, 0);
}
