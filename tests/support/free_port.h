// A loopback port that was free a moment ago, for a stand-in or a child process
// that must be told where to listen before it starts. 0 when none could be had.
#pragma once

int FreeLoopbackPort();
