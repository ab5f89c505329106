#include <string>

#include "Console.hpp"
#include "ExitStatus.hpp"
#include "Ports.hpp"
#include "velkor/ComPort.hpp"
#include "velkor/platform.hpp"

namespace velkor::cli {

// Windows has no cheap listing behind the seam: try every number the window
// scans and show the ones that open now as a communications device (Wine, for
// one, opens an unlinked COM name as a handle that is no serial line).
int ListPorts(std::FILE* out) {
  int found = 0;
  for (int n = 1; n <= 255; ++n) {
    if (Interrupted()) return kInterrupted + InterruptSignal();
    OsError error;
    const THandle h = os::OpenPort(PortId{n, {}}, error);
    if (h == INVALID_HANDLE_VALUE) continue;
    TDCB dcb;
    const bool serial = os::GetCommState(h, dcb);
    os::CloseHandle(h);
    if (!serial) continue;
    std::fprintf(out, "COM%-4d available\n", n);
    ++found;
  }
  if (found == 0) std::fprintf(out, "No COM port can be opened.\n");
  std::fflush(out);
  return kOk;
}

}  // namespace velkor::cli
