#pragma once

// What the app and its web host ask of the operating system to know each other: the host ends
// with the app however the app ends, and each end of their channel learns which process is at
// the other. Linux: the host asks the kernel for SIGTERM when its parent ends
// (PR_SET_PDEATHSIG), and a connected local socket names its peer (SO_PEERCRED). Windows
// needs a job object that the app puts the host into and that ends it when the app's handle
// closes (kill on job close), and the named pipe's GetNamedPipeClientProcessId (the app's end)
// and GetNamedPipeServerProcessId (the host's end); they are not written yet, so there every
// answer below is "unknown" and the app refuses every host.
//
// Threads: any.

#include <QtGlobal>

class QProcess;

namespace tessik::app::web {

// Which end of the channel asks: the app listens, the host connects.
enum class ChannelEnd { listening, connecting };

// The process at the other end of a connected channel (its descriptor); -1 when unknown.
qint64 channelPeerProcessId(qintptr descriptor, ChannelEnd end);

// In the app, before the host starts: whatever the platform needs so that the host ends with
// the app (Linux: nothing here; the host binds itself, below).
void bindHostToApp(QProcess& host);

// In the host, first thing: the app that started it (its parent), once the host is bound to
// end with it; -1 when it cannot be, or when the parent is gone already.
qint64 bindToParentApp();

}  // namespace tessik::app::web
