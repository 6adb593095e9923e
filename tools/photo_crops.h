// Photographs of dark seven-segment digits on a light LCD ground, turned into crops
// as the base frame has them (lit digits on dark, black and white). One fixed
// preparation for every photograph, so that reading them measures the reader and
// not a preparation fitted to each picture.
#pragma once

#include <opencv2/core.hpp>

// Grey, inverted, split at the middle between the ground (the median) and the ink
// (the 99th percentile); a photograph with less contrast than that of a faint mark
// comes out all dark. The photographs are cut tight to a digit's height, so dark
// rows of a tenth of the height are added above and below: a digit there is whole,
// while what reaches in from the sides still touches the crop's edge.
cv::Mat PreparePhotoCrop(const cv::Mat& photo);
