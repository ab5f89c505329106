// The line's page, its styles and its script, built into the program.
#pragma once

namespace velkor::http {

extern const char* const kLineHtml;
extern const char* const kLineCss;
extern const char* const kLineJs;

}  // namespace velkor::http
