// Comparison of display crops: is this the same picture as before?
#pragma once

#include <memory>
#include <opencv2/core.hpp>

// The outcome of a whole-image confirmation of a correlation candidate.
struct Confirmation {
  bool same = false;  // no segment-sized difference between the aligned images
  // The largest connected difference as a share of the limit: 0 when nothing is
  // left, above 1 when rejected; -1 when the pair could not be judged (for the log).
  double score = 0;
};

// Aligns `b` onto `a` so that b(x, y) lies over a(x + dx, y + dy) and decides whether
// the two show the same digits. A correlation score alone cannot tell digits that
// differ by one segment apart (6/8, 5/9, 0/8, 1/7).
//
// Both images are split at grey level 127 into lit and dark (grey or BGR, any size).
// The alignment may move by up to a quarter of the digits' stroke width from
// (dx, dy) to the place with the fewest differing pixels. The pixels where the two
// differ, including lit pixels of either that fall outside the other, are opened
// with a square about a third of a stroke across to drop edge jitter; `same` is true
// when no 8-connected region of what is left exceeds half a squared stroke width.
// The stroke width is measured on the images themselves (distance transform of the
// lit areas), so full-size display crops and 140 x 85 cache crops are judged alike.
// Two all-dark images are the same. Never the same (score -1): an empty image, images
// that do not overlap at the alignment, and lit strokes thinner than 4 px, whose
// differences the opening would remove. Meant for candidates a correlation test has
// already found: a pair whose differences at (dx, dy) are only seams, so that a 3 x 3
// erosion leaves nothing, and where no neighbouring alignment has fewer of them, is
// the same whatever the stroke, and is confirmed (score 0) without measuring it, in
// about a tenth of a millisecond on a full-size crop; any other pair costs a few.
Confirmation ConfirmSameImage(const cv::Mat& a, const cv::Mat& b, int dx, int dy);

// The correlation coefficient of two equally sized images of the same type (8-bit
// or 32-bit float, any number of channels), each channel about its own mean: what
// matchTemplate's TM_CCOEFF_NORMED gives for a template of the image's own size,
// computed directly in one pass instead of through its Fourier transforms, which
// on two display crops cost more than everything else the frame loop does. Like
// matchTemplate, a flat `b` gives 1, a flat `a` 0. 0 for images it cannot compare.
double CorrelationCoefficient(const cv::Mat& a, const cv::Mat& b);

// True when both images are non-empty, equally sized, of the same 8-bit or float
// type, correlate at 0.95 or more (CorrelationCoefficient, compared as a 32-bit
// float) and ConfirmSameImage at offset (0, 0) agrees. When the correlation passes
// but the confirmation rejects, logs "Unchanged-crop candidate rejected:
// correlation=%.4f difference=%.2f (limit 1)" at Debug level on the console.
bool imagesMatch(const cv::Mat& a, const cv::Mat& b);

// imagesMatch(current, remembered) for a remembered image that stays the same over
// many calls, as the crops of the last recognised frame do while the display shows
// the same numbers: what the check works out about the remembered image alone (its
// lit mask, and the ridge of its strokes when a pair needs the stroke) is kept with
// a copy of it, and worked out again only when `remembered` holds other pixels than
// the copy. Each call answers, and logs, exactly as imagesMatch would. One instance
// per remembered image; only one thread may use it.
class RememberedImage {
 public:
  RememberedImage();
  ~RememberedImage();
  RememberedImage(const RememberedImage&) = delete;
  RememberedImage& operator=(const RememberedImage&) = delete;
  RememberedImage(RememberedImage&&) noexcept;
  RememberedImage& operator=(RememberedImage&&) noexcept;
  bool Matches(const cv::Mat& current, const cv::Mat& remembered);

 private:
  struct Kept;
  std::unique_ptr<Kept> kept_;
};
