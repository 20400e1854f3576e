#include "console/qr_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace vantri::console {
namespace {

using ::testing::ElementsAreArray;

// Rows of '#' (dark) and '.' (light).
QrMatrix Matrix(const std::vector<std::string>& rows) {
  QrMatrix m;
  m.size = static_cast<int>(rows.size());
  for (const std::string& row : rows) {
    for (char c : row) m.dark.push_back(c == '#');
  }
  return m;
}

TEST(RenderHalfBlocks, InksLightModulesTwoRowsPerLine) {
  struct Case {
    const char* name;
    std::vector<std::string> matrix;
    int quietZone;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // Every pairing of top and bottom, and the half row left over at the
      // bottom drawn light.
      {"no quiet zone", {"#.#", ".#.", "#.."}, 0, {"▄▀▄", "▄██"}},
      {"quiet zone of one", {"#.#", ".#.", "#.."}, 1, {"█▀█▀█", "█▀▄██", "█████"}},
      {"both dark is blank", {"##", "##"}, 0, {"  "}},
      {"quiet zone of two around one dark module", {"#"}, 2, {"█████", "██▄██", "█████"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(RenderHalfBlocks(Matrix(c.matrix), c.quietZone), ElementsAreArray(c.expected));
  }
}

// The 7×7 finder pattern: a dark ring, a light ring, a dark 3×3 centre.
bool FinderAt(const QrMatrix& m, int left, int top) {
  for (int y = 0; y < 7; ++y) {
    for (int x = 0; x < 7; ++x) {
      const bool ring = x == 0 || y == 0 || x == 6 || y == 6;
      const bool centre = x >= 2 && x <= 4 && y >= 2 && y <= 4;
      if (m.Dark(left + x, top + y) != (ring || centre)) return false;
    }
  }
  return true;
}

TEST(EncodeQr, MakesARealQrCode) {
  const std::optional<QrMatrix> m = EncodeQr("http://192.168.1.23:9000/");
  ASSERT_TRUE(m);
  // 25 bytes at level M need version 2: 25×25 modules.
  ASSERT_EQ(m->size, 25);
  ASSERT_EQ(m->dark.size(), 25u * 25u);
  EXPECT_TRUE(FinderAt(*m, 0, 0));
  EXPECT_TRUE(FinderAt(*m, m->size - 7, 0));
  EXPECT_TRUE(FinderAt(*m, 0, m->size - 7));
  EXPECT_FALSE(FinderAt(*m, m->size - 7, m->size - 7));

  // A longer text takes a larger version.
  const std::optional<QrMatrix> v6 =
      EncodeQr("http://[2001:db8:1234:5678:9abc:def0:1234:5678]:65535/");
  ASSERT_TRUE(v6);
  EXPECT_GT(v6->size, m->size);
}

TEST(EncodeQr, NothingToEncode) { EXPECT_FALSE(EncodeQr("")); }

TEST(TerminalQr, ColoursEveryRowAndFramesTheCode) {
  const std::string url = "http://192.168.1.23:9000/";
  const std::string out = TerminalQr(url);
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(out.back(), '\n');

  const int side = 25 + 2 * kQuietZoneModules;
  ASSERT_EQ(static_cast<int>(lines.size()), (side + 1) / 2);
  std::string fullRow;
  for (int i = 0; i < side; ++i) fullRow += "█";
  const std::vector<std::string> rows = RenderHalfBlocks(*EncodeQr(url), kQuietZoneModules);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i], "\x1b[37;40m" + rows[i] + "\x1b[0m");
  }
  // The quiet zone: whole light rows at the top and the bottom.
  EXPECT_EQ(rows.front(), fullRow);
  EXPECT_EQ(rows.back(), fullRow);

  EXPECT_EQ(TerminalQr(""), "");
}

}  // namespace
}  // namespace vantri::console
