// What every page of the server shares, built into the program: the styles
// (page.css) and the script helpers (page.js): elements made with their
// texts as text, never as markup; the event stream that reconnects by
// itself; the SVG stacked-bar plot.
#pragma once

namespace velkor::http {

extern const char* const kPageCss;
extern const char* const kPageJs;

}  // namespace velkor::http
