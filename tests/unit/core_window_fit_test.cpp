// Fitting the first window to a monitor's work area, and the check that a saved place
// still lies inside one.
#include <gtest/gtest.h>

#include "core/window_spec.h"

namespace tessaryn {
namespace {

TEST(WindowFit, FitToWorkArea) {
  struct Case {
    int width, height;
    WindowRect area, expected;
  } cases[] = {
      // Fits: as asked, centred on the work area (which may start below a top panel).
      {1400, 900, {0, 0, 1920, 1080}, {260, 90, 1400, 900}},
      {1400, 900, {0, 32, 1920, 1048}, {260, 106, 1400, 900}},
      {1400, 900, {0, 0, 1400, 900}, {0, 0, 1400, 900}},
      // Too large in either direction: 90% of the work area, never more than asked.
      {1400, 900, {0, 0, 1280, 800}, {64, 40, 1152, 720}},
      {1400, 900, {0, 0, 1440, 850}, {72, 42, 1296, 765}},
      {1400, 900, {0, 0, 2560, 880}, {580, 44, 1400, 792}},
      // On a second monitor to the right.
      {1400, 900, {1920, 0, 1366, 740}, {1988, 37, 1229, 666}},
      // A degenerate work area still gives a window of at least one pixel.
      {1400, 900, {0, 0, 1, 1}, {0, 0, 1, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_to_work_area(c.width, c.height, c.area), c.expected)
        << c.area.width << "x" << c.area.height;
    const WindowRect r = fit_to_work_area(c.width, c.height, c.area);
    EXPECT_TRUE(lies_within(r, c.area));
  }
}

TEST(WindowFit, LiesWithin) {
  const WindowRect area{0, 0, 1280, 800};
  struct Case {
    WindowRect rect;
    bool inside;
  } cases[] = {
      {{0, 0, 1280, 800}, true},          {{40, 30, 1100, 750}, true}, {{40, 30, 1400, 900}, false},
      {{200, 100, 1100, 750}, false},     {{-10, 0, 900, 600}, false}, {{0, 0, 0, 600}, false},
      {{2147483000, 0, 900, 600}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lies_within(c.rect, area), c.inside)
        << c.rect.x << "," << c.rect.y << " " << c.rect.width << "x" << c.rect.height;
  }
}

}  // namespace
}  // namespace tessaryn
