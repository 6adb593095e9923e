/*
 * Makes the review page's picture in three separate steps: one shrinks a frame and draws the areas
 * on a copy, one encodes the result as PNG and replaces the file, and one writes the HTML that
 * shows it. The caller joins them: an unsupported frame gives an empty image, which saving turns
 * into an error, while the HTML refers to the file whether or not it was written.
 */
#include "review/frame_picture.h"

#include <algorithm>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/format.h"
#include "common/replace_file.h"
#include "review/html_escape.h"

namespace {

// A value's colour on the chart ("#4fc3f7"), in OpenCV's blue-green-red order.
cv::Scalar colourOf(Vital v) {
  // The + 1 skips the "#". For "#4fc3f7" the low byte f7 (247) is blue, c3 (195) green and 4f (79)
  // red, giving Scalar(247, 195, 79).
  const unsigned long rgb = std::stoul(TraitsOf(v).chart.colour + 1, nullptr, 16);
  return cv::Scalar(static_cast<double>(rgb & 0xff), static_cast<double>((rgb >> 8) & 0xff),
                    static_cast<double>((rgb >> 16) & 0xff));
}

// The areas' names in their colours, as the chart shows them.
std::string colouredNames() {
  return ListedVitals(
      [](const VitalTraits& t) {
        return Format("<span style=\"color: %s;\">%s</span>", std::string(t.chart.colour),
                      std::string(t.label));
      },
      "and");
}

void outline(cv::Mat& picture, const Rectangle& area, double scale, const cv::Scalar& colour,
             const char* label) {
  if (area.Empty()) return;
  // Areas are in the full frame's pixels, so they take the same scale as the picture to land on
  // the right spot.
  const cv::Point min(static_cast<int>(static_cast<double>(area.Min.X) * scale),
                      static_cast<int>(static_cast<double>(area.Min.Y) * scale));
  const cv::Point max(static_cast<int>(static_cast<double>(area.Max.X) * scale),
                      static_cast<int>(static_cast<double>(area.Max.Y) * scale));
  cv::rectangle(picture, min, max, colour, 3);
  // Above the box when there is room, else inside it; on black, so that the display's
  // own printing beneath cannot garble it.
  int baseline = 0;
  const cv::Size text = cv::getTextSize(label, cv::FONT_HERSHEY_SIMPLEX, 0.6, 2, &baseline);
  // For text 13 pixels high, a box starting at y 100 gets its baseline at 96, above the box; one
  // starting at y 10 lacks the 23 pixels needed and gets 31, inside it.
  const int bottom = min.y >= text.height + 10 ? min.y - 4 : min.y + text.height + 8;
  cv::rectangle(picture, cv::Point(min.x, bottom - text.height - 4),
                cv::Point(min.x + text.width + 6, bottom + 3), cv::Scalar(0, 0, 0), cv::FILLED);
  cv::putText(picture, label, {min.x + 3, bottom}, cv::FONT_HERSHEY_SIMPLEX, 0.6, colour, 2,
              cv::LINE_AA);
}

}  // namespace

cv::Mat DrawFramePicture(const cv::Mat& frame, const ScreenLayout& layout) {
  if (frame.empty() || frame.depth() != CV_8U || (frame.channels() != 1 && frame.channels() != 3)) {
    return {};
  }
  // The cap of 1.0 keeps small frames from being enlarged. A 1080x1920 frame gives 0.5 and becomes
  // 540x960.
  const double scale =
      std::min(1.0, static_cast<double>(kFramePictureSide) / std::max(frame.cols, frame.rows));
  cv::Mat scaled;
  if (scale < 1.0) {
    // At least one pixel per side: a very narrow frame could otherwise round down to a width of 0,
    // which resize rejects.
    cv::resize(frame, scaled,
               {std::max(1, static_cast<int>(frame.cols * scale)),
                std::max(1, static_cast<int>(frame.rows * scale))},
               0, 0, cv::INTER_AREA);
  } else {
    scaled = frame;
  }
  cv::Mat picture;
  if (scaled.channels() == 1) {
    cv::cvtColor(scaled, picture, cv::COLOR_GRAY2BGR);
  } else {
    // A cv::Mat assignment shares pixels, so an unscaled frame must be cloned or the boxes would
    // be drawn into the caller's image.
    picture = scaled.clone();
  }
  for (Vital v : kVitals) outline(picture, layout.Area[v], scale, colourOf(v), TraitsOf(v).label);
  return picture;
}

Result<void> SaveFramePicture(const cv::Mat& picture) {
  const std::string path = std::string("review/") + kFramePictureFile;
  if (picture.empty()) return Fail("failed to write " + path + ": empty image");
  std::vector<uchar> png;
  try {
    if (!cv::imencode(".png", picture, png))
      return Fail("failed to write " + path + ": no encoder");
  } catch (const cv::Exception& e) {
    return Fail("failed to write " + path + ": " + e.what());
  }
  // The length is passed along because PNG data contains zero bytes.
  return ReplaceFileWhole(path,
                          std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
}

std::string RenderFramePicture(int64_t frame, const std::string& time) {
  std::string out = "    <div id=\"latest-frame\" style=\"margin: 10px 0 20px;\">\n";
  out += Format(
      "        <img id=\"frame-picture\" src=\"%s?frame=%d\" alt=\"The latest frame with the "
      "display areas found in it\" style=\"max-width: 100%%; max-height: 420px; border: 1px solid "
      "#444; cursor: pointer;\" onclick=\"enlargeImage(this.src)\">\n",
      std::string(kFramePictureFile), frame);
  // The time is escaped, but colouredNames is markup and must go in as it is.
  out += Format("        <p>Frame %d at %s: what the camera sees, with the areas read as %s</p>\n",
                frame, EscapeHTML(time, 40), colouredNames());
  out += "    </div>\n";
  return out;
}
