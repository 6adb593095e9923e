// Entry point and run modes.
#pragma once

#include <opencv2/core.hpp>
#include <string>

#include "reading/recognizer.h"
#include "review/review_server.h"
#include "run/frame_loop.h"

// The exit status of single-frame mode for `outcome`: 0 read, 1 the frame could not
// be read (or none came), 2 no display found, 3 no number read.
int SingleFrameExitStatus(FrameOutcome outcome);

// The review server's handler in streaming mode: a correction's crop, read back from
// review/ as the page saved it, is taught to `recognizer` with the typed value
// (UnknownFrame when the row or its image is gone). A value the crop contradicts
// (CheckClaimAgainstReading: the local reader is sure of another number, or the
// value's segments do not fit the digits it found) is refused as Contradicted with the
// check's words, "the display reads 97 here", and teaches nothing. Borrows `recognizer`.
ApproveHandler CorrectionsInto(DisplayRecognizer& recognizer);

void showHelp();
// Both return the process's exit status: single-frame mode SingleFrameExitStatus of
// its frame; streaming mode 1 when config.yaml cannot be loaded (or, with the REST
// posts off, the MQTT client cannot be set up), else 0.
int runSingleFrameMode(const std::string& framePath);
int runStreamingMode();

// The whole command line; returns the process's exit status.
int quilletMain(int argc, char** argv);
