// How many worker threads OpenCV may use in this process.
#pragma once

// OpenCV's own pool: none. Every image step runs on the thread that asks for it.
// The frame steps (conversion, threshold, turn, the local reader) work on images of
// a frame or smaller on the loop thread, one after the other, and finish in a
// millisecond or two; split over a pool, each step costs the hand-over and the
// workers' wait for the next one, and measured CPU doubles at the same read time.
// The clock reader's Tesseract runs its own OpenMP threads, confined to its thread.
constexpr int kOpenCvWorkerThreads = 1;

// Worker threads of each video decoder the camera source plugs in (their
// max-threads). One: the loop takes at most two frames a second, and with key frames
// only the decoder sees one or two a second; one thread decodes a 1080p H.264 frame
// in a few milliseconds, keeps up with every frame of a 25 fps stream, and adds no
// frame of delay. libav's default (a thread per core, 15 here) only adds switching and
// memory, per monitor, when many monitors share a box. Decoding every frame of a
// camera-like 4 Mbit/s 1080p25 stream (x264, high profile) cost 0.199-0.203 core with
// one thread, 0.200 with two, 0.206 with four and 0.206-0.207 with one per core.
constexpr int kDecoderThreads = 1;

// Applies kOpenCvWorkerThreads. Called once at program start, before any image work.
void SetOpenCvWorkerThreads();
