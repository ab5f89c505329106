// A pseudo-terminal pair standing in for a serial line or a console: the
// program under test opens the slave, the test plays the far end through
// the master. Nothing here ever names a real device.
#pragma once

#include <termios.h>

#include <cstddef>
#include <string>

#include "velkor/PortId.hpp"

namespace velkor::testing {

enum class PtyMode {
  // The slave keeps the terminal defaults (echo, CR to NL, XON/XOFF ...), so
  // a port under test must set whatever raw mode it needs itself.
  TerminalDefaults,
  // The slave passes bytes unchanged, as a program's stdout the test reads.
  Raw,
};

class Pty {
 public:
  explicit Pty(PtyMode mode = PtyMode::TerminalDefaults);
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  const std::string& SlavePath() const { return slavePath_; }
  PortId SlaveId() const { return PortId{0, slavePath_}; }
  // Non-blocking; both ends are closed in child processes.
  int Master() const { return master_; }
  int Slave() const { return slave_; }

  void Send(const std::string& bytes) const;
  // What the slave side wrote: up to `n` bytes, waiting at most `ms` for them.
  std::string Receive(std::size_t n, int ms = 1000) const;
  // The line settings the slave side chose, as the far end sees them.
  termios MasterSettings() const;

  // The far end goes away, as a USB adapter that is unplugged.
  void CloseMaster();
  // Held until then so the line stays up while a port reopens; a program
  // given the slave closes it so the master sees the end of its output.
  void CloseSlave();

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slavePath_;
};

}  // namespace velkor::testing
