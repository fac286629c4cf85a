#include "shell/render_pause.h"

#include <gtest/gtest.h>

namespace tessik::app::shell::render_pause_test {
namespace {

// Steps at times (ms) and what the renderer saw, as a table.
struct Step {
  std::int64_t atMs;
  const char* action;  // hide, minimise, show, focus, nudge, hover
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
    RenderPauser pauser(
        throttler, timers,
        {[&] { seen.push_back("pause@" + std::to_string(timers->nowMs())); },
         [&] { seen.push_back("resume@" + std::to_string(timers->nowMs())); }, [&] { ++frames; }});
    std::size_t next = 0;
    for (std::int64_t t = 0; t <= c.endMs; t += 10) {
      while (next < c.steps.size() && c.steps[next].atMs == t) {
        const std::string a = c.steps[next++].action;
        if (a == "hide" || a == "minimise") pauser.scheduleRenderPause();
        if (a == "show") pauser.wakeRenderingForShow();
        if (a == "focus") pauser.wakeRendering();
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
