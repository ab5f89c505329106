// Names from outside (file names, device paths) as the terminal gets them: a
// control character in a file name must not move the cursor, clear a line or
// start a new one that looks like the loader's own.
#pragma once

#include <string>
#include <string_view>

namespace velkor::cli {

// `text` with every byte below 0x20, 0x7F and every byte that is not part of
// well-formed UTF-8 as \xHH (a backslash itself stays); the rest unchanged.
std::string Printable(std::string_view text);

}  // namespace velkor::cli
