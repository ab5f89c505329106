// Names by which the window and its controls can be found from outside the
// program: the window class and the child-window id of every control.
#pragma once

#include "velkor/OperatorSurface.hpp"

namespace velkor::win32 {

inline constexpr wchar_t kWindowClass[] = L"TfUpdate";
inline constexpr wchar_t kWindowCaption[] = L"Velkor Loader";

inline constexpr int kFirstControlId = 100;
constexpr int ControlId(Control c) { return kFirstControlId + static_cast<int>(c); }

}  // namespace velkor::win32
