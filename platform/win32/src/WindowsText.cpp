/*
 * Converts UTF-8 for the wide Win32 calls and turns the calling thread's last error into a code
 * with text.
 */
#include "WindowsText.hpp"

#include "WindowsApi.hpp"

namespace velkor::win32 {

std::wstring Wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

OsError LastError() {
  // Read before anything else, as later calls may overwrite it.
  const DWORD code = ::GetLastError();
  char* text = nullptr;
  // The system allocates this buffer, hence LocalFree once the text is copied; on failure it stays
  // null with a length of 0.
  const DWORD n = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message(text != nullptr ? text : "", n);
  if (text != nullptr) ::LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.pop_back();
  }
  if (message.empty()) message = "error " + std::to_string(code);
  return {static_cast<int>(code), message};
}

}  // namespace velkor::win32
