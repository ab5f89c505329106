// The progress on the window's taskbar button, seen with the window covered.
#pragma once

#include <memory>

#include "Win32.hpp"

namespace velkor::win32 {

enum class TaskbarState { None, Normal, Error };

class TaskbarProgress {
 public:
  virtual ~TaskbarProgress() = default;
  // `done` of `total` (total > 0) for Normal and Error; None clears it.
  virtual void Show(TaskbarState state, int done, int total) = 0;
};

// The shell's ITaskbarList3 for `window`; does nothing where the shell has
// no taskbar list.
std::unique_ptr<TaskbarProgress> SystemTaskbar(HWND window);

}  // namespace velkor::win32
