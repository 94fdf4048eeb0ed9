// The status page "MyTarvex.html": a small HTML page in the current
// directory with the configured user name and team, a link to the progress
// page and links to the project's statistics and information pages. It holds
// nothing that changes while the client runs.
#pragma once

inline constexpr const char* STATUS_PAGE_NAME = "MyTarvex.html";

// Writes the page anew from the settings object ([settings] username and
// team; "unknown" for one that is missing or empty). The name and team go
// into the page as HTML text and into the statistics links percent-encoded,
// so no setting can break the page or its links. On failure logs "Could not
// write MyTarvex.html.\n" (level 3); the client goes on either way.
void WriteStatusPage();
