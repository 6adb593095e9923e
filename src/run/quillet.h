// Entry point and run modes.
#pragma once

#include <opencv2/core.hpp>
#include <string>

#include "reading/recognizer.h"
#include "review/review_server.h"
#include "run/frame_loop.h"

// The review server's handler in streaming mode: a correction's crop, read back from
// review/ as the page saved it, is taught to `recognizer` with the typed value
// (UnknownFrame when the row or its image is gone). Borrows `recognizer`.
ApproveHandler CorrectionsInto(DisplayRecognizer& recognizer);

void showHelp();
void runSingleFrameMode(const std::string& framePath);
void runStreamingMode();

// The whole command line; returns the process's exit status.
int quilletMain(int argc, char** argv);
