#include <gtest/gtest.h>

#include <vector>

#include "app/platform/TrayColors.h"

namespace quorvel {
namespace {

const Rgb dark{0x1d, 0x1d, 0x1f};
const Rgb light{0xf5, 0xf5, 0xf7};

TEST(TrayColorsTest, TheSymbolStandsOutFromThePanel) {
  struct Case {
    const char* name;
    Rgb panel;
    Rgb symbol;
  };
  const Case cases[] = {
      {"white panel", {255, 255, 255}, dark},
      {"light grey theme panel", {0xdc, 0xda, 0xd5}, dark},
      {"black panel", {0, 0, 0}, light},
      {"dark grey panel", {0x20, 0x20, 0x20}, light},
      // Saturated colours by how bright they look: yellow is light, blue is dark.
      {"yellow panel", {255, 230, 0}, dark},
      {"blue panel", {0, 0, 200}, light},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(symbolColorOnBackground(c.panel), c.symbol);
  }
}

TEST(TrayColorsTest, TheTraysOwnColourWinsThenThePanelThenTheTheme) {
  const Rgb theme{1, 2, 3};
  const Rgb trayForeground{200, 100, 50};
  // The corners of the icon's square: dark panel, one stray light pixel of a neighbour.
  const std::vector<Rgb> darkCorners{
      {30, 30, 30}, {32, 32, 32}, {240, 240, 240}, {31, 31, 31}, {30, 30, 30}};
  EXPECT_EQ(traySymbolColor({trayForeground, darkCorners}).value_or(theme), trayForeground);
  EXPECT_EQ(traySymbolColor({std::nullopt, darkCorners}).value_or(theme), light);
  EXPECT_EQ(panelBackground(darkCorners), (Rgb{31, 31, 31}));
  EXPECT_EQ(traySymbolColor({std::nullopt, {}}).value_or(theme), theme);
  EXPECT_FALSE(panelBackground({}));
}

}  // namespace
}  // namespace quorvel
