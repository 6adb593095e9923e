// Reads back the number the simulator drew, from a display crop as the recognizer
// sends it to the vision service (the SpO2 or HR area of the level base frame,
// resized to any size). The stand-ins of the demo and the tests answer from the
// image they are sent with it, so that an answer is always the crop's own number.
#pragma once

#include <opencv2/core.hpp>
#include <optional>
#include <string>

#include "framesim.h"

// The number in `crop` (8-bit, one or three channels) when it shows the digits the
// simulator draws into the area of `display` of a base frame laid out as `layout`
// (the digit cells of that area); nothing when a cell holds no digit's segments (a dash, a crop of
// something else, a layout of another frame size).
std::optional<int> ReadSimNumber(const cv::Mat& crop, const SimDisplayLayout& layout,
                                 Vital display);

// The same for the label of a vision request ("SpO2" or "HR") and the size of the
// camera frames the crop was cut from; "FAIL" when the crop cannot be read or the
// label names no display value, as the service answers an unclear image.
std::string ReadSimAnswer(const cv::Mat& crop, const std::string& label, int cameraWidth,
                          int cameraHeight);
