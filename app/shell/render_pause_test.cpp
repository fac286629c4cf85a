#include "shell/render_pause.h"

#include <gtest/gtest.h>

namespace tessik::app::shell::render_pause_test {
namespace {

// Steps at times (ms) and what the renderer saw, as a table.
struct Step {
  std::int64_t atMs;
  // hide, minimise, show, focus, nudge, hover; "appear": the window is on screen again
  // without a word to the pauser
  const char* action;
};
struct Case {
  const char* what;
  std::vector<Step> steps;
  std::int64_t endMs;
  std::vector<std::string> renderer;  // "pause@t", "resume@t"
};

TEST(RenderPause, TableOfWindowEvents) {
  const Case cases[] = {
      {"hide then show within 5 s: no pause", {{0, "hide"}, {3000, "show"}}, 10000, {}},
      {"hide, focus after 6 s",
       {{0, "hide"}, {6000, "focus"}},
       7000,
       {"pause@5000", "resume@6000"}},
      {"minimise twice within 5 s: one pause, 5 s after the first",
       {{0, "minimise"}, {3000, "minimise"}},
       12000,
       {"pause@5000"}},
      {"a tray action gives 5 s of frames, then pauses again",
       {{0, "hide"}, {7000, "nudge"}},
       13000,
       {"pause@5000", "resume@7000", "pause@12000"}},
      {"show while running only asks for a frame", {{1000, "show"}}, 2000, {}},
      {"a tray action while the window is shown does nothing",
       {{0, "nudge"}, {4000, "nudge"}},
       20000,
       {}},
      {"shown from the tray, then a tray action: no pause",
       {{0, "hide"}, {6000, "show"}, {6000, "nudge"}},
       20000,
       {"pause@5000", "resume@6000"}},
      {"a pause that comes due while the window is on screen is dropped",
       {{0, "hide"}, {2000, "appear"}},
       10000,
       {}},
      {"a hide while a pause is pending for another: still one pause",
       {{0, "hide"}, {1000, "appear"}, {2000, "hide"}},
       10000,
       {"pause@5000"}},
      {"hover wakes at most once per 200 ms",
       {{0, "hide"}, {5100, "hover"}, {5150, "hide"}, {5250, "hover"}, {5310, "hover"}},
       6000,
       {"pause@5000", "resume@5100"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto timers = std::make_shared<FakeTimers>();
    Throttler throttler(timers);
    std::vector<std::string> seen;
    int frames = 0;
    bool shown = true;
    RenderPauser pauser(throttler, timers,
                        {[&] { seen.push_back("pause@" + std::to_string(timers->nowMs())); },
                         [&] { seen.push_back("resume@" + std::to_string(timers->nowMs())); },
                         [&] { ++frames; }, [&] { return shown; }});
    std::size_t next = 0;
    for (std::int64_t t = 0; t <= c.endMs; t += 10) {
      while (next < c.steps.size() && c.steps[next].atMs == t) {
        const std::string a = c.steps[next++].action;
        if (a == "hide" || a == "minimise") {
          shown = false;
          pauser.scheduleRenderPause();
        }
        if (a == "appear") shown = true;
        if (a == "show") {
          shown = true;
          pauser.wakeRenderingForShow();
        }
        if (a == "focus") {
          shown = true;
          pauser.wakeRendering();
        }
        if (a == "nudge") pauser.nudgeRendering();
        if (a == "hover") pauser.onHover();
      }
      timers->advance(10);
    }
    EXPECT_EQ(seen, c.renderer);
  }
}

}  // namespace
}  // namespace tessik::app::shell::render_pause_test
