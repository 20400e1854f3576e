#pragma once
// A QR code drawn with text, for a phone to scan off the console. Two
// modules share one character cell, one above the other, drawn with the
// half blocks ▀ ▄ █ and a space. Plain functions; safe from any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantri::console {

// A square of modules, row by row; true is a dark module.
struct QrMatrix {
  int size = 0;
  std::vector<bool> dark;  // size * size entries

  bool Dark(int x, int y) const { return dark[static_cast<std::size_t>(y * size + x)]; }
};

// Light modules around the code. The standard asks for four; two keep the
// code small on a console and phones read it well, the terminal's own
// margin adding to it.
inline constexpr int kQuietZoneModules = 2;

// The QR code of `text` (byte mode, error correction M, the smallest
// version that holds it); none when libqrencode cannot encode it.
std::optional<QrMatrix> EncodeQr(std::string_view text);

// The rows of characters that draw `matrix` inside a quiet zone of
// `quietZone` modules. Light modules are inked and dark ones left blank, so
// the code reads right on a terminal whose text is lighter than its
// background even when colours are ignored; below the code, a half row
// left over is light. No line feeds, no colours.
std::vector<std::string> RenderHalfBlocks(const QrMatrix& matrix, int quietZone);

// The QR code of `text` ready to write to a terminal: each row drawn in
// white on black, whatever the terminal's own colours, and ended by a line
// feed. Empty when the text cannot be encoded.
std::string TerminalQr(std::string_view text);

}  // namespace vantri::console
