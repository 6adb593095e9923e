// The picture at the top of the review page: the latest base frame the loop read,
// with the two display areas it cuts the numbers from drawn in. A reviewer sees at a
// glance whether the camera still looks at the oximeter and the boxes sit on its
// numbers, which the crops alone cannot tell.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>

#include "common/types.h"

// The picture's file inside review/. Written beside the page, never per frame: a
// frame a second would wear out a memory card.
inline constexpr const char* kFramePictureFile = "latest_frame.png";

// At most this long on either side: enough to see the boxes, small enough for a phone.
// (Base frames stand upright, so the height is usually the bound.)
constexpr int kFramePictureSide = 960;

// `frame` (8-bit, 1 or 3 channels) scaled down to kFramePictureSide at most, in
// colour, with each value's area outlined in its colour on the chart and labelled. An empty image
// for an empty or unsupported frame.
cv::Mat DrawFramePicture(const cv::Mat& frame, const ScreenLayout& layout);

// Saves `picture` as review/latest_frame.png, replaced whole. Fails with "failed to
// write review/latest_frame.png: <reason>".
Result<void> SaveFramePicture(const cv::Mat& picture);

// The page's block for the saved picture of frame `frame`, taken at `time` (shown as
// written, escaped). The image's address names the frame, so a browser that reloads
// the page fetches the new picture rather than its cached one.
std::string RenderFramePicture(int64_t frame, const std::string& time);
