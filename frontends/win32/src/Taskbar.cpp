/*
 * Shows progress on a window's taskbar button through the shell's COM object, which Show obtains
 * by way of Connect on its first call. COM must be set up on the calling thread before then and
 * stay so until the object is destroyed, since the destructor releases the interface.
 */
#include "Taskbar.hpp"

#include <shobjidl.h>

namespace velkor::win32 {
namespace {

class ShellTaskbar final : public TaskbarProgress {
 public:
  explicit ShellTaskbar(HWND window) : window_(window) {}
  ~ShellTaskbar() override {
    if (list_ != nullptr) list_->Release();
  }
  ShellTaskbar(const ShellTaskbar&) = delete;
  ShellTaskbar& operator=(const ShellTaskbar&) = delete;

  void Show(TaskbarState state, int done, int total) override {
    if (!Connect()) return;
    switch (state) {
      case TaskbarState::None:
        list_->SetProgressState(window_, TBPF_NOPROGRESS);
        // Returns before SetProgressValue, which would make the bar appear again.
        return;
      case TaskbarState::Normal:
        list_->SetProgressState(window_, TBPF_NORMAL);
        break;
      case TaskbarState::Error:
        list_->SetProgressState(window_, TBPF_ERROR);
        break;
    }
    list_->SetProgressValue(window_, static_cast<ULONGLONG>(done), static_cast<ULONGLONG>(total));
  }

 private:
  // On first use: by then the taskbar button exists.
  bool Connect() {
    if (list_ != nullptr || tried_) return list_ != nullptr;
    // Set before the attempt, so a failure isn't repeated on each later call.
    tried_ = true;
    void* list = nullptr;
    if (FAILED(::CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_ITaskbarList3, &list))) {
      return false;
    }
    list_ = static_cast<ITaskbarList3*>(list);
    if (FAILED(list_->HrInit())) {
      // list_ is null from here on, and Show does nothing.
      list_->Release();
      list_ = nullptr;
    }
    return list_ != nullptr;
  }

  HWND window_;
  ITaskbarList3* list_ = nullptr;
  bool tried_ = false;
};

}  // namespace

std::unique_ptr<TaskbarProgress> SystemTaskbar(HWND window) {
  return std::make_unique<ShellTaskbar>(window);
}

}  // namespace velkor::win32
