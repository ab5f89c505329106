// The station's page, built into the program: a static document and its
// script; every text it shows comes from /api/events and is set as text.
#pragma once

namespace velkor::http {

extern const char* const kStationHtml;
extern const char* const kStationJs;

}  // namespace velkor::http
