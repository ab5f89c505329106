/*
 * Looks a handle up through FindPort and yields its descriptor, else -1.
 */
#include "velkor/PortDescriptor.hpp"

#include "PortTable.hpp"

namespace velkor::posix {

int PortDescriptor(THandle h) {
  const std::optional<PortState> port = FindPort(h);
  return port ? port->fd : -1;
}

}  // namespace velkor::posix
