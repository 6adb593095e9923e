// The rows of the review page: one per frame that went to recognition, with its crops
// (review/review_crops.h), as the page's table shows them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/types.h"

// The page keeps this many rows, the newest; older rows and their crops are removed.
constexpr size_t kMaxReviewRows = 500;

// A crop counts as sure (`conf-high`, green) from this confidence on, as the page's
// legend says; below it is `conf-low` (red).
constexpr double kSureConfidence = 0.95;

// One table row, as the page shows it: frame number, time, each crop with its value,
// source and confidence, an input to correct it, and the row's status.
std::string RenderReviewRow(const ReviewEntry& entry);

// Adds the row of one recognized frame: saves its crop of each value (PNG, lossless)
// under review/ as ReviewCropFile names them, appends `entry` to `rows`, and removes the
// oldest rows beyond kMaxReviewRows with their images. Every crop is tried; the first
// failure is returned ("failed to write review/<file>: <reason>"), and the row is
// added either way. The page itself changes only with the next rewrite of the page, which
// the caller calls as often as the page should refresh: a whole page per recognised
// frame would wear out a memory card within months.
Result<void> AddReviewRow(std::vector<ReviewEntry>& rows, ReviewEntry entry,
                          const PerVital<cv::Mat>& crops);

// The row of a frame that went to recognition: its number and time, each value with
// its source ("cache", "vision"; "local" for a reader on this machine) and
// confidence, and its outcome (refused with the reason, a new reading, or the pair
// last posted). Nothing for a frame that was not read: unchanged crops, or no crops.
std::optional<ReviewEntry> ReviewEntryOf(const ProcessingResult& result);
