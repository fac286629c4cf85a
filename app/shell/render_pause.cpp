#include "shell/render_pause.h"

#include "model/app_log.h"

namespace tessik::app::shell {

RenderPauser::RenderPauser(Throttler& throttler, std::shared_ptr<Timers> timers, Renderer renderer)
    : throttler_(throttler), timers_(std::move(timers)), renderer_(std::move(renderer)) {}

void RenderPauser::pauseRendering() {
  if (paused_) return;
  paused_ = true;
  if (renderer_.pause) renderer_.pause();
  logApp("pause");
}

void RenderPauser::resumeRendering() {
  if (!paused_) return;
  paused_ = false;
  if (renderer_.resume) renderer_.resume();
  if (renderer_.requestFrame) renderer_.requestFrame();
  logApp("resume");
}

void RenderPauser::scheduleRenderPause() {
  // A visible window that is paused anyway (shown behind our back) draws again.
  if (windowShown()) {
    wakeRendering();
    return;
  }
  throttler_.call(
      FunctionTag::renderPause,
      [this] {
        if (!windowShown()) pauseRendering();
      },
      kRenderPauseDelayMs);
}

void RenderPauser::cancelRenderPause() {
  throttler_.cancel(FunctionTag::renderPause);
}

void RenderPauser::wakeRendering() {
  cancelRenderPause();
  resumeRendering();
}

void RenderPauser::wakeRenderingForShow() {
  cancelRenderPause();
  if (paused_) {
    resumeRendering();
  } else if (renderer_.requestFrame) {
    renderer_.requestFrame();
  }
}

void RenderPauser::nudgeRendering() {
  if (windowShown()) {
    wakeRendering();
    return;
  }
  resumeRendering();
  scheduleRenderPause();
}

void RenderPauser::onHover() {
  const std::int64_t now = timers_->nowMs();
  if (lastHoverWake_ && now - *lastHoverWake_ < kHoverWakeIntervalMs) return;
  lastHoverWake_ = now;
  wakeRendering();
}

}  // namespace tessik::app::shell
