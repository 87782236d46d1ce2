#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quorvel {

struct Rgb {
  int r = 0;
  int g = 0;
  int b = 0;
  bool operator==(const Rgb&) const = default;
};

// The tray symbol is a template image: one colour that stands out from the panel behind it, as
// the panel's own icons do. Near-black on light panels, near-white on dark ones.
Rgb symbolColorOnBackground(Rgb background);

// The panel's colour from pixels sampled where only the panel shows (the corners of the icon's
// square): the sample of median brightness, so that a stray pixel of a neighbour does not
// decide. Absent without samples.
std::optional<Rgb> panelBackground(std::span<const Rgb> samples);

// What the desktop says about its tray, read from the X server: the foreground colour the tray
// asks icons to use (_NET_SYSTEM_TRAY_COLORS of the tray manager, set by panels that follow a
// theme), and the pixels at the corners of the icon's square on the screen.
struct TrayAppearance {
  std::optional<Rgb> trayForeground;
  std::vector<Rgb> cornerSamples;
};
// `x`, `y`, `width`, `height`: the icon's square on the screen, when known.
TrayAppearance readTrayAppearance(std::optional<std::array<int, 4>> iconGeometry);

// The symbol colour the desktop gives: the tray's own foreground when it names one, else the
// colour that stands out from the sampled panel; absent when it gives neither (the caller then
// takes the desktop theme's text colour).
std::optional<Rgb> traySymbolColor(const TrayAppearance& appearance);

}  // namespace quorvel
