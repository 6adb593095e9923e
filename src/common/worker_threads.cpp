#include "common/worker_threads.h"

#include <opencv2/core/utility.hpp>

void SetOpenCvWorkerThreads() {
  // OpenCV counts the calling thread: 0 and 1 both mean that no pool is started.
  cv::setNumThreads(kOpenCvWorkerThreads <= 1 ? 0 : kOpenCvWorkerThreads);
}
