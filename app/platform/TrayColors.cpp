/*
 * Picks a tray symbol colour in two steps: readTrayAppearance() gathers evidence from the X
 * server, and traySymbolColor() decides from that evidence without touching the server. The reader
 * opens a display connection of its own and keeps an error trap on it throughout, so a refused
 * request costs only that piece of evidence. Whatever cannot be read stays absent or empty, and
 * the decision moves on to the next source.
 */
#include "app/platform/TrayColors.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <string>

#include "app/platform/X11Errors.h"

namespace quorvel {

namespace {

// Relative luminance in 0..1 (sRGB weights, without linearising: enough to tell light from dark).
double brightness(Rgb c) { return (0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b) / 255.0; }

constexpr Rgb darkSymbol{0x1d, 0x1d, 0x1f};
constexpr Rgb lightSymbol{0xf5, 0xf5, 0xf7};

}  // namespace

Rgb symbolColorOnBackground(Rgb background) {
  // Mid grey is the border: 128 in each channel gives about 0.502 and the dark symbol, 127 about
  // 0.498 and the light one.
  return brightness(background) >= 0.5 ? darkSymbol : lightSymbol;
}

std::optional<Rgb> panelBackground(std::span<const Rgb> samples) {
  if (samples.empty()) return std::nullopt;
  std::vector<Rgb> sorted(samples.begin(), samples.end());
  std::sort(sorted.begin(), sorted.end(),
            [](Rgb a, Rgb b) { return brightness(a) < brightness(b); });
  // For an even count this is the upper of the two middle samples, such as index 18 of 36.
  return sorted[sorted.size() / 2];
}

std::optional<Rgb> traySymbolColor(const TrayAppearance& appearance) {
  if (appearance.trayForeground) return appearance.trayForeground;
  if (std::optional<Rgb> panel = panelBackground(appearance.cornerSamples)) {
    return symbolColorOnBackground(*panel);
  }
  return std::nullopt;
}

TrayAppearance readTrayAppearance(std::optional<std::array<int, 4>> iconGeometry) {
  TrayAppearance appearance;
  installX11ErrorHandler();
  Display* display = XOpenDisplay(nullptr);
  if (!display) return appearance;
  X11ErrorTrap trap(display);
  const int screen = DefaultScreen(display);
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  const Window tray = XGetSelectionOwner(display, XInternAtom(display, selection.c_str(), False));
  if (tray != None) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom colors = XInternAtom(display, "_NET_SYSTEM_TRAY_COLORS", False);
    // The length counts 32-bit items: four colours of three channels make 12.
    if (XGetWindowProperty(display, tray, colors, 0, 12, False, XA_CARDINAL, &type, &format, &count,
                           &after, &data) == Success &&
        data) {
      // Xlib returns format 32 data as an array of longs, even where a long has 64 bits, hence the
      // cast below. The first three values are enough; each is cut to 8 bits, so 0xffff becomes
      // 255.
      if (type == XA_CARDINAL && format == 32 && count >= 3) {
        // Foreground, error, warning, success; 16 bits per channel.
        const auto* values = reinterpret_cast<const unsigned long*>(data);
        appearance.trayForeground =
            Rgb{static_cast<int>(values[0] >> 8), static_cast<int>(values[1] >> 8),
                static_cast<int>(values[2] >> 8)};
      }
      XFree(data);
    }
  }
  if (iconGeometry) {
    const auto [x, y, width, height] = *iconGeometry;
    const int patch = std::min({3, width, height});
    const Window root = RootWindow(display, screen);
    const int screenWidth = DisplayWidth(display, screen);
    const int screenHeight = DisplayHeight(display, screen);
    // XGetImage fails for a rectangle that reaches beyond the screen, so such an icon gives no
    // samples. An icon of zero width or height makes patch 0 and is skipped too.
    if (patch > 0 && x >= 0 && y >= 0 && x + width <= screenWidth && y + height <= screenHeight) {
      XImage* image = XGetImage(display, root, x, y, static_cast<unsigned>(width),
                                static_cast<unsigned>(height), AllPlanes, ZPixmap);
      // Direct 8-bit channels (the usual 24- and 32-bit visuals); other visuals give no samples.
      if (image && (image->red_mask != 0xff0000 || image->green_mask != 0xff00 ||
                    image->blue_mask != 0xff)) {
        XDestroyImage(image);
        image = nullptr;
      }
      if (image) {
        auto sample = [&](int px, int py) {
          const unsigned long pixel = XGetPixel(image, px, py);
          appearance.cornerSamples.push_back(Rgb{static_cast<int>((pixel & image->red_mask) >> 16),
                                                 static_cast<int>((pixel & image->green_mask) >> 8),
                                                 static_cast<int>(pixel & image->blue_mask)});
        };
        // Walks all four corners at once: in an icon 22 wide, dx 0 to 2 reads columns 0 to 2 and
        // 21 to 19. In a tiny icon the patches overlap, which merely repeats samples.
        for (int dy = 0; dy < patch; ++dy) {
          for (int dx = 0; dx < patch; ++dx) {
            sample(dx, dy);
            sample(width - 1 - dx, dy);
            sample(dx, height - 1 - dy);
            sample(width - 1 - dx, height - 1 - dy);
          }
        }
        XDestroyImage(image);
      }
    }
  }
  // Must come before the display is closed, because it syncs with the server; the trap's
  // destructor then finds it finished and leaves the closed display alone.
  trap.finish();
  XCloseDisplay(display);
  return appearance;
}

}  // namespace quorvel
