#pragma once

// Where the core code shows things to the user: toasts and message dialogs go to the shell's
// message layer (a later part of the app mounts it); until one is mounted nothing is shown.

#include <string>

namespace tessik::app {

class MessageLayer {
 public:
  virtual ~MessageLayer() = default;
  // One toast at a time, queued by the layer; the text is also logged.
  virtual void showToast(const std::string& text) = 0;
  // The confirm dialog with a title and a message.
  virtual void showMessageDialog(const std::string& title, const std::string& message) = 0;
  // Whether the app's window is in the foreground (its lifecycle state is resumed).
  virtual bool isForeground() const = 0;
};

}  // namespace tessik::app
