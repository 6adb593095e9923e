// The digit-image cache and the Gemini recognizer.
#pragma once

#include <string>

#include <opencv2/core.hpp>

#include "types.h"

// Empties the digit-image cache.
void ResetOCRCache();
