#include "FileAccess.hpp"

namespace velkor::http {

// A file's access on Windows is its ACL, which the user's profile folder
// keeps to its owner; there are no mode bits to check.
bool OthersMayRead(const std::string&, std::string&) { return false; }

}  // namespace velkor::http
